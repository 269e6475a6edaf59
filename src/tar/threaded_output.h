// threaded_output.h: the file output with writer threads, a decorator over FileOutput that
// gives the single-threaded result by construction.
//
// - Every step on the namespace happens on the walking thread, in archive order, through
//   the FileOutput, exactly as without threads. A writer thread only fills a file that the
//   walking thread has made and handed on (pwrite of its pieces, ftruncate for a hole at its
//   end, its times, close): writing into an open file changes no directory, and a
//   directory's bits do not stop writes to an open descriptor, so nothing on the namespace
//   ever waits for a writer.
// - Files retire in archive order (parallel/lanes.h). While one handed on is not yet
//   retired, the output keeps what it needs to take the archive up again from that file's
//   headers: a checkpoint (where its headers begin, the FileOutput's state there), a
//   journal of every step on the namespace made since (by the directory's descriptor and
//   the leaf name, never by a path that a link could alias, with the directories' bits and
//   times as they were), the diagnostics reported since (printed only once no checkpoint
//   stands before them), and the stream itself (the walker loop retains it from
//   retain_offset()).
// - When anything fails while a checkpoint is held (a writer's write or close, a write of
//   the walking thread's own, a step that cannot be undone refused, a creation short of
//   room), the output squashes what came after the oldest checkpoint: the writers finish
//   (jobs after the first failed one only close their files), the journal is undone
//   latest first, the diagnostics after it are dropped, and the FileOutput is put back.
//   The walker then takes the archive up again from that checkpoint with this output
//   passing everything to the FileOutput on one thread, to the end: the run ends where and
//   as a single-threaded run ends, also on a full file system.
// - A step that cannot be undone (removing what stands at a name) first lets every file
//   handed on before it retire.
#pragma once

#include "common/entry_sink.h"
#include "common/memory.h"
#include "common/report.h"
#include "parallel/lanes.h"
#include "parallel/stream_window.h"
#include "tar/entry_output.h"
#include "tar/namespace_log.h"

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <ctime>

// One piece of a file's content for a writer, or (last) its end.
struct WriteJob {
    int fd;
    uint32_t slot;       // the window slot leased for the bytes (NO_SLOT: none)
    const uint8_t* data; // length bytes for the file from offset on
    uint32_t length;
    uint64_t offset;
    // Or, with source_fd >= 0, the bytes lie in that regular file (the archive) from
    // source_offset on, and are copied from there (copy_file_range).
    int source_fd;
    uint64_t source_offset;
    bool last; // then: the file's size (truncate_to, when not 0), times, close
    bool set_times;
    uint64_t truncate_to;
    timespec times[2];
};

// Files in flight at most (each holds a descriptor; fewer when the descriptor limit is
// lower), and journal entries, leaf bytes, kept directory descriptors and diagnostic bytes
// at most: when one is full the walking thread waits for the oldest file to retire.
constexpr uint32_t OUTPUT_CHECKPOINTS = 512;
constexpr uint32_t OUTPUT_JOURNAL_ENTRIES = 8192;
constexpr size_t OUTPUT_JOURNAL_BYTES = 128 * 1024;
constexpr uint32_t OUTPUT_HANDLES = 256;
constexpr size_t OUTPUT_DIAGNOSTIC_BYTES = 32 * 1024;
// Jobs a lane holds, and jobs waiting before a sleeping writer is woken.
constexpr uint32_t OUTPUT_LANE_JOBS = 256;
constexpr uint32_t OUTPUT_WAKE_JOBS = 32;

class ThreadedOutput final : public EntrySink, private NamespaceLog, private DiagnosticSink {
  public:
    // inner: the reference output, which this one drives; reporter: the walking thread's
    // (its sink is this output while writers may be used).
    ThreadedOutput(FileOutput& inner, Reporter& reporter, Memory& memory);
    ThreadedOutput(const ThreadedOutput&) = delete;
    ThreadedOutput& operator=(const ThreadedOutput&) = delete;
    ~ThreadedOutput();

