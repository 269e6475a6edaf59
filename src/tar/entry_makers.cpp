// entry_makers.cpp: mkdirat, openat, symlinkat, mkfifoat and linkat in the parent
// directory, with what stands at the name removed first where the entry replaces it.
#include "tar/entry_makers.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

// A new file every time, never through a link.
constexpr int CREATE_FLAGS = O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC;

bool clear_name(int dir_fd, const char* leaf) {
    if (unlinkat(dir_fd, leaf, 0) == 0) return true;
    if (errno != EISDIR && errno != EPERM) return false;
    return unlinkat(dir_fd, leaf, AT_REMOVEDIR) == 0;
}

// What a failed creation tells the log.
static void note_failure(const MakeAt& at) {
    if (at.log && (errno == ENOSPC || errno == EDQUOT)) at.log->out_of_room();
}

static void note_made(const MakeAt& at, bool directory) {
    if (at.log) at.log->made(at.parent_fd, at.leaf, directory);
}

// Before removing what stands at the name.
static bool may_clear(const MakeAt& at) {
    return !at.log || at.log->irreversible();
}

MakeResult make_directory_at(const MakeAt& at, uint32_t new_mode, uint32_t* current_mode,
                             bool* fresh) {
    if (at.log) at.log->changing(at.parent_fd);
    *current_mode = new_mode;
    *fresh = mkdirat(at.parent_fd, at.leaf, 0777) == 0;
    if (*fresh) {
        note_made(at, true);
        return MAKE_DONE;
    }
    if (errno != EEXIST) {
        note_failure(at);
        return MAKE_FAILED;
    }
    struct stat info;
    if (fstatat(at.parent_fd, at.leaf, &info, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(info.st_mode)) {
        *current_mode = info.st_mode & 07777;
        return MAKE_DONE;
    }
    if (!may_clear(at)) return MAKE_STOPPED;
    *fresh = clear_name(at.parent_fd, at.leaf) && mkdirat(at.parent_fd, at.leaf, 0777) == 0;
    if (!*fresh) {
        note_failure(at);
        return MAKE_FAILED;
    }
    note_made(at, true);
    return MAKE_DONE;
}

MakeResult make_file_at(const MakeAt& at, uint32_t mode, int* fd) {
    if (at.log) at.log->changing(at.parent_fd);
    *fd = openat(at.parent_fd, at.leaf, CREATE_FLAGS, mode);
    if (*fd < 0 && errno == EEXIST) {
        if (!may_clear(at)) return MAKE_STOPPED;
        if (clear_name(at.parent_fd, at.leaf))
            *fd = openat(at.parent_fd, at.leaf, CREATE_FLAGS, mode);
    }
    if (*fd < 0) {
        note_failure(at);
        return MAKE_FAILED;
    }
    note_made(at, false);
    return MAKE_DONE;
}

// mknodat makes a regular file without opening it, one system call and no open file less
// than openat and close. A file system that cannot make one so says EPERM (Linux),
// EOPNOTSUPP or EINVAL, and gets the open.
static bool made_empty(const MakeAt& at, uint32_t mode) {
    if (mknodat(at.parent_fd, at.leaf, S_IFREG | mode, 0) == 0) return true;
    if (errno != EPERM && errno != EOPNOTSUPP && errno != EINVAL) return false;
    int fd = openat(at.parent_fd, at.leaf, CREATE_FLAGS, mode);
    if (fd < 0) return false;
    close(fd);
    return true;
}

MakeResult make_empty_file_at(const MakeAt& at, uint32_t mode) {
    if (at.log) at.log->changing(at.parent_fd);
    bool made = made_empty(at, mode);
    if (!made && errno == EEXIST) {
        if (!may_clear(at)) return MAKE_STOPPED;
        made = clear_name(at.parent_fd, at.leaf) && made_empty(at, mode);
    }
    if (!made) {
        note_failure(at);
        return MAKE_FAILED;
    }
    note_made(at, false);
    return MAKE_DONE;
}

MakeResult make_symlink_at(const MakeAt& at, const char* target) {
    if (at.log) at.log->changing(at.parent_fd);
    bool made = symlinkat(target, at.parent_fd, at.leaf) == 0;
    if (!made && errno == EEXIST) {
        if (!may_clear(at)) return MAKE_STOPPED;
        made = clear_name(at.parent_fd, at.leaf) && symlinkat(target, at.parent_fd, at.leaf) == 0;
    }
    if (!made) {
        note_failure(at);
        return MAKE_FAILED;
    }
    note_made(at, false);
    return MAKE_DONE;
}

MakeResult make_fifo_at(const MakeAt& at, uint32_t mode) {
    if (at.log) at.log->changing(at.parent_fd);
    bool made = mkfifoat(at.parent_fd, at.leaf, mode) == 0;
    if (!made && errno == EEXIST) {
        if (!may_clear(at)) return MAKE_STOPPED;
        made = clear_name(at.parent_fd, at.leaf) && mkfifoat(at.parent_fd, at.leaf, mode) == 0;
    }
    if (!made) {
        note_failure(at);
        return MAKE_FAILED;
    }
    note_made(at, false);
    return MAKE_DONE;
}

MakeResult make_hard_link_at(const MakeAt& at, int target_fd, const char* target_leaf) {
    if (at.log) at.log->changing(at.parent_fd);
    // Without AT_SYMLINK_FOLLOW: a target that is a symbolic link gets a second name itself.
    if (linkat(target_fd, target_leaf, at.parent_fd, at.leaf, 0) == 0) {
        note_made(at, false);
        return MAKE_DONE;
    }
    if (errno != EEXIST) {
        note_failure(at);
        return MAKE_FAILED;
    }
    struct stat existing, target;
    if (fstatat(at.parent_fd, at.leaf, &existing, AT_SYMLINK_NOFOLLOW) == 0 &&
        fstatat(target_fd, target_leaf, &target, AT_SYMLINK_NOFOLLOW) == 0 &&
        existing.st_dev == target.st_dev && existing.st_ino == target.st_ino)
        return MAKE_DONE; // already a name of that file
    if (!may_clear(at)) return MAKE_STOPPED;
    if (!clear_name(at.parent_fd, at.leaf) ||
        linkat(target_fd, target_leaf, at.parent_fd, at.leaf, 0) != 0) {
        note_failure(at);
        return MAKE_FAILED;
    }
    note_made(at, false);
    return MAKE_DONE;
}

void set_times_at(int dir_fd, const char* leaf, const timespec& mtime) {
    timespec times[2] = {{0, UTIME_NOW}, mtime};
    utimensat(dir_fd, leaf, times, AT_SYMLINK_NOFOLLOW);
}
