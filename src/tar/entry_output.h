// entry_output.h: creating the directories, files, links and FIFOs that tar entries name,
// beneath the directory the run started in, with the permission bits and times the
// archive records. FileOutput is the EntrySink the driver gives the tar walker.
#pragma once

#include "common/entry_sink.h"
#include "common/memory.h"
#include "common/report.h"
#include "tar/path_resolver.h"
#include "tar/writer_pool.h"

#include <cstddef>
#include <cstdint>
#include <ctime>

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

// Files before the writer threads start: an archive of a few files is not worth
// their start.
constexpr unsigned POOL_START_FILES = 16;
// Files between two questions whether the writers are wanted (use_writers).
constexpr unsigned POOL_ASK_EVERY = 32;
// What the file output remembers of what it made while jobs handed on before could still
// fail: records and bytes of their paths at most (when full, it waits for the jobs).
constexpr unsigned UNDO_RECORDS = 1024;
constexpr size_t UNDO_PATH_BYTES = 64 * 1024;
// Bits of the filter of directories whose record was applied (32 KiB).
constexpr size_t APPLIED_BITS = 1 << 18;
// A directory's files go to one lane; once LANE_FILES of them went there and LANE_BEHIND
// jobs wait in it, the next go to the quietest lane (go-src .tar: 120 against 154 ms with
// one lane for each directory, and rotating every 8 or 16 files was no better).
constexpr uint32_t LANE_FILES = 32;
constexpr uint64_t LANE_BEHIND = 16;
// Bits of the filter of the names the run has made (64 KiB): a file writers create must be
// new.
constexpr size_t MADE_BITS = 1 << 19;
// Slots of the table of names that writers are still to create (64 KiB).
constexpr size_t CREATING_SLOTS = 8192;

// Directories opened by the cache at most: the leading directories of deeper entries are
// resolved from the deepest one each time.
constexpr unsigned CACHED_LEVELS = 64;

// Writes entries beneath the current directory. Every path is resolved beneath a
// descriptor of that directory (see path_resolver.h), relative to the open directories of
// the last entry's path where they lead the way. An entry replaces what stands at its
// name, never writing through it. Directories get their bits and time once extraction has
// left them, and at finish(). With writer threads, a file in a directory the run has just
// made, by a name the run has not made yet, is created by its writer; the directory's record
// and its close then come after it, in the writer's lane.
class FileOutput final : public EntrySink {
  public:
    // memory is the heap seam for the paths kept between entries (a seam of its own when
    // not given).
    explicit FileOutput(Reporter& reporter, Memory* memory = nullptr);
    FileOutput(const FileOutput&) = delete;
    FileOutput& operator=(const FileOutput&) = delete;
    ~FileOutput();

    OutputResult begin_entry(EntryFacts& facts) override;
    OutputResult write_data(uint64_t offset, const uint8_t* data, size_t length) override;
    OutputResult end_entry() override;
    void abandon_entry() override;
    void finish() override;

    // How paths are resolved beneath the starting directory (tests run both methods).
    void set_resolve_method(ResolveMethod method) { resolver_.method = method; }

    // Lets `writers` threads of pool write the files' content (see writer_pool.h), with
    // `jobs` jobs in flight at most (pool_start), once the archive has shown enough files,
    // and, when `wanted` is given, once it says so (it is asked now and then until then,
    // with context); 0: every file is written here. Wires the pool into the reporter at
    // once, so that a check put before the reporter's later (the pipeline's) comes first.
    // Called before the first entry.
    void use_writers(WriterPool* pool, unsigned writers, uint32_t jobs,
                     bool (*wanted)(void*) = nullptr, void* context = nullptr);

    // Lends the chunk the walker is about to take (length bytes at chunk, which stay where
    // they are until the writers are done with them): a file's content in it goes to the
    // writers as it lies, without a copy. end_lent_chunk, once the walker has taken it,
    // says until when it must stay: until lent_done() holds for the mark returned.
    // wait_lent waits until it holds for `count` of the marks with their bit in `which`.
    // With source_fd >= 0 the chunk's bytes lie in that regular file too, from
    // source_offset on: the writers copy a file's content from there (copy_file_range) and
    // the mark asks for nothing, unless the file system refuses such copies.
    void lend_chunk(const uint8_t* chunk, size_t length, int source_fd = -1,
                    uint64_t source_offset = 0);
    PoolMark end_lent_chunk();
    bool lent_done(const PoolMark& mark) const;
    void wait_lent(const PoolMark* marks, uint64_t which, unsigned count);

    // Waits for the writer threads. False when a write failed there: the failure is
    // reported (once) and what was made after that file is removed again, so that the
    // tree is the one a single-threaded run leaves at that write; the run ends with
    // status 2. True without writers.
    bool settle();

