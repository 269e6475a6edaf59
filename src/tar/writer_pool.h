// writer_pool.h: threads that write files' content for the file output. The file output
// resolves every path itself, in archive order, on the thread that walks the archive; for
// a regular file it hands the open descriptor and the content, in pieces of at most
// POOL_PIECE bytes (copied into the pool's arena, or lent where they lie until the pool has
// finished their jobs), to the pool, whose threads write them (pwrite at the piece's
// offset), and with the last piece set the size, the times and close the file. A file in a
// directory the run has just made may be created by its writer too (openat in the open
// directory, by a leaf name that nothing in the run can be waiting for), and a directory's
// bits and time may be set there after its files (see FileOutput). Each writer has a lane:
// the jobs of one file go to one lane and are done in the order they were handed on, and so
// do a directory's files, unless the directory is large and its lane behind: then the next
// lane takes the next ones, and the directory's record waits for every job before it. So
// the files of one directory are made by one thread while other threads make others'
// (threads creating in one directory queue on its lock).
//
// Jobs are numbered in the order they are handed on. A job that fails (a write, the
// close) ends the run at that file: jobs after it are not written, the file output
// removes what it made after handing that job on, and the run reports the failed write
// as a single-threaded run would have at that point (see FileOutput). A file that its
// writer cannot create is reported in order, as the walking thread would have, and the run
// goes on.
#pragma once

#include "common/memory.h"
#include "common/report.h"

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <ctime>
#include <fcntl.h>
#include <mutex>
#include <thread>

// Writer threads (and lanes) at most, whatever the CPUs.
constexpr unsigned POOL_MAX_WRITERS = 8;
// Jobs handed on and not yet finished at most (each may hold an open descriptor): the
// tables' size. A run asks for as many as pay (pool_start): each job in flight lets the
// walking thread run further ahead of a writer that is behind.
constexpr uint32_t POOL_JOBS = 1024;
// Bytes of content in flight at most, and the largest piece.
constexpr size_t POOL_ARENA_SIZE = 384 * 1024;
constexpr size_t POOL_PIECE = 64 * 1024;
// A sleeping writer is woken once this many jobs wait in its lane, when the walking thread
// hands a job to another lane after some to it, or when the walking thread must wait for
// the writers: one wake-up for several small files. The walking thread, waiting for
// room, is woken once half the jobs and half the arena are free again (or at the last
// job): one wake-up for many.
constexpr uint32_t POOL_WAKE = 16;

// Bytes of a leaf name a writer creates a file by, and of the name its report shows, at
// most (both with their terminating zero); and of the ring the names of the files writers
// are still to create sit in, for each job a run may have in flight.
constexpr size_t POOL_NAME_ROOM = 384;
constexpr size_t POOL_NAMES_PER_JOB = 128;

// Opens the file a writer creates: a new file every time, never through a link.
constexpr int POOL_CREATE_FLAGS = O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC;

// What a job does.
enum PoolWork : uint8_t {
    POOL_WRITE = 0,     // a piece of a file's content (the file created first, with create)
    POOL_DIRECTORY = 1, // a directory's bits and time (fd, mode, times), then its close if last
};

// Where each lane stood once some jobs were handed on: done when every lane has finished
// its entries up to there, whatever the other lanes' jobs before them. Bytes lent to the
// jobs up to a mark may be reused once it is done, while a slow lane still holds others.
struct PoolMark {
    uint64_t lane[POOL_MAX_WRITERS] = {};
};

