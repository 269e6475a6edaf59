// path_levels.cpp: names normalised and compared, and the open directories leading to the
// last entry, made where missing, through *at(2) calls beneath the starting directory.
#include "tar/path_levels.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

// Turns entry names into normalised paths and keeps the directories leading to the current one
// open, so that the next entry can start from what both share. A name goes into next_, is compared
// with path_, and becomes path_ by a swap. A level holds only a length and a descriptor, so levels
// past the shared part must be closed before they serve the new path. Opening a parent then starts
// at the deepest level left and adds each directory it opens.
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

// "d." and ".." give false: the final "." must stand alone or follow a "/". A name of slashes only
// is trimmed to nothing and gives false too.
bool names_directory_itself(const char* name) {
    size_t end = std::strlen(name);
    while (end > 0 && name[end - 1] == '/') --end;
    return end > 0 && name[end - 1] == '.' && (end == 1 || name[end - 2] == '/');
}

bool reserve_path(Memory& memory, PathBuffer& buffer, size_t length) {
    // Strictly less, because the terminating zero needs a byte: length 256 in a capacity of 256
    // grows to 512.
    if (length < buffer.capacity) return true;
    size_t capacity = buffer.capacity ? buffer.capacity : 256;
    while (capacity <= length) capacity *= 2;
    char* grown = static_cast<char*>(reallocate(memory, buffer.text, capacity));
    if (!grown) return false;
    buffer.text = grown;
    buffer.capacity = capacity;
    return true;
}

int normalise_name(Memory& memory, const char* name, PathBuffer& out) {
    // Normalising never lengthens a name, so its raw length is room enough. "./a//b/" becomes
    // "a/b".
    if (!reserve_path(memory, out, std::strlen(name))) return -1;
    size_t fill = 0;
    for (const char* p = name; *p;) {
        while (*p == '/') ++p;
        const char* start = p;
        while (*p && *p != '/') ++p;
        size_t n = static_cast<size_t>(p - start);
        // An empty component turns up here only after trailing slashes, when the skip above has
        // reached the end.
        if (n == 0 || (n == 1 && start[0] == '.')) continue;
        if (n == 2 && start[0] == '.' && start[1] == '.') return NAME_UNSAFE;
        if (fill) out.text[fill++] = '/';
        std::memcpy(out.text + fill, start, n);
        fill += n;
    }
    // Terminated and measured only here, so out must not be read after NAME_UNSAFE.
    out.text[fill] = '\0';
    out.length = fill;
    return fill ? NAME_USABLE : NAME_EMPTY;
}

bool PathLevels::start(NamespaceLog* log) {
    // The log is replaced even when the directory is already open.
    log_ = log;
    if (root_fd_ >= 0) return true;
    root_fd_ = open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    // O_PATH needs no read permission on the directory and still serves as a base for the *at
    // calls.
    if (root_fd_ < 0) root_fd_ = open(".", O_PATH | O_DIRECTORY | O_CLOEXEC);
    // The mask can be read only by setting it, so it is put back at once.
    mode_t mask = ::umask(0);
    ::umask(mask);
    umask_ = static_cast<uint32_t>(mask & 0777);
    if (root_fd_ >= 0 && log_) log_->opened(root_fd_, false);
    return root_fd_ >= 0;
}

// The length of the longest leading part of a and b, ending at a component boundary in
// both, that they share.
static size_t common_prefix(const PathBuffer& a, const PathBuffer& b) {
    size_t n = a.length < b.length ? a.length : b.length;
    size_t common = 0;
    size_t i = 0;
    while (i < n && a.text[i] == b.text[i]) {
        // The boundary leaves the slash out: "a/bc" and "a/bd" share 1 byte, not 2 or 3.
        if (a.text[i] == '/') common = i;
        ++i;
    }
    // One path ran out without a difference. "a/b" and "a/b/c" share 3 bytes, but "a/b" and "a/bc"
    // only 1, since "b" is not a whole component of the second.
    if (i == n && (a.length == n || a.text[n] == '/') && (b.length == n || b.text[n] == '/'))
        common = n;
    return common;
}

void PathLevels::compare_next(size_t* common, size_t* parent_end) const {
    // For "a/b/c" the parent ends at 3; a name without a slash has parent 0, the starting
    // directory.
    const char* last_slash = next_.length ? std::strrchr(next_.text, '/') : nullptr;
    *parent_end = last_slash ? static_cast<size_t>(last_slash - next_.text) : 0;
    *common = path_.text ? common_prefix(next_, path_) : 0;
}

void PathLevels::advance() {
    // Exchanging the buffers keeps both allocations in use for later names.
    PathBuffer swap = path_;
    path_ = next_;
    next_ = swap;
}

bool PathLevels::set_path(const char* path, size_t length) {
    if (!reserve_path(memory_, path_, length)) return false;
    std::memcpy(path_.text, path, length);
    path_.text[length] = '\0';
    path_.length = length;
    return true;
}