  private:
    // An open directory leading to the last entry: the first `end` bytes of path_.
    struct Level {
        size_t end;
        int fd;     // -1 once handed to a writer, which closes it
        bool fresh; // made by this run just before it was opened: whatever is in it the run
                    // put there, by these names (see begin_entry)
        int lane;   // >= 0: writers create files in it; their lane then closes it
        uint32_t lane_files; // files created in lane so far
        bool lanes_before;   // files were created in other lanes before
        PoolMark made_in;    // the lanes' counts once the files created in it were handed on
    };
    // A directory whose bits and time wait until extraction leaves it: the first `end`
    // bytes of path_.
    struct PendingDirectory {
        size_t end;
        uint32_t mode; // permission bits to set (the umask applied), when set_mode
        bool set_mode;
        bool set_time;
        timespec mtime;
    };

    // A directory of an incremental dump, by its whole path (heap).
    struct DeferredDirectory {
        char* path;
        PendingDirectory record;
    };

    // Something made since the jobs handed on before it: removed again (unlink, rmdir)
    // when one of those jobs fails; a directory's record applied: applied again after.
    enum UndoKind : uint8_t { UNDO_UNLINK, UNDO_RMDIR, UNDO_REAPPLY };
    struct UndoRecord {
        uint64_t after; // pool_published when it was done: undone when a job below fails
        size_t path_at; // its path, path_length bytes at undo_paths_ + path_at
        size_t path_length;
        UndoKind kind;
        PendingDirectory record; // UNDO_REAPPLY
    };

    bool start_run();
    bool start_writers();
    bool writers_quiet_for_irreversible();
    OutputResult writers_failed();
    void journal(UndoKind kind, size_t end, const PendingDirectory* record = nullptr);
    void undo_one(UndoKind kind, const char* path, size_t length, const PendingDirectory* record);
    void undo_after_failure();
    bool undo_room(size_t length);
    void forget_undone_records();
    // Nothing made so far can be undone any more: the journal starts afresh.
    void forget_undo() {
        undo_count_ = 0;
        undo_fill_ = 0;
    }
    void mark_applied(size_t end);
    bool was_applied(size_t end) const;
    void mark_made(uint64_t hash);
    bool maybe_made() const;
    bool open_piece(uint64_t offset, uint32_t room);
    bool hand_on_piece(bool last);
    bool defer(size_t end, const PendingDirectory& record);
    void apply_record(int fd, const PendingDirectory& record);
    int normalise(const char* name, PathBuffer& out);
    bool reserve(PathBuffer& buffer, size_t length);
    void leave_directories(size_t common, size_t parent_end);
    void apply_pending(const PendingDirectory& directory);
    int deepest_level(size_t end, size_t* level_end) const;
    BeneathResult open_prefix(int base_fd, size_t base_end, size_t end, int* fd);
    int keep_directory(size_t end, int fd, bool fresh);
    BeneathResult open_parent(size_t parent_end, bool fresh, bool* reported, int* fd);
    bool parent_is_fresh(size_t parent_end, size_t made_parent_end) const;
    bool parent_beneath_fresh(size_t parent_end) const;
    bool name_in_creation() const;
    bool in_creation(uint64_t hash) const;
    bool hand_directory_on(Level& level, const PendingDirectory* record);
    bool remember_directory(const EntryFacts& facts, uint32_t current_mode);
    OutputResult make_directory(int parent_fd, const char* leaf, size_t parent_end,
                                const EntryFacts& facts);
    OutputResult make_file(int parent_fd, const char* leaf, const EntryFacts& facts);
    OutputResult make_symlink(int parent_fd, const char* leaf, const EntryFacts& facts);
    OutputResult make_hard_link(int parent_fd, const char* leaf, size_t parent_end,
                                const EntryFacts& facts);
    OutputResult make_fifo(int parent_fd, const char* leaf, const EntryFacts& facts);
    OutputResult cannot_create();
    void close_levels(size_t keep_end);

