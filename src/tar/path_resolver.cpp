// path_resolver.cpp: resolving directories beneath a base directory, by openat2(2) with
// RESOLVE_BENEATH or by a walk that does what the kernel does, one component at a time:
// a component that is a symbolic link is read and its target put in front of the rest of
// the path, an absolute target or a ".." above the base is an escape, and the walk stands
// always in a real directory (O_NOFOLLOW), so ".." is that directory's own parent.
#include "tar/path_resolver.h"

#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstring>
#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/syscall.h>
#include <unistd.h>

static BeneathResult result_of(int error) {
    switch (error) {
    case ENOENT:
        return BENEATH_MISSING;
    case ENOTDIR:
        return BENEATH_NOT_DIRECTORY;
    case EXDEV:
        return BENEATH_ESCAPES;
    default:
        return BENEATH_FAILED;
    }
}

static int openat2_directory(int base_fd, const char* path, uint64_t flags) {
    open_how how{};
    how.flags = flags | O_DIRECTORY | O_CLOEXEC;
    how.resolve = RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS;
    // EAGAIN: a rename elsewhere raced with the check; the kernel asks for a retry.
    for (int attempt = 0;; ++attempt) {
        long fd = syscall(SYS_openat2, base_fd, path, &how, sizeof how);
        if (fd >= 0 || errno != EAGAIN || attempt == 16) return static_cast<int>(fd);
    }
}

static BeneathResult by_openat2(int base_fd, const char* path, int* fd) {
    if (*path == '\0') path = ".";
    int got = openat2_directory(base_fd, path, O_RDONLY);
    if (got < 0 && errno == EACCES) got = openat2_directory(base_fd, path, O_PATH);
    if (got < 0) return result_of(errno);
    *fd = got;
    return BENEATH_OK;
}

// One step of the walk: the directory name in dir_fd, never through a symbolic link.
static int open_step(int dir_fd, const char* name) {
    int fd = openat(dir_fd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0 && errno == EACCES)
        fd = openat(dir_fd, name, O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    return fd;
}

static BeneathResult by_walk(int base_fd, const char* path, int* fd) {
    // The part of the path still to walk; link targets are put in front of it.
    char remaining[2 * PATH_MAX];
    size_t length = std::strlen(path);
    if (length >= sizeof remaining) {
        errno = ENAMETOOLONG;
        return BENEATH_FAILED;
    }
    std::memcpy(remaining, path, length + 1);
    int current = base_fd; // owned by the walk when it is not base_fd
    long depth = 0;        // directories below base_fd where the walk stands, >= 0
    int links = 0;
    auto fail = [&](int error) {
        if (current != base_fd) close(current);
        errno = error;
        return result_of(error);
    };
    size_t at = 0;
    for (;;) {
        while (remaining[at] == '/') ++at;
        if (remaining[at] == '\0') break;
        char* name = remaining + at;
        size_t end = at;
        while (remaining[end] != '/' && remaining[end] != '\0') ++end;
        size_t name_length = end - at;
        char after = remaining[end];
        remaining[end] = '\0';
        int next;
        if (name_length == 1 && name[0] == '.') {
            remaining[end] = after;
            at = end;
            continue;
        } else if (name_length == 2 && name[0] == '.' && name[1] == '.') {
            if (depth == 0) return fail(EXDEV);
            next = open_step(current, "..");
            --depth;
        } else {
            next = open_step(current, name);
            if (next < 0 && (errno == ELOOP || errno == ENOTDIR)) {
                int error = errno;
                char target[PATH_MAX];
                ssize_t got = readlinkat(current, name, target, sizeof target);
                if (got >= 0) {
                    // A symbolic link: its target, then the rest of the path.
                    if (++links > LINKS_FOLLOWED_MAX) return fail(ELOOP);
                    if (got == 0) return fail(ENOENT);
                    size_t target_length = static_cast<size_t>(got);
                    if (target_length == sizeof target) return fail(ENAMETOOLONG);
                    if (target[0] == '/') return fail(EXDEV);
                    remaining[end] = after;
                    size_t rest = std::strlen(remaining + end);
                    if (target_length + rest + 1 > sizeof remaining) return fail(ENAMETOOLONG);
                    std::memmove(remaining + target_length, remaining + end, rest + 1);
                    std::memcpy(remaining, target, target_length);
                    at = 0;
                    continue;
                }
                errno = error;
            }
            if (next >= 0) ++depth;
        }
        if (next < 0) return fail(errno);
        if (current != base_fd) close(current);
        current = next;
        remaining[end] = after;
        at = end;
    }
    if (current == base_fd) {
        current = open_step(base_fd, ".");
        if (current < 0) return result_of(errno);
    }
    *fd = current;
    return BENEATH_OK;
}

BeneathResult open_beneath(Resolver& resolver, int base_fd, const char* path, int* fd) {
    bool kernel = resolver.method == BENEATH_OPENAT2 ||
                  (resolver.method == BENEATH_AUTO && !resolver.openat2_missing);
    if (kernel) {
        BeneathResult result = by_openat2(base_fd, path, fd);
        if (result != BENEATH_FAILED || resolver.method != BENEATH_AUTO ||
            (errno != ENOSYS && errno != EPERM))
            return result;
        resolver.openat2_missing = true;
    }
    return by_walk(base_fd, path, fd);
}
