// entry_output.cpp: the entries' directories, files, links and FIFOs, through *at(2) calls
// relative to directories opened beneath the starting directory.
//
// Names arrive checked by check_entry_name (relative, without ".."). Each is normalised,
// compared with the last entry's path, and resolved from the deepest directory the two
// share that is still open (levels_), so that an archive in the usual order costs one open
// per directory and none per file. Directory bits and times (the POSIX ustar mode and
// mtime fields, a pax "mtime") are applied when an entry outside the directory comes, so
// that creating its entries does not change them again.
#include "tar/entry_output.h"

#include "common/report.h"

#include <algorithm>
#include <cerrno>
#include <climits>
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

bool names_directory_itself(const char* name) {
    size_t end = std::strlen(name);
    while (end > 0 && name[end - 1] == '/') --end;
    return end > 0 && name[end - 1] == '.' && (end == 1 || name[end - 2] == '/');
}

// The length of the longest leading part of a and b, ending at a component boundary in
// both, that they share.
static size_t common_prefix(const PathBuffer& a, const PathBuffer& b) {
    size_t n = a.length < b.length ? a.length : b.length;
    size_t common = 0;
    size_t i = 0;
    while (i < n && a.text[i] == b.text[i]) {
        if (a.text[i] == '/') common = i;
        ++i;
    }
    if (i == n && (a.length == n || a.text[n] == '/') && (b.length == n || b.text[n] == '/'))
        common = n;
    return common;
}

// atime: the time of extraction; mtime: the entry's.
static void entry_times(const EntryFacts& facts, timespec* times) {
    times[0].tv_sec = 0;
    times[0].tv_nsec = UTIME_NOW;
    times[1].tv_sec = static_cast<time_t>(facts.mtime);
    times[1].tv_nsec = static_cast<long>(facts.mtime_nanoseconds % 1000000000u);
}

static void set_link_times(int dir_fd, const char* leaf, const EntryFacts& facts) {
    if (!facts.mtime_valid) return;
    timespec times[2];
    entry_times(facts, times);
    utimensat(dir_fd, leaf, times, AT_SYMLINK_NOFOLLOW);
}

// Permission bits for a new file or FIFO; the umask reduces them. Never set-user-ID,
// set-group-ID or sticky.
static mode_t creation_mode(const EntryFacts& facts) {
    return facts.mode_valid ? static_cast<mode_t>(facts.mode & 0777) : 0666;
}

FileOutput::FileOutput(Reporter& reporter, Memory* memory)
    : reporter_(reporter), memory_(memory ? *memory : own_memory_) {}

FileOutput::~FileOutput() {
    finish();
}

bool FileOutput::start_run() {
    if (root_fd_ >= 0) return true;
    root_fd_ = open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (root_fd_ < 0) root_fd_ = open(".", O_PATH | O_DIRECTORY | O_CLOEXEC);
    mode_t mask = umask(0);
    umask(mask);
    umask_ = static_cast<uint32_t>(mask & 0777);
    return root_fd_ >= 0;
}

void FileOutput::use_writers(WriterPool* pool, unsigned writers, uint32_t jobs,
                             bool (*wanted)(void*), void* context) {
    pool_ = writers ? pool : nullptr;
    pool_writers_ = writers;
    pool_jobs_ = jobs;
    writers_wanted_ = wanted;
    writers_wanted_context_ = context;
    if (!pool_) return;
    pool_wire_reporter(*pool_, reporter_);
    // From the first entry on, so that a directory left before the writers start counts.
    applied_ = static_cast<uint64_t*>(allocate(memory_, APPLIED_BITS / 8));
    made_ = static_cast<uint64_t*>(allocate(memory_, MADE_BITS / 8));
    if (applied_ && made_) {
        std::memset(applied_, 0, APPLIED_BITS / 8);
        std::memset(made_, 0, MADE_BITS / 8);
    } else {
        pool_refused_ = true;
    }
}

// Starts the writer threads with the buffers of what may have to be undone; false (the
// files are then written here) when the pool or the buffers cannot be had.
bool FileOutput::start_writers() {
    Memory probe = memory_; // failing here means writing here, not a run short of memory
    probe.failed = false;
    undo_ = static_cast<UndoRecord*>(allocate(probe, UNDO_RECORDS * sizeof(UndoRecord)));
    undo_paths_ = static_cast<char*>(allocate(probe, UNDO_PATH_BYTES));
    creating_ = static_cast<uint64_t*>(allocate(probe, CREATING_SLOTS * sizeof(uint64_t)));
    if (undo_ && undo_paths_ && creating_ &&
        pool_start(*pool_, pool_writers_, pool_jobs_, memory_)) {
        std::memset(creating_, 0, CREATING_SLOTS * sizeof(uint64_t));
        pool_running_ = true;
        return true;
    }
    release(memory_, undo_);
    release(memory_, undo_paths_);
    release(memory_, creating_);
    undo_ = nullptr;
    undo_paths_ = nullptr;
    creating_ = nullptr;
    pool_refused_ = true;
    return false;
}

// Before a step that cannot be undone (removing what stands at a name, taking over an
// existing directory): waits until no job handed on before can fail. False when one did.
bool FileOutput::writers_quiet_for_irreversible() {
    if (!pool_running_ || pool_quiet(*pool_)) return !undone_;
    if (!pool_drain(*pool_)) return false;
    forget_undo();
    return true;
}

// A job has failed: the run ends as it would have at that file's write. The report goes
// through the pool's check, which writes the failure once whoever asks first.
OutputResult FileOutput::writers_failed() {
    settle();
    return OUTPUT_FAILED;
}

bool FileOutput::settle() {
    if (!pool_running_) return true;
    if (pool_report_failed_creations(*pool_)) return true;
    report(reporter_, Message::WRITE_FAILED); // written once, by the pool's check
    undo_after_failure();
    return false;
}