// A piece of a file's content, as the file output hands it on; or a directory's record.
struct PoolPiece {
    int fd;                // open for writing; closed by the writer after the last piece;
                           // -1: the file of slot `file`, which the writer created
    uint64_t offset;       // where the piece's bytes go in the file
    uint32_t length;       // of the reserved bytes, the first length
    bool continues;        // an earlier piece of the same file is the job just before
    bool last;             // the file's last piece: then truncate_to, times, close
    uint64_t truncate_to;  // 0, or the size to give the file (a hole at its end)
    const timespec* times; // atime and mtime for futimens before the close, or null
    // The bytes where they lie, when the file output lends them (they stay there until the
    // lane's done count passes the job: pool_mark_done); null: the reserved bytes in the
    // arena.
    const uint8_t* data = nullptr;
    // Or, with data null and source_fd >= 0, the bytes lie in the regular file source_fd
    // (the archive) from source_offset on: the writer copies them from there
    // (copy_file_range; pread and pwrite where the file systems refuse that).
    int source_fd = -1;
    uint64_t source_offset = 0;
    unsigned lane = 0; // < the writers: the jobs of one file share one
    PoolWork work = POOL_WRITE;
    // With create, the job first creates the file: openat(dir_fd, leaf, POOL_CREATE_FLAGS,
    // mode) (dir_fd stays open until the lane's jobs in it are done); its descriptor is
    // slot `file`'s for the file's later pieces. names: names_length bytes, the leaf and
    // then the name a failure reports, each zero-terminated.
    bool create = false;
    int dir_fd = -1;
    uint32_t file = 0;     // a slot, < POOL_JOBS: reused only once every job of its file is done
    uint32_t mode = 0;     // the new file's permission bits; POOL_DIRECTORY: for fchmod
    bool set_mode = false; // POOL_DIRECTORY: fchmod to mode
    // POOL_DIRECTORY whose files were created in other lanes too (after_lanes): done only
    // once every lane has passed made_in, the lanes' counts after the last of those
    // creations; else after the lane's jobs before it, as any job.
    bool after_lanes = false;
    PoolMark made_in{};
    const char* names = nullptr;
    uint32_t names_length = 0;
};

// One piece to write (jobs are pieces with their place in the arena).
struct PoolJob {
    PoolPiece piece;
    timespec times[2];  // piece.times points here once queued (when it was not null)
    size_t data_at;     // the bytes: piece.length at arena + data_at
    uint64_t arena_end; // the arena's tail once this job's bytes were reserved
    // With piece.create: the leaf, then the shown name, at names + names_at.
    size_t names_at;
    uint64_t names_end; // the names' tail once this job's names were reserved
};

// The job numbers handed to one writer, in order.
struct PoolLane {
    // queued - taken <= job_slots: an entry is taken before the job it names is finished.
    std::atomic<uint64_t> queued{0}; // written by the walking thread alone
    std::atomic<uint64_t> taken{0};  // written by the lane's writer alone
    // done <= taken: the lane's first `done` entries are finished (moved on, with release
    // and under the pool's lock, once its writer has marked them done).
    std::atomic<uint64_t> done{0};
    std::atomic<bool> sleeping{false}; // the writer waits on work
    std::condition_variable work;
    uint64_t* jobs = nullptr; // job_slots numbers (the pool's tables): entry k at k % job_slots
};

// A file its writer could not create: reported in job order by pool_report_failed_creations.
struct PoolFailedCreation {
    uint64_t job;
    char shown[POOL_NAME_ROOM];
};

struct WriterPool {
    // Set by pool_start, fixed while the writers run (writer_count also read under lock).
    unsigned writer_count = 0; // 0: not running
    uint32_t job_slots = 0;    // a power of two <= POOL_JOBS: the size of the rings of jobs
    uint32_t job_limit = 0;    // jobs in flight at most, <= job_slots (the descriptor limit)
    size_t names_size = 0;     // job_slots * POOL_NAMES_PER_JOB
    uint8_t* arena = nullptr;  // POOL_ARENA_SIZE bytes from memory
    Memory* memory = nullptr;
    std::thread writers[POOL_MAX_WRITERS];

