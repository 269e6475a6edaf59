// entry_output.cpp: the file output's entries, one after another: the name checked and
// resolved, the directories the walk leaves given their bits and times, the entry made in
// its parent, a regular file's content written, and the fix-ups at the end.
//
// Names arrive checked by check_entry_name (relative, without ".."). Directory bits and
// times (the POSIX ustar mode and mtime fields, a pax "mtime") are applied when an entry
// outside the directory comes, so that creating its entries does not change them again.
#include "tar/entry_output.h"

#include "common/report.h"
#include "tar/entry_makers.h"

#include <cerrno>
#include <climits>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

// atime: the time of extraction; mtime: the entry's.
static void entry_times(const EntryFacts& facts, timespec* times) {
    times[0].tv_sec = 0;
    times[0].tv_nsec = UTIME_NOW;
    times[1].tv_sec = static_cast<time_t>(facts.mtime);
    times[1].tv_nsec = static_cast<long>(facts.mtime_nanoseconds % 1000000000u);
}

// Permission bits for a new file or FIFO; the umask reduces them. Never set-user-ID,
// set-group-ID or sticky.
static uint32_t creation_mode(const EntryFacts& facts) {
    return facts.mode_valid ? facts.mode & 0777 : 0666;
}

FileOutput::FileOutput(Reporter& reporter, Memory* memory)
    : reporter_(reporter), memory_(memory ? *memory : own_memory_), levels_(reporter, memory_),
      fixups_(memory_) {}

FileOutput::~FileOutput() {
    finish();
}

void FileOutput::set_log(NamespaceLog* log) {
    log_ = log;
    levels_.set_log(log);
}

OutputResult FileOutput::cannot_create() {
    report(reporter_, Message::CANT_CREATE, shown_);
    return OUTPUT_SKIPPED;
}

void FileOutput::apply_fixup_at(int fd, const DirectoryFixup& fixup) {
    if (log_) log_->fixing(fd);
    if (fixup.set_mode) fchmod(fd, fixup.mode);
    if (fixup.set_time) {
        timespec times[2] = {{0, UTIME_NOW}, fixup.mtime};
        futimens(fd, times);
    }
    if (log_) log_->fixed(fd);
}

// Through the open directory where it is one of the levels, else by its path.
void FileOutput::apply_fixup(const DirectoryFixup& fixup) {
    int fd = -1;
    if (fixup.when == FIXUP_AT_END) {
        if (open_beneath(levels_.resolver(), levels_.root_fd(), fixup.path, &fd) != BENEATH_OK)
            return;
    } else {
        size_t base_end;
        int base_fd = levels_.deepest_level(fixup.end, &base_end);
        if (base_end == fixup.end) {
            apply_fixup_at(base_fd, fixup);
            return;
        }
        if (levels_.open_prefix(base_fd, base_end, fixup.end, &fd) != BENEATH_OK) return;
    }
    if (log_) log_->opened(fd, false);
    apply_fixup_at(fd, fixup);
    if (!log_ || !log_->closing(fd)) close(fd);
}

// Applies the fix-ups of the directories that do not contain the next entry (those past
// `common`, deepest first).
void FileOutput::leave_directories(size_t common) {
    DirectoryFixup fixup;
    while (fixups_.take_left(common, &fixup)) apply_fixup(fixup);
}

OutputResult FileOutput::begin_entry(EntryFacts& facts) {
    size_t made_end = made_end_;
    made_end_ = SIZE_MAX;
    char* usable;
    NameCheck check = check_entry_name(facts.name, &usable);
    if (check == NAME_EMPTY) return OUTPUT_SKIPPED;
    if (check == NAME_UNSAFE) {
        report(reporter_, Message::UNSAFE_PATH, facts.name);
        return OUTPUT_SKIPPED;
    }
    shown_ = usable;
    // A device node from an archive would give whoever can read the tree access to the
    // machine's hardware: never made.
    if (facts.type == ENTRY_TYPE_CHAR_DEVICE || facts.type == ENTRY_TYPE_BLOCK_DEVICE)
        return cannot_create();
    // "d/." is the directory d: a file or link there would replace the directory.
    if (facts.type != ENTRY_TYPE_DIRECTORY && names_directory_itself(usable))
        return cannot_create();
    if (!levels_.start(log_)) return cannot_create();
    if (levels_.set_next(usable) < 0) {
        report(reporter_, Message::NO_MEMORY);
        return OUTPUT_SKIPPED;
    }
    // From the first directory of an incremental dump on, every directory waits for the
    // end of the run, those pending now too.
    if (facts.incremental && !fixups_.deferring() && !fixups_.defer_all(levels_.path().text))
        report(reporter_, Message::NO_MEMORY);
    size_t common, parent_end;
    levels_.compare_next(&common, &parent_end);
    leave_directories(common);
    levels_.close_past(common < parent_end ? common : parent_end);
    levels_.advance();
    const PathBuffer& path = levels_.path();
    bool directory = facts.type == ENTRY_TYPE_DIRECTORY;
    if (path.length == 0) return directory ? OUTPUT_OK : cannot_create(); // "." itself
    if (path.length >= PATH_MAX) {
        if (!directory) return cannot_create();
        report(reporter_, Message::NO_DIRECTORY, shown_);
        return OUTPUT_SKIPPED;
    }
    // A directory pending at this very name gets its bits now: the entry replaces it.
    DirectoryFixup replaced;
    if (!directory && fixups_.leaving_at(path.length) &&
        fixups_.take_left(path.length - 1, &replaced))
        apply_fixup(replaced);

    bool reported = false;
    int parent_fd = -1;
    // The parent is the directory the last entry made.
    bool fresh = made_end == parent_end && common >= made_end;
    BeneathResult parent = levels_.open_parent(parent_end, fresh, &reported, &parent_fd);
    OutputResult result = OUTPUT_SKIPPED;
    if (parent == BENEATH_ESCAPES) {
        report(reporter_, Message::UNSAFE_PATH, facts.name);
    } else if (parent != BENEATH_OK) {
        if (!reported) report(reporter_, Message::NO_DIRECTORY, path.text);
        if (!directory) cannot_create();
    } else {
        result = begin_in_parent(parent_fd, parent_end, facts);
    }
    levels_.close_entry_parent();
    return result;
}

