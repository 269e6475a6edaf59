// path_resolver.h: opening directories beneath a base directory, so that neither a path an
// archive names nor a symbolic link on it can lead outside. Two methods give the same
// results: openat2(2) with RESOLVE_BENEATH, where the kernel does the checking, and a walk
// of one component at a time (openat with O_NOFOLLOW | O_DIRECTORY) that reads each
// symbolic link it meets and resolves its target the same way, at most 40 links deep.
#pragma once

// How paths are resolved. The program uses BENEATH_AUTO; tests choose each method in turn.
enum ResolveMethod : int {
    BENEATH_AUTO,    // openat2 while the kernel offers it (ENOSYS, or EPERM from a seccomp
                     // filter, switch to the walk for the rest of the run)
    BENEATH_OPENAT2, // openat2 only
    BENEATH_WALK,    // the walk only
};

enum BeneathResult : int {
    BENEATH_OK = 0,        // *fd is an open directory beneath the base
    BENEATH_MISSING,       // a component, or a link's target, does not exist (ENOENT)
    BENEATH_NOT_DIRECTORY, // a component is neither a directory nor a link to one (ENOTDIR)
    BENEATH_ESCAPES,       // the path, or a link on it, leads outside the base (an absolute
                           // link target, or ".." above the base)
    BENEATH_FAILED,        // anything else: a loop of links, a name too long, no permission
};

// What a resolver keeps between calls.
struct Resolver {
    ResolveMethod method = BENEATH_AUTO;
    bool openat2_missing = false; // BENEATH_AUTO found openat2 unavailable: walk from now on
};

// The most symbolic links followed in one resolution, as the kernel allows.
constexpr int LINKS_FOLLOWED_MAX = 40;

// Opens the directory that path (relative, "/"-separated, zero-terminated; "" is the base
// itself) names beneath base_fd, following symbolic links that stay beneath it. On
// BENEATH_OK *fd is a new descriptor (O_RDONLY, or O_PATH when the directory may be
// searched but not read) that the caller closes.
BeneathResult open_beneath(Resolver& resolver, int base_fd, const char* path, int* fd);