    // Taken from memory by pool_start with the arena, touched only as they are used (the
    // tables): job_slots jobs, job n in jobs[n % job_slots] while n is in flight; each lane's
    // numbers; the records of failed creations.
    PoolJob* jobs = nullptr;
    uint64_t* lane_jobs = nullptr;
    char* names = nullptr; // names_size bytes: a ring as the arena is (names_head, _tail)

    std::mutex lock; // guards what is not atomic below; the atomics are written under it too,
                     // but for the counts the walking thread or a lane's writer writes alone
    std::condition_variable done; // the walking thread waits for room or for the last job
    // published <= job_slots + finished. The walking thread fills jobs[published % job_slots],
    // puts its number in its lane and then moves the lane's queued (release), so that the
    // writer that sees the count sees the job; it reuses a slot or arena bytes only once
    // finished (release, after the job was read) has passed the job that held them.
    std::atomic<uint64_t> published{0}; // jobs handed on
    std::atomic<uint64_t> finished{0};  // jobs 0 .. finished - 1 are all done
    bool job_done[POOL_JOBS] = {};      // done, for jobs at or past finished
    PoolLane lanes[POOL_MAX_WRITERS];
    unsigned last_lane = 0; // the lane of the job handed on last (walking thread)
    // The descriptors of the files writers created, by slot (-1: not created); written by
    // the job that creates the file, read by its file's later jobs, all in one lane.
    int made[POOL_JOBS] = {};
    // The arena is a ring: bytes [arena_head, arena_tail) of the monotonic count are held
    // by jobs in flight (and the one being filled), a job's bytes contiguous.
    std::atomic<uint64_t> arena_head{0};
    std::atomic<uint64_t> arena_tail{0};
    std::atomic<uint64_t> names_head{0};
    std::atomic<uint64_t> names_tail{0};
    size_t names_reserved_at = 0; // where the open reservation's names go (walking thread only)
    size_t reserved_at = 0;       // where the open reservation's bytes start (walking thread only)
    // The first job that failed (UINT64_MAX: none). Set before finished passes it.
    std::atomic<uint64_t> failed_job{UINT64_MAX};
    bool stopping = false;
    // Threads waiting on done: the walking thread (for room, or for lent bytes), and the
    // decoding or reading thread before a line of its own (pool_drain), both at once too.
    unsigned done_waiters = 0;
    uint64_t walker_wants = 0; // the walking thread waits until finished reaches this
    // While the walking thread waits for lent bytes (pool_wait_marks): lane i's writer wakes
    // it once the lane's done count reaches lane_wants[i], the least count of the lane that
    // a mark waited for still lacks (UINT64_MAX: none).
    bool walker_wants_lanes = false;
    uint64_t lane_wants[POOL_MAX_WRITERS] = {};

    // The reporter's check before each line, chained while the pool is wired (see
    // pool_wire_reporter): a line waits until the jobs before it are done, and a failed
    // job turns it into the failed write's report.
    Reporter* reporter = nullptr;
    bool (*previous_before_line)(void* context) = nullptr;
    void* previous_context = nullptr;
    bool failure_reported = false;
    // Files writers could not create, not yet reported (any order; failed_count of them).
    PoolFailedCreation* failed_creations = nullptr; // job_slots of them
    unsigned failed_count = 0;
    std::atomic<bool> creation_failed{false}; // failed_count > 0
    // A copy from a source file was refused (EXDEV, EINVAL, ...): the file output lends
    // the bytes themselves from then on.
    std::atomic<bool> copy_refused{false};

    WriterPool() = default;
    WriterPool(const WriterPool&) = delete;
    WriterPool& operator=(const WriterPool&) = delete;
    ~WriterPool(); // pool_stop
};

// Starts `writers` threads (at most POOL_MAX_WRITERS) with an arena from memory, for `jobs`
// jobs in flight at most (a power of two <= POOL_JOBS, 512 or more; fewer when the
// descriptor limit is lower). False (nothing started, nothing reported) when the threads,
// the arena or enough descriptors are not to be had: the caller writes its files itself.
bool pool_start(WriterPool& pool, unsigned writers, uint32_t jobs, Memory& memory);