OutputResult FileOutput::begin_in_parent(int parent_fd, size_t parent_end, EntryFacts& facts) {
    const PathBuffer& path = levels_.path();
    const char* leaf = path.text + parent_end + (parent_end ? 1 : 0);
    MakeAt at{parent_fd, leaf, log_};
    MakeResult made = MAKE_FAILED;
    switch (facts.type) {
    case ENTRY_TYPE_DIRECTORY: {
        uint32_t current_mode = 0;
        bool fresh = false;
        made = make_directory_at(at, 0777 & ~levels_.umask(), &current_mode, &fresh);
        if (made == MAKE_FAILED) {
            report(reporter_, Message::NO_DIRECTORY, path.text);
            return OUTPUT_SKIPPED;
        }
        if (made == MAKE_STOPPED) return OUTPUT_FAILED;
        DirectoryFixup fixup{};
        fixup.mode = facts.mode & 0777 & ~levels_.umask();
        fixup.set_mode = facts.mode_valid && fixup.mode != current_mode;
        fixup.set_time = facts.mtime_valid;
        timespec times[2];
        entry_times(facts, times);
        fixup.mtime = times[1];
        if (!fixups_.record(path.text, path.length, fixup)) report(reporter_, Message::NO_MEMORY);
        if (fresh) made_end_ = path.length;
        return OUTPUT_OK;
    }
    case ENTRY_TYPE_SYMLINK:
        made = make_symlink_at(at, facts.link_target ? facts.link_target : "");
        break;
    case ENTRY_TYPE_HARDLINK:
        return make_hard_link(parent_fd, leaf, parent_end, facts);
    case ENTRY_TYPE_FIFO:
        made = make_fifo_at(at, creation_mode(facts));
        break;
    default: {
        if (facts.size == 0) { // nothing to write: made closed, its time set below
            made = make_empty_file_at(at, creation_mode(facts));
            break;
        }
        int fd = -1;
        made = make_file_at(at, creation_mode(facts), &fd);
        if (made != MAKE_DONE) break;
        fd_ = fd;
        file_size_ = facts.size;
        file_end_ = 0;
        file_times_valid_ = facts.mtime_valid;
        entry_times(facts, file_times_);
        return OUTPUT_OK;
    }
    }
    if (made == MAKE_STOPPED) return OUTPUT_FAILED;
    if (made == MAKE_FAILED) return cannot_create();
    if (facts.mtime_valid) {
        timespec times[2];
        entry_times(facts, times);
        set_times_at(parent_fd, leaf, times[1]);
    }
    return OUTPUT_OK;
}