    // Up to `writers` writer threads (started at the first file handed on), for the files
    // whose content lies in chunks of window: once the archive has shown a few files, every
    // file with content goes to a writer, if it fits in a quarter of the window (0 writers:
    // every file is written here).
    void use_writers(StreamWindow* window, unsigned writers);
    // The stream is the regular file source_fd from source_base on (a plain archive): the
    // writers copy files' content from there, files of any size go to writers, and the
    // walk takes the archive up again by reading it there (nothing needs to stay in the
    // window).
    void use_source(int source_fd, uint64_t source_base) {
        source_fd_ = source_fd;
        source_base_ = source_base;
    }
    bool rereadable() const { return source_fd_ >= 0; }

    void entry_headers(const ResumePoint& point) override;
    OutputResult begin_entry(EntryFacts& facts) override;
    OutputResult write_data(uint64_t offset, const uint8_t* data, size_t length) override;
    OutputResult end_entry() override;
    void abandon_entry() override;
    void finish() override;

    // ---- the walker loop ----
    // The chunk the walker is about to take (its bytes lie in window slot `slot`, and at
    // stream offset `offset`).
    void set_chunk(uint32_t slot, const uint8_t* data, size_t length, uint64_t offset);
    // The archive's bytes from this offset on must stay in the window (UINT64_MAX: none).
    uint64_t retain_offset() const;
    // The window is full and nothing is left to take: lets the oldest file retire. False
    // when something failed (squash).
    bool make_room();
    // The walker is about to wait for the window: writers with jobs waiting are woken.
    void wake_writers() {
        if (lanes_.running()) lanes_.wake_all();
    }
    // Waits until every file handed on is written; false when something failed (squash).
    bool settle();
    // After a failure (a result OUTPUT_FAILED, or settle false): true when the archive is
    // to be taken up again from *point, on one thread (everything after it undone); false
    // when the failure is the run's end, as without threads.
    bool squash(ResumePoint* point);
    // Whether files go to writers (false from the squash on).
    bool threaded() const { return writers_ > 0 && !single_; }

  private:
    struct Checkpoint {
        ResumePoint point;
        OutputMark mark;         // the FileOutput's state before the file's entry
        uint64_t journal_at;     // journal entries from here on came after it
        uint64_t diagnostics_at; // diagnostics from here on came after it
        uint64_t last_job;       // the file's last job, once handed on (NO_JOB before)
        // Once the file is made: the FileOutput's state, and the journal and diagnostics
        // after which everything came after it (a failure that ends the run at the file
        // takes back only those).
        OutputMark made_mark;
        uint64_t made_journal;
        uint64_t made_diagnostics;
    };
    enum JournalKind : uint8_t { JOURNAL_REMOVE, JOURNAL_RMDIR, JOURNAL_RESTORE };
    struct JournalEntry {
        JournalKind kind;
        uint32_t handle;
        uint64_t leaf_at; // JOURNAL_REMOVE, JOURNAL_RMDIR: the leaf in leaves_, zero-terminated
        uint32_t mode;    // JOURNAL_RESTORE: the directory's bits and times as they were
        timespec times[2];
    };
    // A directory the FileOutput names by its descriptor. While journal entries name it,
    // the journal keeps the descriptor: when the FileOutput would close it, the journal
    // takes it over.
    struct Handle {
        int fd;          // the descriptor
        bool adopted;    // the FileOutput has let go of it: the journal closes it
        uint32_t refs;   // journal entries naming it
        bool dirty;      // its time is the run's (it was made, or something made in it)
        bool mode_known; // its bits are `mode` (made by the run)
        uint32_t mode;
        uint64_t snapshot_epoch; // the checkpoint its state was last kept for
        bool used;
    };

    // NamespaceLog
    void opened(int dir_fd, bool fresh) override;
    bool closing(int dir_fd) override;
    void changing(int dir_fd) override;
    void fixing(int dir_fd) override;
    void made(int dir_fd, const char* leaf, bool directory) override;
    void fixed(int dir_fd) override;
    bool irreversible() override;
    void out_of_room() override;
    // DiagnosticSink
    void take(Message message, const char* name, const char* detail) override;

