// entry_makers.h: making one entry of each type (directory, regular file, symbolic and hard
// link, FIFO) by its leaf name in its parent directory, which is open. An entry replaces
// what stands at its name: an existing file, symbolic link, FIFO or device node is removed
// and the entry made afresh, never written through or opened, and an empty directory goes
// for anything but a directory. Each step on the namespace is told to the log (when given).
#pragma once

#include "tar/namespace_log.h"

#include <cstdint>
#include <ctime>

enum MakeResult : int {
    MAKE_DONE,    // made (a directory: made, or found standing there)
    MAKE_FAILED,  // could not be made
    MAKE_STOPPED, // the log refused a step that cannot be undone: nothing more is done
};

struct MakeAt {
    int parent_fd;
    const char* leaf;
    NamespaceLog* log; // may be null
};

// Removes what stands at leaf: a file, link, FIFO or device node, or an empty directory.
bool clear_name(int dir_fd, const char* leaf);

// A directory; *current_mode: its bits now, *fresh: made now (not found).
MakeResult make_directory_at(const MakeAt& at, uint32_t new_mode, uint32_t* current_mode,
                             bool* fresh);
// A new regular file open for writing (never an existing one: it may have other names that
// writing in place would change too), with permission bits `mode` less the umask.
MakeResult make_file_at(const MakeAt& at, uint32_t mode, int* fd);
// The same for a file without content, made closed.
MakeResult make_empty_file_at(const MakeAt& at, uint32_t mode);
MakeResult make_symlink_at(const MakeAt& at, const char* target);
MakeResult make_fifo_at(const MakeAt& at, uint32_t mode);
// Another name for the file (or symbolic link) at target_leaf in target_fd.
MakeResult make_hard_link_at(const MakeAt& at, int target_fd, const char* target_leaf);

// Sets a symbolic link's or FIFO's times (atime: now; mtime as given).
void set_times_at(int dir_fd, const char* leaf, const timespec& mtime);