// Remembers the first `end` bytes of path_ as made now (or, for UNDO_REAPPLY, as a
// directory whose record was applied now), while a job handed on before may still fail.
void FileOutput::journal(UndoKind kind, size_t end, const PendingDirectory* record) {
    if (!pool_running_) return;
    if (undone_) {
        undo_one(kind, path_.text, end, record); // made after the failure was known
        return;
    }
    if (pool_quiet(*pool_)) {
        forget_undo();
        return;
    }
    if (!undo_room(end + 1)) {
        // A job has failed: once every job is done, what came after the first failure
        // goes, this too.
        if (pool_drain(*pool_)) {
            forget_undo();
            return;
        }
        undo_after_failure();
        undo_one(kind, path_.text, end, record);
        return;
    }
    UndoRecord& entry = undo_[undo_count_++];
    entry.after = pool_published(*pool_);
    entry.path_at = undo_fill_;
    entry.path_length = end;
    entry.kind = kind;
    if (record) entry.record = *record;
    std::memcpy(undo_paths_ + undo_fill_, path_.text, end);
    undo_paths_[undo_fill_ + end] = '\0';
    undo_fill_ += end + 1;
}

// Drops the records at the front that nothing can undo any more: every job handed on
// before them is done, none failed.
void FileOutput::forget_undone_records() {
    // finished first: a failed job below it is then seen (it is set before finished passes).
    uint64_t finished = pool_finished(*pool_);
    uint64_t limit = std::min(finished, pool_failed_job(*pool_));
    unsigned kept = 0;
    while (kept < undo_count_ && undo_[kept].after <= limit) ++kept;
    if (kept == 0) return;
    size_t from = kept < undo_count_ ? undo_[kept].path_at : undo_fill_;
    std::memmove(undo_, undo_ + kept, (undo_count_ - kept) * sizeof *undo_);
    undo_count_ -= kept;
    std::memmove(undo_paths_, undo_paths_ + from, undo_fill_ - from);
    undo_fill_ -= from;
    for (unsigned i = 0; i < undo_count_; ++i) undo_[i].path_at -= from;
}

// Room in the journal for one more record of `length` path bytes. While it is full the
// records no job can undo any more go, and while too few of them do the writers are given
// time to pass the middle of it (rather than all of them: the walking thread goes on as
// soon as there is room). False once a job has failed.
bool FileOutput::undo_room(size_t length) {
    auto fits = [&] {
        return undo_count_ < UNDO_RECORDS && undo_fill_ + length <= UNDO_PATH_BYTES;
    };
    while (!fits()) {
        if (pool_failed_job(*pool_) != UINT64_MAX) return false;
        forget_undone_records();
        if (!fits()) pool_wait_finished(*pool_, undo_[undo_count_ / 2].after);
    }
    return true;
}

// Undoes one thing made (path: `length` bytes, beneath the starting directory).
void FileOutput::undo_one(UndoKind kind, const char* path, size_t length,
                          const PendingDirectory* record) {
    char whole[PATH_MAX];
    if (length == 0 || length >= sizeof whole) return;
    std::memcpy(whole, path, length);
    whole[length] = '\0';
    int fd = root_fd_;
    if (kind == UNDO_REAPPLY) {
        if (record && open_beneath(resolver_, root_fd_, whole, &fd) == BENEATH_OK) {
            apply_record(fd, *record);
            close(fd);
        }
        return;
    }
    char* slash = std::strrchr(whole, '/');
    const char* leaf = whole;
    if (slash) {
        *slash = '\0';
        leaf = slash + 1;
        if (open_beneath(resolver_, root_fd_, whole, &fd) != BENEATH_OK) return;
    }
    unlinkat(fd, leaf, kind == UNDO_RMDIR ? AT_REMOVEDIR : 0);
    if (fd != root_fd_) close(fd);
}

// The first failed job is known and every job is done: removes what was made after it was
// handed on (latest first), then sets again the records of the directories that were
// applied meanwhile, since removing their entries changed their times.
void FileOutput::undo_after_failure() {
    if (undone_ || !pool_running_) return;
    undone_ = true;
    uint64_t failed = pool_failed_job(*pool_);
    for (unsigned i = undo_count_; i-- > 0;) {
        const UndoRecord& entry = undo_[i];
        if (entry.after > failed && entry.kind != UNDO_REAPPLY)
            undo_one(entry.kind, undo_paths_ + entry.path_at, entry.path_length, nullptr);
    }
    for (unsigned i = 0; i < undo_count_; ++i) {
        const UndoRecord& entry = undo_[i];
        if (entry.after > failed && entry.kind == UNDO_REAPPLY)
            undo_one(entry.kind, undo_paths_ + entry.path_at, entry.path_length, &entry.record);
    }
    forget_undo();
}

// One more byte into an FNV-1a hash.
static uint64_t hash_byte(uint64_t hash, char byte) {
    return (hash ^ static_cast<uint8_t>(byte)) * 1099511628211ull;
}

// The hash of the first `end` bytes of path (FNV-1a).
static uint64_t path_hash(const char* path, size_t end) {
    uint64_t hash = 14695981039346656037ull;
    for (size_t i = 0; i < end; ++i) hash = hash_byte(hash, path[i]);
    return hash;
}

// The bit of the directory named by the first `end` bytes of path.
static size_t applied_bit(const char* path, size_t end) {
    return static_cast<size_t>(path_hash(path, end) % APPLIED_BITS);
}

void FileOutput::mark_applied(size_t end) {
    if (!applied_) return;
    size_t bit = applied_bit(path_.text, end);
    applied_[bit / 64] |= uint64_t{1} << (bit % 64);
}

// Whether the directory of the first `end` bytes of path_ may have had its record applied,
// while jobs could still fail (a false positive costs a wait, never a wrong tree).
bool FileOutput::was_applied(size_t end) const {
    if (!applied_ || !pool_running_ || pool_quiet(*pool_)) return false;
    size_t bit = applied_bit(path_.text, end);
    return (applied_[bit / 64] >> (bit % 64)) & 1;
}

// The two bits in made_ of the name whose path_hash is hash.
static void made_bits(uint64_t hash, size_t* first, size_t* second) {
    *first = static_cast<size_t>(hash % MADE_BITS);
    *second = static_cast<size_t>((hash >> 32) % MADE_BITS);
}

void FileOutput::mark_made(uint64_t hash) {
    if (!made_) return;
    size_t first, second;
    made_bits(hash, &first, &second);
    made_[first / 64] |= uint64_t{1} << (first % 64);
    made_[second / 64] |= uint64_t{1} << (second % 64);
}

