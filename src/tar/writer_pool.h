// writer_pool.h: threads that write files' content for the file output. The file output
// creates every entry itself, in archive order, on the thread that walks the archive; for
// a regular file it then hands the open descriptor and the content, in pieces of at most
// POOL_PIECE bytes (copied into the pool's arena, or lent where they lie until the pool has
// finished their jobs), to the pool, whose threads write them (pwrite at the piece's
// offset), and with the last piece set the size, the times and close the file. Everything
// that names a path stays with the walking thread, so the confinement and the order of
// the tree are the single-threaded ones; only pwrite(2), ftruncate(2), futimens(2) and
// close(2) move. The pieces of one file are written one after another, in order: a piece
// taken while the one before is still being written goes to that piece's writer.
//
// Jobs are numbered in the order they are handed on. A job that fails (a write, the
// close) ends the run at that file: jobs after it are not written, the file output
// removes what it made after handing that job on, and the run reports the failed write
// as a single-threaded run would have at that point (see FileOutput).
#pragma once

#include "common/memory.h"
#include "common/report.h"

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <ctime>
#include <mutex>
#include <thread>

// Writer threads at most, whatever the CPUs.
constexpr unsigned POOL_MAX_WRITERS = 8;
// Jobs handed on and not yet finished at most (each holds an open descriptor).
constexpr uint32_t POOL_JOBS = 256;
// Bytes of content in flight at most, and the largest piece.
constexpr size_t POOL_ARENA_SIZE = 384 * 1024;
constexpr size_t POOL_PIECE = 64 * 1024;
// Sleeping writers are woken once this many jobs wait, or when the walking thread must
// wait for them: one wake-up for several small files. The walking thread, waiting for
// room, is woken once half the jobs and half the arena are free again (or at the last
// job): one wake-up for many.
constexpr uint32_t POOL_WAKE = 16;

// A piece of a file's content, as the file output hands it on.
struct PoolPiece {
    int fd;                // open for writing; closed by the writer after the last piece
    uint64_t offset;       // where the piece's bytes go in the file
    uint32_t length;       // of the reserved bytes, the first length
    bool continues;        // an earlier piece of the same file is the job just before
    bool last;             // the file's last piece: then truncate_to, times, close
    uint64_t truncate_to;  // 0, or the size to give the file (a hole at its end)
    const timespec* times; // atime and mtime for futimens before the close, or null
    // The bytes where they lie, when the file output lends them (they stay there until
    // pool_finished passes the job); null: the reserved bytes in the arena.
    const uint8_t* data = nullptr;
};

// One piece to write (jobs are pieces with their place in the arena).
struct PoolJob {
    PoolPiece piece;
    timespec times[2];  // piece.times points here once queued (when it was not null)
    size_t data_at;     // the bytes: piece.length at arena + data_at
    uint64_t arena_end; // the arena's tail once this job's bytes were reserved
};

struct WriterPool {
    // Set by pool_start, fixed while the writers run (writer_count also read under lock).
    unsigned writer_count = 0; // 0: not running
    uint32_t job_limit = 0;    // jobs in flight at most, <= POOL_JOBS (the descriptor limit)
    uint8_t* arena = nullptr;  // POOL_ARENA_SIZE bytes from memory
    Memory* memory = nullptr;
    std::thread writers[POOL_MAX_WRITERS];

    PoolJob jobs[POOL_JOBS]; // job n in jobs[n % POOL_JOBS] while n is in flight

    std::mutex lock; // guards what is not atomic below; the atomics are written under it too,
                     // but for published and arena_tail, which the walking thread writes alone
    std::condition_variable work; // writers wait for a job or for stopping
    std::condition_variable done; // the walking thread waits for room or for the last job
    // published <= POOL_JOBS + finished; taken <= published; finished <= taken. The walking
    // thread fills jobs[published % POOL_JOBS] and then moves published (release), so that a
    // writer that sees the count sees the job; it reuses a slot or arena bytes only once
    // finished (release, after the job was read) has passed the job that held them.
    std::atomic<uint64_t> published{0}; // jobs handed on
    std::atomic<uint64_t> taken{0};     // jobs a writer has started (or will: see handed)
    std::atomic<uint64_t> finished{0};  // jobs 0 .. finished - 1 are all done
    bool job_done[POOL_JOBS] = {};      // done, for jobs at or past finished
    // A piece taken while the piece before it (of the same file) is still with another
    // writer: that writer writes it after its own, in order, and nobody waits.
    bool handed[POOL_JOBS] = {};
    // The arena is a ring: bytes [arena_head, arena_tail) of the monotonic count are held
    // by jobs in flight (and the one being filled), a job's bytes contiguous.
    std::atomic<uint64_t> arena_head{0};
    std::atomic<uint64_t> arena_tail{0};
    size_t reserved_at = 0; // where the open reservation's bytes start (walking thread only)
    // The first job that failed (UINT64_MAX: none). Set before finished passes it.
    std::atomic<uint64_t> failed_job{UINT64_MAX};
    bool stopping = false;
    std::atomic<unsigned> sleeping_writers{0}; // waiting on work
    // Threads waiting on done: the walking thread (for room, or for lent bytes), and the
    // decoding or reading thread before a line of its own (pool_drain), both at once too.
    unsigned done_waiters = 0;
    uint64_t walker_wants = 0; // the walking thread waits until finished reaches this

    // The reporter's check before each line, chained while the pool is wired (see
    // pool_wire_reporter): a line waits until the jobs before it are done, and a failed
    // job turns it into the failed write's report.
    Reporter* reporter = nullptr;
    bool (*previous_before_line)(void* context) = nullptr;
    void* previous_context = nullptr;
    bool failure_reported = false;

    WriterPool() = default;
    WriterPool(const WriterPool&) = delete;
    WriterPool& operator=(const WriterPool&) = delete;
    ~WriterPool(); // pool_stop
};

// The report of a failed write, the same from a writer as from the walking thread.
extern const char POOL_WRITE_FAILED[];

// Starts `writers` threads (at most POOL_MAX_WRITERS) with an arena from memory. False
// (nothing started, nothing reported) when the threads, the arena or enough descriptors
// are not to be had: the caller writes its files itself.
bool pool_start(WriterPool& pool, unsigned writers, Memory& memory);

// Lets the writers finish every job handed on, joins them and releases the arena.
void pool_stop(WriterPool& pool);

// Puts the pool's check before the reporter's, so that every line of the run waits for
// the jobs handed on before it. pool_unwire_reporter puts the reporter back.
void pool_wire_reporter(WriterPool& pool, Reporter& reporter);
void pool_unwire_reporter(WriterPool& pool);

// Reserves length bytes (<= POOL_PIECE) for the next piece, waiting for room (0 bytes: room
// for a job whose bytes are lent); nullptr when a job has failed (the run is over). One
// reservation is open at a time: it ends with pool_publish.
uint8_t* pool_reserve(WriterPool& pool, uint32_t length);
// Hands on the piece, its bytes the reserved bytes' first piece.length, or piece.data.
void pool_publish(WriterPool& pool, const PoolPiece& piece);

// Jobs handed on so far: an operation of the walking thread done now comes after the jobs
// numbered below this and before the next.
inline uint64_t pool_published(const WriterPool& pool) {
    return pool.published.load(std::memory_order_relaxed);
}

// True when every job handed on is done and none failed: nothing done so far can still be
// undone by a failure (cheap: two atomic reads).
bool pool_quiet(const WriterPool& pool);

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
