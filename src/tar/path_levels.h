// path_levels.h: entry names normalised, and the open directories that lead to the last
// entry (its levels), beneath the directory the run started in. Each new name is compared
// with the last entry's path and resolved from the deepest directory the two share that is
// still open, so that an archive in the usual order costs one open per directory and none
// per file. Every directory is opened beneath the starting directory (path_resolver.h).
#pragma once

#include "common/memory.h"
#include "common/report.h"
#include "tar/namespace_log.h"
#include "tar/path_resolver.h"

#include <cstddef>
#include <cstdint>

// Result of checking an entry name before it reaches the file system.
enum NameCheck : int {
    NAME_USABLE = 0, // *usable points into the name: leading "/" characters removed
    NAME_EMPTY = 1,  // nothing is left once leading "/" are removed: skipped silently
    NAME_UNSAFE = 2, // a ".." path element: refused and reported with the name
};

// Removes leading "/" characters and refuses any ".." element.
NameCheck check_entry_name(char* name, char** usable);

// True when the name's last element, trailing "/" aside, is "." ("d/.", "d/./", "."): the
// name is that of a directory itself, which only a directory entry may take.
bool names_directory_itself(const char* name);

// A zero-terminated string that grows on the heap seam.
struct PathBuffer {
    char* text = nullptr;
    size_t length = 0;   // text[length] == '\0' once text is allocated
    size_t capacity = 0; // bytes allocated at text
};

// Room for length + 1 bytes in buffer; false when the heap refuses.
bool reserve_path(Memory& memory, PathBuffer& buffer, size_t length);
// Copies name into out, normalised: its components joined by single "/", without "." or
// empty components and without a leading or trailing "/". A NameCheck, or -1 when out
// could not grow.
int normalise_name(Memory& memory, const char* name, PathBuffer& out);

// Directories opened by the levels at most: the leading directories of deeper entries are
// resolved from the deepest one each time.
constexpr unsigned CACHED_LEVELS = 64;

class PathLevels {
  public:
    PathLevels(Reporter& reporter, Memory& memory) : reporter_(reporter), memory_(memory) {}
    PathLevels(const PathLevels&) = delete;
    PathLevels& operator=(const PathLevels&) = delete;
    ~PathLevels() { close_all(); }

    // Opens the starting directory (once) and reads the umask; false when it cannot be
    // opened.
    bool start(NamespaceLog* log);
    bool started() const { return root_fd_ >= 0; }
    int root_fd() const { return root_fd_; }
    uint32_t umask() const { return umask_; } // the process's, & 0777
    Resolver& resolver() { return resolver_; }
    void set_log(NamespaceLog* log) { log_ = log; }

    // The next entry's name normalised (normalise_name), kept until advance.
    int set_next(const char* name) { return normalise_name(memory_, name, next_); }
    const PathBuffer& next() const { return next_; }
    // The length of the leading part the next entry shares with the last one (at a
    // component boundary), and that of the next entry's parent.
    void compare_next(size_t* common, size_t* parent_end) const;
    // The next entry becomes the current path.
    void advance();
    // The current path (the last entry's until advance).
    const PathBuffer& path() const { return path_; }
    char* path_text() { return path_.text; }

    // The deepest open directory at or above the first `end` bytes of the path (the
    // starting directory when none is), and where it ends.
    int deepest_level(size_t end, size_t* level_end) const;
    // Opens the directory of the first `end` bytes of the path, from base_fd (the directory of
    // its first base_end bytes); a path that leaves base_fd's directory may still stay
    // beneath the starting directory and is then resolved from there.
    BeneathResult open_prefix(int base_fd, size_t base_end, size_t end, int* fd);
    // Opens (making what is missing) the entry's parent, the first parent_end bytes of the
    // path; fresh: the parent is a directory the run made just before. When a directory
    // cannot be made, the first one is reported with its name and *reported is set.
    BeneathResult open_parent(size_t parent_end, bool fresh, bool* reported, int* fd);
    // Closes the open directories past the first keep_end bytes of the path.
    void close_past(size_t keep_end);
    // Closes the entry's parent when it is not among the levels (after each entry).
    void close_entry_parent();
    // Closes every directory, the starting one too.
    void close_all();
    // Forgets the current path (the levels must be closed first): the next entry shares
    // nothing with it. set_path makes path the current one instead.
    bool set_path(const char* path, size_t length);

  private:
    int keep_directory(size_t end, int fd, bool fresh);
    void close_level_fd(int fd);

    // An open directory leading to the last entry: the first `end` bytes of path_.
    struct Level {
        size_t end;
        int fd;
    };

    Reporter& reporter_;
    Memory& memory_;
    NamespaceLog* log_ = nullptr;
    Resolver resolver_;
    int root_fd_ = -1;   // the directory the run started in, once the first entry came
    uint32_t umask_ = 0; // the process's umask, read with root_fd_
    // The last entry's path, normalised; next_ is the next one while it is compared with
    // path_; then they swap.
    PathBuffer path_;
    PathBuffer next_;
    // Open directories leading to the last entry, ends ascending, each at a component
    // boundary of path_ and within the entry's parent; level_count_ <= CACHED_LEVELS.
    Level levels_[CACHED_LEVELS]{};
    unsigned level_count_ = 0;
    int parent_fd_ = -1; // the entry's parent when not among levels_, closed after the entry
};