// Whether the run may have made something at path_ (a false positive costs a file the
// walking thread creates itself).
bool FileOutput::maybe_made() const {
    if (!made_) return true;
    size_t first, second;
    made_bits(entry_hash_, &first, &second);
    return ((made_[first / 64] >> (first % 64)) & (made_[second / 64] >> (second % 64)) & 1) != 0;
}

bool FileOutput::reserve(PathBuffer& buffer, size_t length) {
    if (length < buffer.capacity) return true;
    size_t capacity = buffer.capacity ? buffer.capacity : 256;
    while (capacity <= length) capacity *= 2;
    char* grown = static_cast<char*>(reallocate(memory_, buffer.text, capacity));
    if (!grown) return false;
    buffer.text = grown;
    buffer.capacity = capacity;
    return true;
}

// Copies name into out, normalised. Returns a NameCheck, or -1 when out could not grow.
int FileOutput::normalise(const char* name, PathBuffer& out) {
    if (!reserve(out, std::strlen(name))) return -1;
    size_t fill = 0;
    for (const char* p = name; *p;) {
        while (*p == '/') ++p;
        const char* start = p;
        while (*p && *p != '/') ++p;
        size_t n = static_cast<size_t>(p - start);
        if (n == 0 || (n == 1 && start[0] == '.')) continue;
        if (n == 2 && start[0] == '.' && start[1] == '.') return NAME_UNSAFE;
        if (fill) out.text[fill++] = '/';
        std::memcpy(out.text + fill, start, n);
        fill += n;
    }
    out.text[fill] = '\0';
    out.length = fill;
    return fill ? NAME_USABLE : NAME_EMPTY;
}

// The deepest open directory at or above the first `end` bytes of path_ (the starting
// directory when none is).
int FileOutput::deepest_level(size_t end, size_t* level_end) const {
    for (unsigned i = level_count_; i-- > 0;) {
        if (levels_[i].end <= end) {
            *level_end = levels_[i].end;
            return levels_[i].fd;
        }
    }
    *level_end = 0;
    return root_fd_;
}

// Opens the directory named by the first `end` bytes of path_, from base_fd, which is the
// directory of its first base_end bytes. A path that leaves base_fd's directory (a link
// "up -> ../other" in it, say) may still stay beneath the starting directory: it is then
// resolved from there.
BeneathResult FileOutput::open_prefix(int base_fd, size_t base_end, size_t end, int* fd) {
    char saved = path_.text[end];
    path_.text[end] = '\0';
    const char* rest = path_.text + base_end + (base_end ? 1 : 0);
    BeneathResult result = open_beneath(resolver_, base_fd, rest, fd);
    if (result == BENEATH_ESCAPES && base_fd != root_fd_)
        result = open_beneath(resolver_, root_fd_, path_.text, fd);
    path_.text[end] = saved;
    return result;
}

// Keeps fd as the directory of the first `end` bytes of path_: among the levels while
// there is room, else as the entry's parent of its own.
int FileOutput::keep_directory(size_t end, int fd, bool fresh) {
    if (level_count_ < CACHED_LEVELS) {
        levels_[level_count_++] = Level{end, fd, fresh, -1, 0, false, PoolMark{}};
    } else {
        if (parent_fd_ >= 0) close(parent_fd_);
        parent_fd_ = fd;
    }
    return fd;
}

void FileOutput::close_levels(size_t keep_end) {
    while (level_count_ > 0 && levels_[level_count_ - 1].end > keep_end) {
        Level& level = levels_[--level_count_];
        // Writers may still create files in it: their lane closes it after them.
        if (level.fd >= 0 &&
            !(level.lane >= 0 && pool_running_ && hand_directory_on(level, nullptr)))
            close(level.fd);
    }
}

// Hands level's directory to the lane of the files created in it: its record (when given)
// and its close come after them. False, with nothing handed on, when a job has failed.
bool FileOutput::hand_directory_on(Level& level, const PendingDirectory* record) {
    if (!pool_reserve(*pool_, 0)) {
        pool_drain(*pool_); // nothing may be creating in it any more
        return false;
    }
    timespec times[2] = {{0, UTIME_NOW}, {0, 0}};
    PoolPiece piece{level.fd, 0, 0, false, true, 0, nullptr};
    piece.work = POOL_DIRECTORY;
    piece.lane = static_cast<unsigned>(level.lane);
    if (level.lanes_before) {
        piece.after_lanes = true;
        piece.made_in = level.made_in;
    }
    if (record) {
        piece.set_mode = record->set_mode;
        piece.mode = record->mode;
        if (record->set_time) {
            times[1] = record->mtime;
            piece.times = times;
        }
    }
    pool_publish(*pool_, piece);
    level.fd = -1;
    level.lane = -1;
    return true;
}

// Whether the entry's parent, the first parent_end bytes of path_, is a fresh directory:
// a fresh level, or the directory the last entry made (made_parent_end: where it was made,
// SIZE_MAX when the last entry made none here), one name below the deepest level. Asked
// with SIZE_MAX of any level's end, it is that level's own freshness.
bool FileOutput::parent_is_fresh(size_t parent_end, size_t made_parent_end) const {
    size_t base_end;
    deepest_level(parent_end, &base_end);
    if (base_end == parent_end) {
        for (unsigned i = level_count_; i-- > 0;)
            if (levels_[i].end == parent_end) return levels_[i].fresh;
        return false; // the starting directory
    }
    return made_parent_end == base_end;
}

// A slot of creating_ holds (1 + the job creating a name) << 16 and 16 bits of the name's
// hash, which tell most other names of the slot apart. A slot still in use is taken over
// only by a name of the same 16 bits, with a later job: a name in creation is always found.
static constexpr unsigned CREATING_TAG_BITS = 16;

static uint64_t creating_tag(uint64_t hash) {
    return hash >> (64 - CREATING_TAG_BITS);
}

// Whether slot's job is not done yet, and whether it holds the tag of the name hashed.
static bool slot_in_use(uint64_t slot, uint64_t finished) {
    return (slot >> CREATING_TAG_BITS) > finished;
}
static bool slot_tag_is(uint64_t slot, uint64_t hash) {
    return (slot & ((1u << CREATING_TAG_BITS) - 1)) == creating_tag(hash);
}