int PathLevels::deepest_level(size_t end, size_t* level_end) const {
    // Ends ascend, so the first match from the top is the deepest. The descriptor stays owned by
    // this object.
    for (unsigned i = level_count_; i-- > 0;) {
        if (levels_[i].end <= end) {
            *level_end = levels_[i].end;
            return levels_[i].fd;
        }
    }
    *level_end = 0;
    return root_fd_;
}

BeneathResult PathLevels::open_prefix(int base_fd, size_t base_end, size_t end, int* fd) {
    // The path is cut in place to serve as a zero-terminated argument, then restored before
    // returning.
    char saved = path_.text[end];
    path_.text[end] = '\0';
    // Skips the slash after the base, which a base of length 0 does not have: in "a/b/c" with
    // base_end 1 and end 3, rest is "b".
    const char* rest = path_.text + base_end + (base_end ? 1 : 0);
    BeneathResult result = open_beneath(resolver_, base_fd, rest, fd);
    // A link in "a" to "../b" leaves "a" but not the starting directory, so the whole prefix is
    // tried again from there.
    if (result == BENEATH_ESCAPES && base_fd != root_fd_)
        result = open_beneath(resolver_, root_fd_, path_.text, fd);
    path_.text[end] = saved;
    return result;
}

// Keeps fd as the directory of the first `end` bytes of the path: among the levels while
// there is room, else as the entry's parent of its own.
int PathLevels::keep_directory(size_t end, int fd, bool fresh) {
    if (log_) log_->opened(fd, fresh);
    if (level_count_ < CACHED_LEVELS) {
        levels_[level_count_++] = Level{end, fd};
    } else {
        // One spare slot serves all deeper directories. The earlier one can be closed now because
        // the next was already opened from it.
        if (parent_fd_ >= 0) close_level_fd(parent_fd_);
        parent_fd_ = fd;
    }
    return fd;
}

void PathLevels::close_level_fd(int fd) {
    // When closing returns true, the descriptor is left open here.
    if (!log_ || !log_->closing(fd)) close(fd);
}

BeneathResult PathLevels::open_parent(size_t parent_end, bool fresh, bool* reported, int* fd) {
    size_t base_end;
    // Levels past parent_end must be closed by now, or appending the new one would break the
    // ascending order.
    int base_fd = deepest_level(parent_end, &base_end);
    if (base_end == parent_end) {
        *fd = base_fd;
        return BENEATH_OK;
    }
    int opened;
    BeneathResult result = open_prefix(base_fd, base_end, parent_end, &opened);
    if (result == BENEATH_OK) {
        *fd = keep_directory(parent_end, opened, fresh);
        return BENEATH_OK;
    }
    // Nothing is created or reported for an escape; *reported stays as the caller set it.
    if (result == BENEATH_ESCAPES) return result;
    // Something is missing or in the way: one component at a time from the base, making
    // the missing directories, to find the first that cannot be made.
    int current = base_fd;
    for (size_t at = base_end; at < parent_end;) {
        size_t start = at ? at + 1 : 0;
        size_t end = start;
        while (end < parent_end && path_.text[end] != '/') ++end;
        result = open_prefix(current, at, end, &opened);
        bool made = false;
        if (result == BENEATH_MISSING) {
            char saved = path_.text[end];
            path_.text[end] = '\0';
            const char* leaf = path_.text + start;
            if (log_) log_->changing(current);
            // A dangling link also counts as missing, but mkdirat fails on it with EEXIST, so the
            // result stays BENEATH_MISSING and is reported below.
            made = mkdirat(current, leaf, 0777) == 0;
            if (made) {
                if (log_) log_->made(current, leaf, true);
                result = open_beneath(resolver_, current, leaf, &opened);
            } else if (log_ && (errno == ENOSPC || errno == EDQUOT)) {
                log_->out_of_room();
            }
            path_.text[end] = saved;
        }
        if (result == BENEATH_ESCAPES) return result;
        if (result != BENEATH_OK) {
            char saved = path_.text[end];
            path_.text[end] = '\0';
            report(reporter_, Message::NO_DIRECTORY, path_.text);
            path_.text[end] = saved;
            *reported = true;
            return result;
        }
        // The caller's fresh speaks for the parent alone; directories above it are fresh only if
        // made here.
        current = keep_directory(end, opened, made || (fresh && end == parent_end));
        at = end;
    }
    *fd = current;
    return BENEATH_OK;
}

void PathLevels::close_past(size_t keep_end) {
    // A level ending exactly at keep_end stays open. The spare parent is not touched.
    while (level_count_ > 0 && levels_[level_count_ - 1].end > keep_end)
        close_level_fd(levels_[--level_count_].fd);
}

void PathLevels::close_entry_parent() {
    if (parent_fd_ < 0) return;
    close_level_fd(parent_fd_);
    parent_fd_ = -1;
}

void PathLevels::close_all() {
    close_entry_parent();
    // Levels have ends above 0, since the starting directory is never stored as one, so this
    // closes them all.
    close_past(0);
    if (root_fd_ >= 0) {
        close_level_fd(root_fd_);
        root_fd_ = -1;
    }
    release(memory_, path_.text);
    release(memory_, next_.text);
    path_ = next_ = PathBuffer{};
}