OutputResult FileOutput::make_hard_link(int parent_fd, const char* leaf, size_t parent_end,
                                        const EntryFacts& facts) {
    // The target goes through the rules of names: leading "/" removed, ".." refused.
    int check = normalise_name(memory_, facts.link_target ? facts.link_target : "", link_);
    if (check < 0) {
        report(reporter_, Message::NO_MEMORY);
        return OUTPUT_SKIPPED;
    }
    if (check == NAME_UNSAFE) {
        report(reporter_, Message::UNSAFE_PATH, shown_);
        return OUTPUT_SKIPPED;
    }
    if (check == NAME_EMPTY) return cannot_create();
    const PathBuffer& path = levels_.path();
    char* slash = std::strrchr(link_.text, '/');
    size_t target_parent = slash ? static_cast<size_t>(slash - link_.text) : 0;
    const char* target_leaf = slash ? slash + 1 : link_.text;
    int root_fd = levels_.root_fd();
    int target_fd = root_fd;
    if (target_parent == parent_end && std::memcmp(link_.text, path.text, parent_end) == 0) {
        target_fd = parent_fd; // the usual case: another name in the same directory
    } else if (target_parent > 0) {
        *slash = '\0';
        BeneathResult result = open_beneath(levels_.resolver(), root_fd, link_.text, &target_fd);
        *slash = '/';
        if (result == BENEATH_ESCAPES) {
            report(reporter_, Message::UNSAFE_PATH, shown_);
            return OUTPUT_SKIPPED;
        }
        if (result != BENEATH_OK) return cannot_create();
    }
    MakeResult made = make_hard_link_at(MakeAt{parent_fd, leaf, log_}, target_fd, target_leaf);
    if (target_fd != root_fd && target_fd != parent_fd) close(target_fd);
    if (made == MAKE_STOPPED) return OUTPUT_FAILED;
    return made == MAKE_DONE ? OUTPUT_OK : cannot_create();
}

OutputResult FileOutput::write_failed() {
    write_error_ = errno;
    report(reporter_, Message::WRITE_FAILED);
    return OUTPUT_FAILED;
}

OutputResult FileOutput::write_data(uint64_t offset, const uint8_t* data, size_t length) {
    if (fd_ < 0) return OUTPUT_OK; // a link's or FIFO's data, or a file taken over
    // A gap before offset is a hole of a sparse file: left unwritten.
    if (offset != file_end_ && lseek(fd_, static_cast<off_t>(offset), SEEK_SET) < 0)
        return write_failed();
    file_end_ = offset + length;
    while (length > 0) {
        ssize_t written = write(fd_, data, length);
        if (written < 0 && errno == EINTR) continue;
        if (written == 0) errno = EIO; // nothing written, nothing said: no room to rely on
        if (written <= 0) return write_failed();
        data += written;
        length -= static_cast<size_t>(written);
    }
    return OUTPUT_OK;
}

OutputResult FileOutput::end_entry() {
    if (fd_ < 0) return OUTPUT_OK;
    // A hole at the end of a sparse file: the file is given its whole size.
    if (file_end_ < file_size_ && ftruncate(fd_, static_cast<off_t>(file_size_)) != 0) {
        int error = errno;
        close(fd_);
        fd_ = -1;
        errno = error;
        return write_failed();
    }
    // The time is set before the close, after the last write that would change it.
    if (file_times_valid_) futimens(fd_, file_times_);
    // A file system may report a failed write only at the close (NFS, quotas): the data is
    // lost as surely as at a failed write. EINTR leaves the descriptor closed on Linux.
    bool failed = close(fd_) != 0 && errno != EINTR;
    fd_ = -1;
    return failed ? write_failed() : OUTPUT_OK;
}

void FileOutput::abandon_entry() {
    if (fd_ >= 0) close(fd_);
    fd_ = -1;
}

bool FileOutput::take_file(TakenFile* taken) {
    if (fd_ < 0) return false;
    taken->fd = fd_;
    taken->size = file_size_;
    taken->set_times = file_times_valid_;
    taken->times[0] = file_times_[0];
    taken->times[1] = file_times_[1];
    fd_ = -1;
    return true;
}

bool FileOutput::mark(OutputMark& mark) {
    const PathBuffer& path = levels_.path();
    if (!reserve_path(memory_, mark.path, path.length) || !fixups_.mark(mark.fixups)) return false;
    if (path.length) std::memcpy(mark.path.text, path.text, path.length);
    mark.path.text[path.length] = '\0';
    mark.path.length = path.length;
    mark.set = true;
    return true;
}

void FileOutput::restore(const OutputMark& mark) {
    abandon_entry();
    levels_.close_entry_parent();
    levels_.close_past(0);
    // Same or smaller than the path the mark was taken from, which the levels held.
    levels_.set_path(mark.path.text, mark.path.length);
    fixups_.restore(mark.fixups);
    made_end_ = SIZE_MAX;
}

void FileOutput::release_mark(OutputMark& mark) {
    release(memory_, mark.path.text);
    mark.path = PathBuffer{};
    fixups_.release_mark(mark.fixups);
    mark.set = false;
}

void FileOutput::finish() {
    abandon_entry();
    if (levels_.started()) {
        DirectoryFixup fixup;
        while (fixups_.take_left(0, &fixup)) apply_fixup(fixup);
        levels_.close_entry_parent();
        levels_.close_past(0);
        while (fixups_.take_at_end(&fixup)) {
            apply_fixup(fixup);
            fixups_.release_path(fixup.path);
        }
    }
    levels_.close_all();
    fixups_.clear();
    release(memory_, link_.text);
    link_ = PathBuffer{};
    made_end_ = SIZE_MAX;
}