// Whether a writer may still have to create the name whose path_hash is hash (a false
// positive, two names of the same slot and tag, costs a wait).
bool FileOutput::in_creation(uint64_t hash) const {
    uint64_t slot = creating_[hash % CREATING_SLOTS];
    return slot_in_use(slot, pool_finished(*pool_)) && slot_tag_is(slot, hash);
}

bool FileOutput::name_in_creation() const {
    return in_creation(entry_hash_);
}

// Whether the entry's parent, the first parent_end bytes of path_, lies below the deepest
// level, which is fresh, by names no writer is still to create. What stands at those names
// then is what the walking thread made (no symbolic link among it: the run made none), or
// nothing, and open_parent makes what is missing: a fresh directory.
// The names on the way are hashed in one pass, each a prefix of the next.
bool FileOutput::parent_beneath_fresh(size_t parent_end) const {
    if (no_deferral_) return false;
    size_t base_end;
    deepest_level(parent_end, &base_end);
    if (base_end == parent_end || !parent_is_fresh(base_end, SIZE_MAX)) return false;
    uint64_t hash = path_hash(path_.text, base_end);
    for (size_t end = base_end; end < parent_end;) {
        hash = hash_byte(hash, path_.text[end++]);
        if ((end == parent_end || path_.text[end] == '/') && in_creation(hash)) return false;
    }
    return true;
}

// Opens (creating what is missing) the entry's parent, the first parent_end bytes of
// path_. When a directory cannot be made, the first one is reported with its name and
// *reported is set.
BeneathResult FileOutput::open_parent(size_t parent_end, bool fresh, bool* reported, int* fd) {
    size_t base_end;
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
        if (result == BENEATH_MISSING && at && was_applied(at) &&
            !writers_quiet_for_irreversible()) {
            *reported = true; // the failed write is what the run reports
            writers_stopped_ = true;
            return BENEATH_FAILED;
        }
        if (result == BENEATH_MISSING) {
            char saved = path_.text[end];
            path_.text[end] = '\0';
            made = mkdirat(current, path_.text + start, 0777) == 0;
            if (made) result = open_beneath(resolver_, current, path_.text + start, &opened);
            path_.text[end] = saved;
            if (made) {
                journal(UNDO_RMDIR, end);
                mark_made(path_hash(path_.text, end));
            }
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
        current = keep_directory(end, opened, made || (fresh && end == parent_end));
        at = end;
    }
    *fd = current;
    return BENEATH_OK;
}

// Applies the bits and time of pending directories that do not contain the next entry
// (those past `common`, deepest first), then closes the open directories past the next
// entry's parent.
void FileOutput::leave_directories(size_t common, size_t parent_end) {
    while (pending_count_ > 0 && pending_[pending_count_ - 1].end > common) {
        const PendingDirectory& directory = pending_[--pending_count_];
        apply_pending(directory);
        mark_applied(directory.end);
        journal(UNDO_REAPPLY, directory.end, &directory);
    }
    close_levels(common < parent_end ? common : parent_end);
}

void FileOutput::apply_record(int fd, const PendingDirectory& record) {
    if (record.set_mode) fchmod(fd, record.mode);
    if (record.set_time) {
        timespec times[2] = {{0, UTIME_NOW}, record.mtime};
        futimens(fd, times);
    }
}

void FileOutput::apply_pending(const PendingDirectory& directory) {
    size_t base_end;
    int base_fd = deepest_level(directory.end, &base_end);
    if (base_end == directory.end && pool_running_) {
        // Writers may still create files in it: the record comes after them, in their lane.
        for (unsigned i = level_count_; i-- > 0;) {
            Level& level = levels_[i];
            if (level.end != directory.end) continue;
            if (level.lane >= 0 && hand_directory_on(level, &directory)) return;
            break;
        }
    }
    int fd = base_fd;
    if (base_end != directory.end &&
        open_prefix(base_fd, base_end, directory.end, &fd) != BENEATH_OK)
        return;
    apply_record(fd, directory);
    if (fd != base_fd) close(fd);
}

// Room for one more element in a growing array of records (doubling, from 16); false when
// the heap refuses.
template <typename Record>
static bool make_room(Memory& memory, Record*& records, size_t count, size_t& capacity) {
    if (count < capacity) return true;
    size_t grown_capacity = capacity ? capacity * 2 : 16;
    auto* grown =
        static_cast<Record*>(reallocate(memory, records, grown_capacity * sizeof(Record)));
    if (!grown) return false;
    records = grown;
    capacity = grown_capacity;
    return true;
}

// Keeps the record of the directory named by the first `end` bytes of path_ to the end of
// the run. The record of the same directory just before it is replaced.
bool FileOutput::defer(size_t end, const PendingDirectory& record) {
    if (deferred_count_ > 0) {
        DeferredDirectory& last = deferred_[deferred_count_ - 1];
        if (std::strlen(last.path) == end && std::memcmp(last.path, path_.text, end) == 0) {
            last.record = record;
            return true;
        }
    }
    if (!make_room(memory_, deferred_, deferred_count_, deferred_capacity_)) return false;
    char* path = static_cast<char*>(allocate(memory_, end + 1));
    if (!path) return false;
    std::memcpy(path, path_.text, end);
    path[end] = '\0';
    deferred_[deferred_count_++] = DeferredDirectory{path, record};
    return true;
}

// Records the bits and time of the directory entry just made (or found), path_ whole;
// current_mode is what it has now. A record for the same directory is replaced.
bool FileOutput::remember_directory(const EntryFacts& facts, uint32_t current_mode) {
    PendingDirectory directory{};
    directory.end = path_.length;
    directory.mode = facts.mode & 0777 & ~umask_;
    directory.set_mode = facts.mode_valid && directory.mode != current_mode;
    directory.set_time = facts.mtime_valid;
    timespec times[2];
    entry_times(facts, times);
    directory.mtime = times[1];
    if (pending_count_ > 0 && pending_[pending_count_ - 1].end == directory.end) --pending_count_;
    if (!directory.set_mode && !directory.set_time) return true;
    if (defer_all_) return defer(directory.end, directory);
    if (!make_room(memory_, pending_, pending_count_, pending_capacity_)) return false;
    pending_[pending_count_++] = directory;
    return true;
}

