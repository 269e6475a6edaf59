// entry_output.cpp: directories and files of the entries, through open(2) and mkdir(2).
// Names arrive already checked by check_entry_name: relative, without "..", so every path
// stays below the current directory except through symbolic links the user made.
#include "tar/entry_output.h"

#include "common/report.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

NameCheck check_entry_name(char* name, char** usable) {
    while (*name == '/') ++name;
    if (*name == '\0') return NAME_EMPTY;
    for (const char* element = name;;) {
        const char* slash = std::strchr(element, '/');
        size_t length = slash ? static_cast<size_t>(slash - element) : std::strlen(element);
        if (length == 2 && element[0] == '.' && element[1] == '.') return NAME_UNSAFE;
        if (!slash) break;
        element = slash + 1;
    }
    *usable = name;
    return NAME_USABLE;
}

static bool is_directory(const char* path) {
    struct stat info;
    return stat(path, &info) == 0 && S_ISDIR(info.st_mode);
}

void make_directory(Reporter& reporter, char* path, bool parents) {
    size_t length = std::strlen(path);
    char* cut = nullptr;
    if (length > 0 && path[length - 1] == '/') {
        cut = path + length - 1;
        *cut = '\0';
    }
    int made = mkdir(path, 0777);
    if (made != 0 && errno == ENOENT && parents) {
        make_parent_directories(reporter, path);
        made = mkdir(path, 0777);
    }
    if (made != 0 && !(errno == EEXIST && is_directory(path)))
        report(reporter, "vorlix: error - unable to create directory");
    if (cut) *cut = '/';
}

void make_parent_directories(Reporter& reporter, char* path) {
    for (char* p = path; *p; ++p) {
        if (*p != '/' || p == path) continue;
        *p = '\0';
        make_directory(reporter, path, false);
        *p = '/';
    }
}

static int create_exclusive(const char* name) {
    return open(name, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
}

int open_output_file(Reporter& reporter, char* name) {
    int fd = create_exclusive(name);
    if (fd < 0 && (errno == ENOENT || errno == ENOTDIR)) {
        make_parent_directories(reporter, name);
        fd = create_exclusive(name);
    }
    if (fd < 0 && errno == EEXIST) {
        // An existing regular file is emptied and rewritten in place. Any other node but a
        // directory is removed and the file created afresh: through a symbolic link the
        // entry would write to wherever it points, opening a FIFO waits for a reader, and a
        // device node takes the data to the device. Should the node change between lstat
        // and open, O_NOFOLLOW and O_NONBLOCK still keep the open from following a link or
        // waiting.
        struct stat info;
        if (lstat(name, &info) == 0 && !S_ISREG(info.st_mode) && !S_ISDIR(info.st_mode)) {
            fd = unlink(name) == 0 ? create_exclusive(name) : -1;
        } else {
            fd = open(name, O_WRONLY | O_TRUNC | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
            if (fd < 0 && errno == ELOOP && unlink(name) == 0) fd = create_exclusive(name);
        }
    }
    if (fd >= 0) return fd;
    report(reporter, "vorlix: error - can't create file, skipping file:");
    report_name(reporter, name);
    return -1;
}

FileOutput::~FileOutput() {
    if (fd_ >= 0) close(fd_);
}

OutputResult FileOutput::begin_entry(EntryFacts& facts) {
    char* usable;
    NameCheck check = check_entry_name(facts.name, &usable);
    if (check == NAME_EMPTY) return OUTPUT_SKIPPED;
    if (check == NAME_UNSAFE) {
        report(reporter_, "vorlix: error - unsafe path, skipping file:");
        report_name(reporter_, facts.name);
        return OUTPUT_SKIPPED;
    }
    if (facts.type == ENTRY_TYPE_DIRECTORY) {
        make_directory(reporter_, usable, true);
        return OUTPUT_OK;
    }
    // Links, FIFOs and devices are written as regular files holding their data.
    fd_ = open_output_file(reporter_, usable);
    return fd_ >= 0 ? OUTPUT_OK : OUTPUT_SKIPPED;
}

OutputResult FileOutput::write_data(uint64_t, const uint8_t* data, size_t length) {
    while (length > 0) {
        ssize_t written = write(fd_, data, length);
        if (written < 0 && errno == EINTR) continue;
        if (written <= 0) {
            report(reporter_, "vorlix: error - can't write file, disk full?");
            return OUTPUT_FAILED;
        }
        data += written;
        length -= static_cast<size_t>(written);
    }
    return OUTPUT_OK;
}

OutputResult FileOutput::end_entry() {
    // A file system may report a failed write only at the close (NFS, quotas): the data is
    // lost as surely as at a failed write. EINTR leaves the descriptor closed on Linux.
    bool failed = fd_ >= 0 && close(fd_) != 0 && errno != EINTR;
    fd_ = -1;
    if (!failed) return OUTPUT_OK;
    report(reporter_, "vorlix: error - can't write file, disk full?");
    return OUTPUT_FAILED;
}

void FileOutput::abandon_entry() {
    end_entry();
}

void FileOutput::finish() {}