// Lets the writers finish every job handed on, joins them and releases the arena.
void pool_stop(WriterPool& pool);

// Puts the pool's check before the reporter's, so that every line of the run waits for
// the jobs handed on before it. pool_unwire_reporter puts the reporter back.
void pool_wire_reporter(WriterPool& pool, Reporter& reporter);
void pool_unwire_reporter(WriterPool& pool);

// Reserves length bytes (<= POOL_PIECE) for the next piece, waiting for room (0 bytes: room
// for a job whose bytes are lent), and names bytes (<= POOL_NAME_ROOM) for the names of the
// file it creates; nullptr when a job has failed (the run is over). One reservation is open
// at a time: it ends with pool_publish.
uint8_t* pool_reserve(WriterPool& pool, uint32_t length, uint32_t names = 0);
// Hands on the piece, its bytes the reserved bytes' first piece.length, or piece.data, to
// lane piece.lane.
void pool_publish(WriterPool& pool, const PoolPiece& piece);

// Jobs waiting in a lane, not yet taken by its writer.
inline uint64_t pool_lane_waiting(const WriterPool& pool, unsigned lane) {
    return pool.lanes[lane].queued.load(std::memory_order_relaxed) -
           pool.lanes[lane].taken.load(std::memory_order_relaxed);
}

// The lane with the fewest jobs waiting, the one after `after` first among equals.
unsigned pool_quiet_lane(const WriterPool& pool, unsigned after);

// Whether a writer found that the file systems refuse copies from the source file.
inline bool pool_copy_refused(const WriterPool& pool) {
    return pool.copy_refused.load(std::memory_order_relaxed);
}

// Whether a file a writer could not create waits to be reported (cheap: one atomic read).
inline bool pool_creation_failed(const WriterPool& pool) {
    return pool.creation_failed.load(std::memory_order_relaxed);
}
// Waits until every job handed on is done and reports the files writers could not create,
// in job order, as the walking thread would have: cannot_create and the name. Those after a
// failed job are not reported (the run ended there). False when a job failed.
bool pool_report_failed_creations(WriterPool& pool);

// Removes what stands at leaf, so that an entry can be created afresh: a file, link, FIFO
// or device node, or an empty directory.
bool clear_name(int dir_fd, const char* leaf);

// Jobs handed on so far: an operation of the walking thread done now comes after the jobs
// numbered below this and before the next.
inline uint64_t pool_published(const WriterPool& pool) {
    return pool.published.load(std::memory_order_relaxed);
}

// True when every job handed on is done and none failed: nothing done so far can still be
// undone by a failure (cheap: two atomic reads).
bool pool_quiet(const WriterPool& pool);

// Puts the jobs handed on to `lane` so far into mark.
inline void pool_mark_lane(const WriterPool& pool, unsigned lane, PoolMark& mark) {
    mark.lane[lane] = pool.lanes[lane].queued.load(std::memory_order_relaxed);
}
bool pool_mark_done(const WriterPool& pool, const PoolMark& mark);
// Waits until `count` of the marks with their bit in `which` (bit i: marks[i]) are done
// (count <= the bits in which).
void pool_wait_marks(WriterPool& pool, const PoolMark* marks, uint64_t which, unsigned count);

// Jobs 0 .. pool_finished - 1 are done: lent bytes of those jobs may be reused.
inline uint64_t pool_finished(const WriterPool& pool) {
    return pool.finished.load(std::memory_order_acquire);
}
// Waits until jobs 0 .. count - 1 are done (count <= pool_published).
void pool_wait_finished(WriterPool& pool, uint64_t count);

// Waits until every job handed on is done; false when one failed.
bool pool_drain(WriterPool& pool);

// The first failed job, once every job handed on is done (UINT64_MAX: none).
uint64_t pool_failed_job(const WriterPool& pool);