OutputResult FileOutput::cannot_create() {
    report(reporter_, Message::CANT_CREATE, shown_);
    return OUTPUT_SKIPPED;
}

OutputResult FileOutput::make_directory(int parent_fd, const char* leaf, size_t parent_end,
                                        const EntryFacts& facts) {
    uint32_t current_mode = 0777 & ~umask_;
    bool made = mkdirat(parent_fd, leaf, 0777) == 0;
    bool fresh = made; // else what stood there may hold anything
    if (made) journal(UNDO_RMDIR, path_.length);
    if (!made && errno == EEXIST) {
        // Taking over what stands there cannot be undone: not while a file before can fail.
        if (!writers_quiet_for_irreversible()) return writers_failed();
        struct stat info;
        if (fstatat(parent_fd, leaf, &info, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(info.st_mode)) {
            made = true;
            current_mode = info.st_mode & 07777;
        } else {
            made = clear_name(parent_fd, leaf) && mkdirat(parent_fd, leaf, 0777) == 0;
            if (made) journal(UNDO_RMDIR, path_.length);
            fresh = made;
        }
    }
    if (!made) {
        report(reporter_, Message::NO_DIRECTORY, path_.text);
        return OUTPUT_SKIPPED;
    }
    if (!remember_directory(facts, current_mode)) report(reporter_, Message::NO_MEMORY);
    if (fresh) {
        made_end_ = path_.length;
        made_parent_end_ = parent_end;
    }
    return OUTPUT_OK;
}

OutputResult FileOutput::make_file(int parent_fd, const char* leaf, const EntryFacts& facts) {
    // The content goes to the writer threads, once enough files came and they are wanted.
    bool writers = pool_ && (pool_running_ ||
                             (!pool_refused_ && ++files_seen_ >= POOL_START_FILES &&
                              (!writers_wanted_ || (files_seen_ % POOL_ASK_EVERY == 0 &&
                                                    writers_wanted_(writers_wanted_context_))) &&
                              start_writers()));
    Level* level =
        writers && parent_fd_ < 0 && level_count_ > 0 && levels_[level_count_ - 1].fd == parent_fd
            ? &levels_[level_count_ - 1]
            : nullptr;
    size_t leaf_length = std::strlen(leaf);
    size_t shown_length = std::strlen(shown_);
    file_size_ = facts.size;
    file_end_ = 0;
    file_times_valid_ = facts.mtime_valid;
    entry_times(facts, file_times_);
    // In a directory the run has just made, nothing can stand at the name (local_): the
    // writer creates the file, and the files of one directory share a writer. Not when the
    // umask takes the owner's right to make them.
    uint64_t hash = entry_hash_;
    uint64_t slot = level ? creating_[hash % CREATING_SLOTS] : 0;
    if (level && level->fresh && local_ && !no_deferral_ && (umask_ & 0300) == 0 && !maybe_made() &&
        leaf_length <= NAME_MAX && leaf_length + shown_length + 2 <= POOL_NAME_ROOM &&
        (!slot_in_use(slot, pool_finished(*pool_)) || slot_tag_is(slot, hash))) {
        // A large directory's files go to several lanes by turns.
        if (level->lane < 0 ||
            (level->lane_files >= LANE_FILES &&
             pool_lane_waiting(*pool_, static_cast<unsigned>(level->lane)) >= LANE_BEHIND)) {
            next_lane_ = pool_quiet_lane(*pool_, next_lane_);
            level->lanes_before = level->lanes_before ||
                                  (level->lane >= 0 && level->lane != static_cast<int>(next_lane_));
            level->lane = static_cast<int>(next_lane_);
            level->lane_files = 0;
        }
        ++level->lane_files;
        file_lane_ = static_cast<unsigned>(level->lane);
        std::memcpy(create_names_, leaf, leaf_length + 1);
        std::memcpy(create_names_ + leaf_length + 1, shown_, shown_length + 1);
        create_names_length_ = static_cast<uint32_t>(leaf_length + shown_length + 2);
        create_dir_fd_ = parent_fd;
        create_level_ = level_count_ - 1;
        create_mode_ = creation_mode(facts);
        file_slot_ = next_file_slot_++ % POOL_JOBS;
        create_slot_ = hash % CREATING_SLOTS;
        create_tag_ = creating_tag(hash);
        create_pending_ = true;
        writer_creates_ = true;
        journal(UNDO_UNLINK, path_.length);
        to_writers_ = true;
        piece_ = nullptr;
        pieces_before_ = false;
        return OUTPUT_OK;
    }
    // A new file every time: an existing one may have other names (hard links) that
    // writing in place would change too.
    const int flags = POOL_CREATE_FLAGS;
    int fd = openat(parent_fd, leaf, flags, creation_mode(facts));
    if (fd < 0 && errno == EEXIST) {
        if (!writers_quiet_for_irreversible()) return writers_failed();
        if (clear_name(parent_fd, leaf)) fd = openat(parent_fd, leaf, flags, creation_mode(facts));
    }
    if (fd < 0) return cannot_create();
    journal(UNDO_UNLINK, path_.length);
    fd_ = fd;
    if (writers) {
        file_lane_ = level && level->lane >= 0 ? static_cast<unsigned>(level->lane)
                                               : next_lane_++ % pool_->writer_count;
        to_writers_ = true;
        piece_ = nullptr;
        pieces_before_ = false;
    }
    return OUTPUT_OK;
}

OutputResult FileOutput::make_symlink(int parent_fd, const char* leaf, const EntryFacts& facts) {
    const char* target = facts.link_target ? facts.link_target : "";
    // From now on a directory the run made may have a second name: files are created here.
    no_deferral_ = true;
    bool made = symlinkat(target, parent_fd, leaf) == 0;
    if (!made && errno == EEXIST) {
        if (!writers_quiet_for_irreversible()) return writers_failed();
        made = clear_name(parent_fd, leaf) && symlinkat(target, parent_fd, leaf) == 0;
    }
    if (!made) return cannot_create();
    journal(UNDO_UNLINK, path_.length);
    set_link_times(parent_fd, leaf, facts);
    return OUTPUT_OK;
}

OutputResult FileOutput::make_hard_link(int parent_fd, const char* leaf, size_t parent_end,
                                        const EntryFacts& facts) {
    // The target goes through the rules of names: leading "/" removed, ".." refused.
    int check = normalise(facts.link_target ? facts.link_target : "", link_);
    if (check < 0) {
        report(reporter_, Message::NO_MEMORY);
        return OUTPUT_SKIPPED;
    }
    if (check == NAME_UNSAFE) {
        report(reporter_, Message::UNSAFE_PATH, shown_);
        return OUTPUT_SKIPPED;
    }
    if (check == NAME_EMPTY) return cannot_create();
    char* slash = std::strrchr(link_.text, '/');
    size_t target_parent = slash ? static_cast<size_t>(slash - link_.text) : 0;
    const char* target_leaf = slash ? slash + 1 : link_.text;
    int target_fd = root_fd_;
    if (target_parent == parent_end && std::memcmp(link_.text, path_.text, parent_end) == 0) {
        target_fd = parent_fd; // the usual case: another name in the same directory
    } else if (target_parent > 0) {
        *slash = '\0';
        BeneathResult result = open_beneath(resolver_, root_fd_, link_.text, &target_fd);
        *slash = '/';
        if (result == BENEATH_ESCAPES) {
            report(reporter_, Message::UNSAFE_PATH, shown_);
            return OUTPUT_SKIPPED;
        }
        if (result != BENEATH_OK) return cannot_create();
    }
    // Without AT_SYMLINK_FOLLOW: a target that is a symbolic link gets a second name itself.
    bool made = linkat(target_fd, target_leaf, parent_fd, leaf, 0) == 0;
    bool taken = !made && errno == EEXIST;
    if (made) journal(UNDO_UNLINK, path_.length);
    if (taken && !writers_quiet_for_irreversible()) {
        if (target_fd != root_fd_ && target_fd != parent_fd) close(target_fd);
        return writers_failed();
    }
    if (taken) {
        struct stat existing, target;
        if (fstatat(parent_fd, leaf, &existing, AT_SYMLINK_NOFOLLOW) == 0 &&
            fstatat(target_fd, target_leaf, &target, AT_SYMLINK_NOFOLLOW) == 0 &&
            existing.st_dev == target.st_dev && existing.st_ino == target.st_ino)
            made = true; // already a name of that file
        else
            made = clear_name(parent_fd, leaf) &&
                   linkat(target_fd, target_leaf, parent_fd, leaf, 0) == 0;
        if (made) journal(UNDO_UNLINK, path_.length);
    }
    if (target_fd != root_fd_ && target_fd != parent_fd) close(target_fd);
    return made ? OUTPUT_OK : cannot_create();
}

OutputResult FileOutput::make_fifo(int parent_fd, const char* leaf, const EntryFacts& facts) {
    bool made = mkfifoat(parent_fd, leaf, creation_mode(facts)) == 0;
    if (!made && errno == EEXIST) {
        if (!writers_quiet_for_irreversible()) return writers_failed();
        made = clear_name(parent_fd, leaf) && mkfifoat(parent_fd, leaf, creation_mode(facts)) == 0;
    }
    if (!made) return cannot_create();
    journal(UNDO_UNLINK, path_.length);
    set_link_times(parent_fd, leaf, facts);
    return OUTPUT_OK;
}

OutputResult FileOutput::begin_entry(EntryFacts& facts) {
    // Files a writer could not create are reported before anything of this entry.
    if (pool_running_ && pool_creation_failed(*pool_)) pool_report_failed_creations(*pool_);
    size_t made_end = made_end_;
    size_t made_parent_end = made_parent_end_;
    made_end_ = made_parent_end_ = SIZE_MAX;
    local_ = false;
    // A file handed to a writer has failed: the run ends there.
    if (pool_running_ && (undone_ || pool_failed_job(*pool_) != UINT64_MAX))
        return writers_failed();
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
    if (!start_run()) return cannot_create();
    int normalised = normalise(usable, name_);
    if (normalised < 0) {
        report(reporter_, Message::NO_MEMORY);
        return OUTPUT_SKIPPED;
    }
    if (facts.incremental && !defer_all_) {
        // From now on every directory waits for the end of the run, these too.
        defer_all_ = true;
        for (size_t i = 0; i < pending_count_; ++i)
            if (!defer(pending_[i].end, pending_[i])) report(reporter_, Message::NO_MEMORY);
        pending_count_ = 0;
    }
    const char* last_slash = name_.length ? std::strrchr(name_.text, '/') : nullptr;
    size_t parent_end = last_slash ? static_cast<size_t>(last_slash - name_.text) : 0;
    size_t common = common_prefix(name_, path_);
    leave_directories(common, parent_end);
    PathBuffer swap = path_;
    path_ = name_;
    name_ = swap;
    entry_hash_ = pool_ ? path_hash(path_.text, path_.length) : 0;
    bool directory = facts.type == ENTRY_TYPE_DIRECTORY;
    if (path_.length == 0) return directory ? OUTPUT_OK : cannot_create(); // "." itself
    if (path_.length >= PATH_MAX) {
        if (!directory) return cannot_create();
        report(reporter_, Message::NO_DIRECTORY, shown_);
        return OUTPUT_SKIPPED;
    }
    // The parent is the directory the last entry made.
    bool made_here = made_end == parent_end && common >= made_end;
    if (!made_here) made_parent_end = SIZE_MAX;
    // Set when the entry may go ahead of the files writers create once its parent is made.
    bool parent_to_make = false;
    if (pool_running_) {
        // Only a directory or a file in a fresh directory, by a name no writer is still to
        // create, goes ahead of the files writers create; the rest waits for them. A parent
        // that is still to be made beneath a fresh directory (an archive without entries
        // for its directories) is known fresh only once made: the wait, if any, comes then.
        bool kind = facts.type != ENTRY_TYPE_SYMLINK && facts.type != ENTRY_TYPE_HARDLINK &&
                    facts.type != ENTRY_TYPE_FIFO;
        bool name_free = kind && !name_in_creation();
        local_ = name_free && parent_is_fresh(parent_end, made_parent_end);
        parent_to_make = name_free && !local_ && parent_beneath_fresh(parent_end);
        if (!local_ && !parent_to_make && deferred_until_ > pool_finished(*pool_))
            pool_wait_finished(*pool_, deferred_until_);
    }
    // A directory pending at this very name gets its bits now: the entry replaces it.
    if (!directory && pending_count_ > 0 && pending_[pending_count_ - 1].end == path_.length) {
        if (!writers_quiet_for_irreversible()) return writers_failed();
        apply_pending(pending_[--pending_count_]);
    }

    // Something made in a directory whose record is applied changes its time for good: not
    // while a file before could still fail (its removal could not give the time back).
    if (parent_end && was_applied(parent_end) && !writers_quiet_for_irreversible())
        return writers_failed();
    bool reported = false;
    int parent_fd = -1;
    BeneathResult parent =
        open_parent(parent_end, made_parent_end != SIZE_MAX, &reported, &parent_fd);
    if (writers_stopped_) {
        writers_stopped_ = false;
        return writers_failed();
    }
    if (parent_to_make && parent == BENEATH_OK) {
        local_ = parent_is_fresh(parent_end, SIZE_MAX);
        if (!local_ && deferred_until_ > pool_finished(*pool_))
            pool_wait_finished(*pool_, deferred_until_);
    }
    OutputResult result = OUTPUT_SKIPPED;
    const char* leaf = path_.text + parent_end + (parent_end ? 1 : 0);
    if (parent == BENEATH_ESCAPES) {
        report(reporter_, Message::UNSAFE_PATH, facts.name);
    } else if (parent != BENEATH_OK) {
        if (!reported) {
            report(reporter_, Message::NO_DIRECTORY, path_.text);
        }
        if (!directory) cannot_create();
    } else {
        switch (facts.type) {
        case ENTRY_TYPE_DIRECTORY:
            result = make_directory(parent_fd, leaf, parent_end, facts);
            break;
        case ENTRY_TYPE_SYMLINK:
            result = make_symlink(parent_fd, leaf, facts);
            break;
        case ENTRY_TYPE_HARDLINK:
            result = make_hard_link(parent_fd, leaf, parent_end, facts);
            break;
        case ENTRY_TYPE_FIFO:
            result = make_fifo(parent_fd, leaf, facts);
            break;
        default:
            result = make_file(parent_fd, leaf, facts);
            break;
        }
    }
    if (result == OUTPUT_OK) mark_made(entry_hash_);
    if (parent_fd_ >= 0) {
        close(parent_fd_);
        parent_fd_ = -1;
    }
    return result;
}

OutputResult FileOutput::write_data(uint64_t offset, const uint8_t* data, size_t length) {
    if (fd_ < 0 && !writer_creates_) return OUTPUT_OK; // a link's or FIFO's data: nothing to write
    if (to_writers_) {
        file_end_ = offset + length;
        auto at = reinterpret_cast<uintptr_t>(data);
        if (length > 0 && at >= reinterpret_cast<uintptr_t>(lent_begin_) &&
            at + length <= reinterpret_cast<uintptr_t>(lent_end_)) {
            // In the chunk lent: the piece is the bytes where they lie.
            if (lent_data_ && offset == piece_offset_ + lent_length_ &&
                data == lent_data_ + lent_length_ && lent_length_ + length <= POOL_PIECE) {
                lent_length_ += static_cast<uint32_t>(length);
                return OUTPUT_OK;
            }
            if ((piece_ || lent_data_) && !hand_on_piece(false)) return writers_failed();
            lent_data_ = data;
            lent_length_ = static_cast<uint32_t>(length);
            piece_offset_ = offset;
            return OUTPUT_OK;
        }
        if (lent_data_ && !hand_on_piece(false)) return writers_failed();
        while (length > 0) {
            if (!piece_ || offset != piece_offset_ + piece_fill_ || piece_fill_ == piece_room_) {
                if (piece_) hand_on_piece(false);
                uint64_t left = offset < file_size_ ? file_size_ - offset : length;
                if (!open_piece(offset, left < POOL_PIECE ? static_cast<uint32_t>(left)
                                                          : static_cast<uint32_t>(POOL_PIECE)))
                    return writers_failed();
            }
            size_t n = piece_room_ - piece_fill_;
            if (n > length) n = length;
            std::memcpy(piece_ + piece_fill_, data, n);
            piece_fill_ += static_cast<uint32_t>(n);
            data += n;
            offset += n;
            length -= n;
        }
        return OUTPUT_OK;
    }
    // A gap before offset is a hole of a sparse file: left unwritten.
    if (offset != file_end_ && lseek(fd_, static_cast<off_t>(offset), SEEK_SET) < 0) {
        report(reporter_, Message::WRITE_FAILED);
        return OUTPUT_FAILED;
    }
    file_end_ = offset + length;
    while (length > 0) {
        ssize_t written = write(fd_, data, length);
        if (written < 0 && errno == EINTR) continue;
        if (written <= 0) {
            report(reporter_, Message::WRITE_FAILED);
            return OUTPUT_FAILED;
        }
        data += written;
        length -= static_cast<size_t>(written);
    }
    return OUTPUT_OK;
}

OutputResult FileOutput::end_entry() {
    if (fd_ < 0 && !writer_creates_) return OUTPUT_OK;
    if (to_writers_) {
        if (!piece_ && !lent_data_ && !open_piece(file_end_, 0)) return writers_failed();
        return hand_on_piece(true) ? OUTPUT_OK : writers_failed();
    }
    // A hole at the end of a sparse file: the file is given its whole size.
    if (file_end_ < file_size_ && ftruncate(fd_, static_cast<off_t>(file_size_)) != 0) {
        close(fd_);
        fd_ = -1;
        report(reporter_, Message::WRITE_FAILED);
        return OUTPUT_FAILED;
    }
    // The time is set before the close, after the last write that would change it.
    if (file_times_valid_) futimens(fd_, file_times_);
    // A file system may report a failed write only at the close (NFS, quotas): the data is
    // lost as surely as at a failed write. EINTR leaves the descriptor closed on Linux.
    bool failed = close(fd_) != 0 && errno != EINTR;
    fd_ = -1;
    if (!failed) return OUTPUT_OK;
    report(reporter_, Message::WRITE_FAILED);
    return OUTPUT_FAILED;
}

// Opens the next piece of fd_'s content, room bytes for the file's bytes from offset on;
// false when a job has failed (the run is over).
bool FileOutput::open_piece(uint64_t offset, uint32_t room) {
    piece_ = pool_reserve(*pool_, room, create_pending_ ? create_names_length_ : 0);
    piece_offset_ = offset;
    piece_fill_ = 0;
    piece_room_ = room;
    return piece_ != nullptr;
}

// Hands the open piece on; the last also gives the file its size and times, and closes it.
// False when a job has failed (a lent piece finds no room then: the run is over).
bool FileOutput::hand_on_piece(bool last) {
    PoolPiece piece{fd_, piece_offset_, piece_fill_, pieces_before_, last, 0, nullptr};
    piece.lane = file_lane_;
    piece.file = file_slot_;
    if (create_pending_) {
        piece.create = true;
        piece.dir_fd = create_dir_fd_;
        piece.mode = create_mode_;
        piece.names = create_names_;
        piece.names_length = create_names_length_;
    }
    if (lent_data_) {
        piece.data = lent_data_;
        piece.length = lent_length_;
        if (lent_source_fd_ >= 0 && !pool_copy_refused(*pool_)) {
            piece.data = nullptr;
            piece.source_fd = lent_source_fd_;
            piece.source_offset = lent_source_at_ + static_cast<uint64_t>(lent_data_ - lent_begin_);
        }
        lent_data_ = nullptr;
        if (!pool_reserve(*pool_, 0, create_pending_ ? create_names_length_ : 0)) return false;
    }
    if (last) {
        piece.truncate_to = file_end_ < file_size_ ? file_size_ : 0;
        piece.times = file_times_valid_ ? file_times_ : nullptr;
    }
    pool_publish(*pool_, piece);
    if (piece.data) pool_mark_lane(*pool_, piece.lane, lent_mark_);
    if (create_pending_) {
        create_pending_ = false;
        pool_mark_lane(*pool_, piece.lane, levels_[create_level_].made_in);
        deferred_until_ = pool_published(*pool_);
        creating_[create_slot_] = deferred_until_ << CREATING_TAG_BITS | create_tag_;
    }
    pieces_before_ = true;
    piece_ = nullptr;
    if (last) {
        fd_ = -1;
        to_writers_ = false;
        writer_creates_ = false;
    }
    return true;
}

void FileOutput::lend_chunk(const uint8_t* chunk, size_t length, int source_fd,
                            uint64_t source_offset) {
    lent_begin_ = chunk;
    lent_end_ = chunk + length;
    lent_mark_ = PoolMark{};
    lent_source_fd_ = source_fd;
    lent_source_at_ = source_offset;
}

PoolMark FileOutput::end_lent_chunk() {
    // A file that goes on in the next chunk: its piece from this one is handed on now.
    if (lent_data_) hand_on_piece(false);
    lent_begin_ = lent_end_ = nullptr;
    lent_source_fd_ = -1;
    return lent_mark_;
}

bool FileOutput::lent_done(const PoolMark& mark) const {
    return !pool_running_ || pool_mark_done(*pool_, mark);
}

void FileOutput::wait_lent(const PoolMark* marks, uint64_t which, unsigned count) {
    if (pool_running_) pool_wait_marks(*pool_, marks, which, count);
}

void FileOutput::abandon_entry() {
    if (to_writers_) {
        // What came is kept, as it would be had it been written as it came; no times.
        if (piece_ || lent_data_ || open_piece(file_end_, 0)) {
            file_size_ = file_end_;
            file_times_valid_ = false;
            if (!hand_on_piece(true)) {
                pool_drain(*pool_);
                to_writers_ = false;
            }
        } else {
            pool_drain(*pool_); // a job failed: no piece of fd_ is being written any more
            to_writers_ = false;
        }
        // A file the writer was to create and was not handed on: its creation never came.
        writer_creates_ = create_pending_ = false;
    }
    if (fd_ >= 0) close(fd_);
    fd_ = -1;
}

void FileOutput::finish() {
    abandon_entry();
    if (pool_running_) {
        settle();
        pool_stop(*pool_);
        pool_running_ = false;
    }
    if (pool_) pool_unwire_reporter(*pool_);
    pool_ = nullptr;
    pool_refused_ = false;
    undone_ = false;
    files_seen_ = 0;
    release(memory_, undo_);
    release(memory_, undo_paths_);
    release(memory_, applied_);
    release(memory_, made_);
    release(memory_, creating_);
    undo_ = nullptr;
    undo_paths_ = nullptr;
    applied_ = nullptr;
    made_ = nullptr;
    creating_ = nullptr;
    deferred_until_ = 0;
    next_file_slot_ = 0;
    next_lane_ = 0;
    no_deferral_ = false;
    made_end_ = made_parent_end_ = SIZE_MAX;
    forget_undo();
    if (root_fd_ >= 0) {
        while (pending_count_ > 0) apply_pending(pending_[--pending_count_]);
        close_levels(0);
        while (deferred_count_ > 0) {
            DeferredDirectory& directory = deferred_[--deferred_count_];
            int fd;
            if (open_beneath(resolver_, root_fd_, directory.path, &fd) == BENEATH_OK) {
                apply_record(fd, directory.record);
                close(fd);
            }
            release(memory_, directory.path);
        }
        close(root_fd_);
        root_fd_ = -1;
    }
    for (size_t i = 0; i < deferred_count_; ++i) release(memory_, deferred_[i].path);
    deferred_count_ = 0;
    release(memory_, deferred_);
    deferred_ = nullptr;
    deferred_capacity_ = 0;
    defer_all_ = false;
    pending_count_ = 0;
    release(memory_, pending_);
    release(memory_, path_.text);
    release(memory_, name_.text);
    release(memory_, link_.text);
    pending_ = nullptr;
    pending_capacity_ = 0;
    path_ = name_ = link_ = PathBuffer{};
}