    static bool run_job(void* context, WriteJob& job, uint64_t number, bool cancelled);
    void release_tables();
    bool start_writers();
    static uint32_t reserve_descriptors();
    unsigned choose_lane();
    OutputResult inner_failed(OutputResult result);
    const Checkpoint* checkpoint_of_job(uint64_t job) const;
    bool hand_on(const EntryFacts& facts);
    bool new_checkpoint();
    void drop_newest_checkpoint();
    void retire();
    void retire_oldest();
    void wait_all();
    bool make_room_for_checkpoint();
    void publish_piece(bool last);
    bool failed_now() const;
    uint32_t handle_of(int dir_fd);
    void unref(uint32_t handle);
    bool journaling() const { return checkpoint_count_ > 0; }
    bool journal(JournalKind kind, uint32_t handle, const char* leaf);
    void snapshot(uint32_t handle);
    void forget_journal_before(uint64_t at);
    void undo_journal(uint64_t back_to);
    void print_held(uint64_t limit);
    uint64_t printable_limit() const;
    void drop_held_from(uint64_t at);

    FileOutput& inner_;
    Reporter& reporter_;
    Memory& memory_;
    StreamWindow* window_ = nullptr;
    Lanes<WriteJob> lanes_;
    unsigned writers_ = 0;
    unsigned files_seen_ = 0; // files with content, before the writers may start
    bool single_ = false;     // squashed, or the writers cannot start: one thread from now
    bool writers_started_ = false;
    bool wired_ = false; // the FileOutput's log and the reporter's sink are this

    // The chunk being walked.
    uint32_t chunk_slot_ = NO_SLOT;
    const uint8_t* chunk_begin_ = nullptr;
    const uint8_t* chunk_end_ = nullptr;
    uint64_t chunk_offset_ = 0;
    int source_fd_ = -1; // use_source
    uint64_t source_base_ = 0;

    // The entry whose headers began last: its checkpoint, should its file go to a writer.
    ResumePoint candidate_{};
    uint64_t candidate_diagnostics_ = 0;
    bool candidate_live_ = false; // from entry_headers until begin_entry decides

    // The file being handed on: its descriptor, lane and the piece not yet published.
    bool handing_ = false;
    TakenFile file_{};
    unsigned file_lane_ = 0;
    uint64_t file_end_ = 0; // the end of the last piece
    bool piece_open_ = false;
    WriteJob piece_{};
    // The file being handed on is the oldest and its checkpoint was given up for room:
    // its end waits until it is written.
    bool unanchored_ = false;

    // Checkpoints of files not yet retired, oldest first: a ring.
    Checkpoint* checkpoints_ = nullptr; // OUTPUT_CHECKPOINTS
    uint32_t checkpoint_head_ = 0;
    uint32_t checkpoint_limit_ = 0; // in flight at most: what the descriptor limit allows
    uint32_t checkpoint_count_ = 0;
    uint64_t epoch_ = 0; // checkpoints made so far

    // The journal: entries [journal_begin_, journal_end_) of a ring, leaves in a byte ring.
    JournalEntry* journal_ = nullptr; // OUTPUT_JOURNAL_ENTRIES
    uint64_t journal_begin_ = 0;
    uint64_t journal_end_ = 0;
    char* leaves_ = nullptr; // OUTPUT_JOURNAL_BYTES
    uint64_t leaves_begin_ = 0;
    uint64_t leaves_end_ = 0;
    Handle* handles_ = nullptr;  // OUTPUT_HANDLES
    uint32_t last_handle_ = 0;   // the one found last (most changes are in one directory)
    bool replay_needed_ = false; // a creation failed for room while a checkpoint was held
    // The first of the writers' jobs (by number) that failed for lack of room (ENOSPC,
    // EDQUOT); and the walking thread's own failed write: none, for room, or another.
    std::atomic<uint64_t> room_failed_job_{NO_JOB};
    enum WalkerFailure : uint8_t { WALKER_OK, WALKER_NO_ROOM, WALKER_FAILED };
    WalkerFailure walker_failure_ = WALKER_OK;

    // Diagnostics taken and not yet printed, numbered from 0 as they were taken:
    // [held_begin_, diagnostics_) in a byte ring of records.
    uint8_t* held_ = nullptr; // OUTPUT_DIAGNOSTIC_BYTES
    uint64_t held_bytes_begin_ = 0;
    uint64_t held_bytes_end_ = 0;
    uint64_t held_begin_ = 0;
    uint64_t diagnostics_ = 0;
};