    Reporter& reporter_;
    Memory own_memory_;
    Memory& memory_;
    Resolver resolver_;
    int root_fd_ = -1;       // the directory the run started in, once the first entry came
    uint32_t umask_ = 0;     // the process's umask, read with root_fd_
    const char* shown_ = ""; // the entry's name as reports show it (leading "/" removed)
    int fd_ = -1;            // the regular file being written, between begin and end_entry
    // fd_'s content goes to the writer threads, in pieces: the open one is piece_room_
    // bytes reserved in the pool (null when none is open), piece_fill_ of them filled, for
    // the file's bytes from piece_offset_ on. The writers close fd_ after its last piece.
    bool to_writers_ = false;
    bool pieces_before_ = false; // a piece of fd_ was handed on already
    uint8_t* piece_ = nullptr;
    uint32_t piece_fill_ = 0;
    uint32_t piece_room_ = 0;
    uint64_t piece_offset_ = 0;
    // Or the open piece is lent_length_ bytes at lent_data_ (not null), in the chunk lent,
    // [lent_begin_, lent_end_), for the file's bytes from piece_offset_ on.
    const uint8_t* lent_begin_ = nullptr;
    const uint8_t* lent_end_ = nullptr;
    const uint8_t* lent_data_ = nullptr;
    uint32_t lent_length_ = 0;
    PoolMark lent_mark_;      // the lanes once the last piece lent from the chunk was handed on
    int lent_source_fd_ = -1; // >= 0: the chunk lent lies in this file from lent_source_at_
    uint64_t lent_source_at_ = 0;
    // fd_'s pieces go to this lane. When the writer creates the file (writer_creates_, fd_ == -1),
    // its first piece does (create_pending_ until it is handed on): leaf and shown name in
    // create_names_, in create_dir_fd_ (a level's), with create_mode_; file slot file_slot_.
    unsigned file_lane_ = 0;
    unsigned create_level_ = 0; // with create_pending_: the level (in levels_) it is made in
    bool writer_creates_ = false;
    bool create_pending_ = false;
    int create_dir_fd_ = -1;
    uint32_t create_mode_ = 0;
    uint32_t file_slot_ = 0;
    size_t create_slot_ = 0; // its name's slot in creating_, and its tag there
    uint64_t create_tag_ = 0;
    char create_names_[POOL_NAME_ROOM]{};
    uint32_t create_names_length_ = 0;
    uint64_t file_size_ = 0;   // the size fd_ gets at end_entry (EntryFacts.size)
    uint64_t file_end_ = 0;    // the end of the last write to fd_
    timespec file_times_[2]{}; // atime and mtime for fd_, when file_times_valid_
    bool file_times_valid_ = false;

    // The last entry's path, normalised: its components joined by single "/", without "."
    // or empty components and without a leading or trailing "/". name_ is the next one
    // while it is compared with path_; then they swap.
    PathBuffer path_;
    PathBuffer name_;
    PathBuffer link_; // a hard link's target, normalised
    // Open directories leading to the last entry, ends ascending, each at a component
    // boundary of path_ and within the entry's parent; level_count_ <= CACHED_LEVELS.
    Level levels_[CACHED_LEVELS]{};
    unsigned level_count_ = 0;
    int parent_fd_ = -1; // the entry's parent when not among levels_, closed after the entry
    // Directories still pending, ends ascending: each is the last entry or one of its
    // ancestors (those not containing a new entry are applied as it comes).
    PendingDirectory* pending_ = nullptr;
    size_t pending_count_ = 0;
    size_t pending_capacity_ = 0;
    // Once an incremental dump's directory came: every directory's record, kept to the end
    // of the run (and applied from the last recorded back).
    bool defer_all_ = false;
    DeferredDirectory* deferred_ = nullptr;
    size_t deferred_count_ = 0;
    size_t deferred_capacity_ = 0;

    // The writer threads: wired by use_writers, started by start_writers.
    WriterPool* pool_ = nullptr;
    unsigned pool_writers_ = 0;
    uint32_t pool_jobs_ = 0;
    unsigned files_seen_ = 0; // files seen before the writers started
    bool (*writers_wanted_)(void*) = nullptr;
    void* writers_wanted_context_ = nullptr;
    bool pool_running_ = false;
    bool pool_refused_ = false; // the pool could not start: not tried again this run
    // Set once a failed job is known and what came after it removed: everything made
    // from then on is removed at once, and every entry is refused.
    bool undone_ = false;
    // What was made while jobs could still fail, in the order it was made (fixed buffers
    // taken when the writers start).
    UndoRecord* undo_ = nullptr;
    unsigned undo_count_ = 0;
    char* undo_paths_ = nullptr;
    size_t undo_fill_ = 0;
    // A filter of the directories whose record was applied while writers were wired: a
    // new entry in one of them waits until no file before can fail.
    uint64_t* applied_ = nullptr;
    bool writers_stopped_ = false; // open_parent met a failed job

    // Files created by writers, in directories the run has just made. While one may still be
    // waiting (deferred_until_ > pool_finished), the walking thread touches no name but in
    // a fresh directory, and none that writers are still to create (local_); anything else
    // first waits for them. A symbolic link could give such a directory a second name: once
    // the run made one, files are created here again.
    uint64_t deferred_until_ = 0;  // jobs before this hold every file creation handed on
    uint64_t* made_ = nullptr;     // a filter of the names made so far (mark_made)
    uint64_t* creating_ = nullptr; // by a path's slot: the job creating it (name_in_creation)
    uint32_t next_file_slot_ = 0;
    unsigned next_lane_ = 0;
    bool local_ = false;       // the entry's parent is fresh, its name not in creation
    uint64_t entry_hash_ = 0;  // path_hash of path_, with writers wired
    bool no_deferral_ = false; // a symbolic link was made
    // The last entry was a directory made by this run: its end, and its parent's.
    size_t made_end_ = SIZE_MAX;
    size_t made_parent_end_ = SIZE_MAX;
};
