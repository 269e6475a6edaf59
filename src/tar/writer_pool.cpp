// writer_pool.cpp: the writer threads, the ring of jobs and the arena their content sits in.
#include "tar/writer_pool.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <system_error>
#include <unistd.h>

const char POOL_WRITE_FAILED[] = "vorlix: error - can't write file, disk full?";

// Descriptors kept free for the walking thread beside the jobs' open files: the input, the
// open directories of the path, a file being written, standard streams and some to spare.
static constexpr rlim_t SPARE_DESCRIPTORS = 128;

// Looks at the queue a writer takes before it sleeps (a pause each: about 50 us in all).
static constexpr unsigned POOL_LOOKS = 2000;

static void pause_briefly() {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#endif
}

// Jobs a writer takes at once at most: one lock for several small files.
static constexpr uint32_t POOL_BATCH = 8;

// The bytes of a run of pieces of one file that follow one another in it (one pwritev),
// and after the file's last piece the size, the times and the close, as the walking
// thread would do them; false on any failure (a failed piece leaves the file open for
// its last piece, which then only closes it: no archive time).
static bool write_run(const WriterPool& p, const PoolJob* jobs, uint32_t count) {
    iovec parts[POOL_BATCH];
    for (uint32_t i = 0; i < count; ++i) {
        const PoolPiece& piece = jobs[i].piece;
        const uint8_t* data = piece.data ? piece.data : p.arena + jobs[i].data_at;
        parts[i].iov_base = const_cast<uint8_t*>(data);
        parts[i].iov_len = piece.length;
    }
    const PoolPiece& end = jobs[count - 1].piece;
    iovec* part = parts;
    int left = static_cast<int>(count);
    off_t offset = static_cast<off_t>(jobs[0].piece.offset);
    while (left > 0) {
        if (part->iov_len == 0) {
            ++part;
            --left;
            continue;
        }
        ssize_t written = pwritev(end.fd, part, left, offset);
        if (written < 0 && errno == EINTR) continue;
        if (written <= 0) {
            if (end.last) close(end.fd);
            return false;
        }
        offset += written;
        for (auto n = static_cast<size_t>(written); n > 0;) {
            size_t step = n < part->iov_len ? n : part->iov_len;
            part->iov_base = static_cast<uint8_t*>(part->iov_base) + step;
            part->iov_len -= step;
            n -= step;
            if (part->iov_len == 0) {
                ++part;
                --left;
            }
        }
    }
    if (!end.last) return true;
    if (end.truncate_to && ftruncate(end.fd, static_cast<off_t>(end.truncate_to)) != 0) {
        close(end.fd);
        return false;
    }
    if (end.times) futimens(end.fd, end.times);
    // EINTR leaves the descriptor closed on Linux; any other error lost the data.
    return close(end.fd) == 0 || errno == EINTR;
}

// Whether job n is done (p.lock held).
static bool job_finished(const WriterPool& p, uint64_t n) {
    return n < p.finished.load(std::memory_order_relaxed) || p.job_done[n % POOL_JOBS];
}

// Marks jobs [first, first + count) done (p.lock held), the first of them that failed in
// failed_at (count: none), moves finished past the jobs done in a row and wakes the
// walking thread if it waits for what is free now.
static void finish_jobs(WriterPool& p, uint64_t first, uint32_t count, uint32_t failed_at) {
    if (failed_at < count && first + failed_at < p.failed_job.load(std::memory_order_relaxed))
        p.failed_job.store(first + failed_at, std::memory_order_relaxed);
    for (uint32_t i = 0; i < count; ++i) p.job_done[(first + i) % POOL_JOBS] = true;
    uint64_t finished = p.finished.load(std::memory_order_relaxed);
    uint64_t taken = p.taken.load(std::memory_order_relaxed);
    uint64_t start = finished;
    while (finished < taken && p.job_done[finished % POOL_JOBS]) {
        p.job_done[finished % POOL_JOBS] = false;
        ++finished;
    }
    if (finished == start) return;
    p.arena_head.store(p.jobs[(finished - 1) % POOL_JOBS].arena_end, std::memory_order_release);
    p.finished.store(finished, std::memory_order_release);
    uint64_t published = p.published.load(std::memory_order_relaxed);
    if (p.done_waiters &&
        (finished == published || p.failed_job.load(std::memory_order_relaxed) != UINT64_MAX ||
         (p.walker_wants && finished >= p.walker_wants) ||
         (published - finished <= p.job_limit / 2 &&
          p.arena_tail.load(std::memory_order_relaxed) - p.arena_head.load() <=
              POOL_ARENA_SIZE / 2)))
        p.done.notify_all();
}

static void run_writer(WriterPool& p) {
    PoolJob batch[POOL_BATCH];
    std::unique_lock<std::mutex> hold(p.lock);
    uint64_t handed = UINT64_MAX; // a job handed to this writer: the next it writes
    for (;;) {
        uint64_t first = handed;
        uint32_t count = 1;
        if (handed != UINT64_MAX) {
            handed = UINT64_MAX;
        } else {
            uint64_t taken = p.taken.load(std::memory_order_relaxed);
            if (taken == p.published.load(std::memory_order_acquire) && !p.stopping) {
                // The walking thread hands on a small file every few microseconds: looking
                // for a while before sleeping spares most sleeps and their wake-ups (three
                // system calls each, the mutex's included) and costs less time than they do.
                hold.unlock();
                for (unsigned i = 0;
                     i < POOL_LOOKS && taken == p.published.load(std::memory_order_acquire); ++i)
                    pause_briefly();
                hold.lock();
                taken = p.taken.load(std::memory_order_relaxed);
            }
            while (taken == p.published.load(std::memory_order_acquire) && !p.stopping) {
                // Announced before the last look, so that the walking thread, which moves
                // published before it looks for sleepers, either is seen or sees us.
                p.sleeping_writers.fetch_add(1);
                if (taken == p.published.load() && !p.stopping) p.work.wait(hold);
                p.sleeping_writers.fetch_sub(1);
                taken = p.taken.load(std::memory_order_relaxed);
            }
            uint64_t published = p.published.load(std::memory_order_acquire);
            if (taken == published) break;
            first = taken;
            if (p.jobs[first % POOL_JOBS].piece.continues && !job_finished(p, first - 1)) {
                // The file's piece before is still being written: its writer takes this one.
                p.handed[first % POOL_JOBS] = true;
                p.taken.store(first + 1, std::memory_order_relaxed);
                continue;
            }
            uint64_t share = (published - taken + p.writer_count - 1) / p.writer_count;
            count = share < POOL_BATCH ? static_cast<uint32_t>(share) : POOL_BATCH;
            p.taken.store(first + count, std::memory_order_relaxed);
        }
        for (uint32_t i = 0; i < count; ++i) {
            batch[i] = p.jobs[(first + i) % POOL_JOBS];
            if (batch[i].piece.times) batch[i].piece.times = batch[i].times;
        }
        uint64_t failed = p.failed_job.load(std::memory_order_relaxed);
        hold.unlock();
        // Jobs after a failed one are not written: the run ends at the failed file.
        uint32_t failed_at = count;
        for (uint32_t i = 0; i < count;) {
            const PoolPiece& piece = batch[i].piece;
            if (failed < first + i || failed_at < count) {
                if (piece.last) close(piece.fd);
                ++i;
                continue;
            }
            // The pieces of one file that follow one another in it go in one call.
            uint32_t end = i + 1;
            while (end < count && !batch[end - 1].piece.last && batch[end].piece.continues &&
                   batch[end].piece.offset ==
                       batch[end - 1].piece.offset + batch[end - 1].piece.length)
                ++end;
            if (!write_run(p, batch + i, end - i)) failed_at = i;
            i = end;
        }
        hold.lock();
        finish_jobs(p, first, count, failed_at);
        uint64_t after = first + count;
        if (p.handed[after % POOL_JOBS] && after < p.taken.load(std::memory_order_relaxed)) {
            p.handed[after % POOL_JOBS] = false;
            handed = after;
        }
    }
}

bool pool_start(WriterPool& p, unsigned writers, Memory& memory) {
    if (p.writer_count || writers == 0) return false;
    if (writers > POOL_MAX_WRITERS) writers = POOL_MAX_WRITERS;
    rlimit files{};
    if (getrlimit(RLIMIT_NOFILE, &files) != 0) return false;
    // Jobs in flight hold a descriptor each: as many as the limit leaves beside the spare.
    rlim_t room = POOL_JOBS;
    if (files.rlim_cur != RLIM_INFINITY && files.rlim_cur < SPARE_DESCRIPTORS + POOL_JOBS)
        room = files.rlim_cur > SPARE_DESCRIPTORS ? files.rlim_cur - SPARE_DESCRIPTORS : 0;
    if (room < 2 * POOL_WAKE) return false;
    static_assert(4 * POOL_PIECE <= POOL_ARENA_SIZE, "a half-empty ring takes any piece");
    Memory probe = memory; // a failure here means no pool, not a run short of memory
    probe.failed = false;
    p.arena = static_cast<uint8_t*>(allocate(probe, POOL_ARENA_SIZE));
    if (!p.arena) return false;
    p.memory = &memory;
    p.job_limit = static_cast<uint32_t>(room);
    p.published.store(0);
    p.taken.store(0);
    p.finished.store(0);
    p.failed_job.store(UINT64_MAX);
    p.arena_head.store(0);
    p.arena_tail.store(0);
    p.stopping = false;
    p.failure_reported = false;
    unsigned started = 0;
    for (; started < writers; ++started) {
        try {
            p.writers[started] = std::thread(run_writer, std::ref(p));
        } catch (const std::system_error&) {
            break;
        }
    }
    {
        std::lock_guard<std::mutex> hold(p.lock);
        p.writer_count = started;
    }
    if (started == 0) {
        release(memory, p.arena);
        p.arena = nullptr;
        return false;
    }
    return true;
}

void pool_stop(WriterPool& p) {
    unsigned started;
    {
        std::lock_guard<std::mutex> hold(p.lock);
        started = p.writer_count;
        p.stopping = true;
    }
    if (!started) return;
    p.work.notify_all();
    for (unsigned i = 0; i < started; ++i) p.writers[i].join();
    {
        std::lock_guard<std::mutex> hold(p.lock);
        p.writer_count = 0;
    }
    release(*p.memory, p.arena);
    p.arena = nullptr;
}

WriterPool::~WriterPool() {
    pool_unwire_reporter(*this);
    pool_stop(*this);
}

// Waits on done until ready() holds (p.lock held), waking the writers first if they sleep
// on jobs that are waiting.
template <typename Ready>
static void wait_for_writers(WriterPool& p, std::unique_lock<std::mutex>& hold, Ready ready) {
    while (!ready()) {
        if (p.sleeping_writers.load() && p.taken.load() < p.published.load()) p.work.notify_all();
        ++p.done_waiters;
        p.done.wait(hold);
        --p.done_waiters;
    }
}

uint8_t* pool_reserve(WriterPool& p, uint32_t length) {
    uint64_t tail = p.arena_tail.load(std::memory_order_relaxed);
    uint64_t at = tail % POOL_ARENA_SIZE;
    uint64_t waste = at + length > POOL_ARENA_SIZE ? POOL_ARENA_SIZE - at : 0;
    uint64_t need = waste + length;
    uint64_t published = p.published.load(std::memory_order_relaxed);
    auto room = [&] {
        return published - p.finished.load(std::memory_order_acquire) < p.job_limit &&
               tail + need - p.arena_head.load(std::memory_order_acquire) <= POOL_ARENA_SIZE;
    };
    // Without the lock while there is room: only the walking thread moves the tail.
    if (p.failed_job.load(std::memory_order_acquire) != UINT64_MAX || !room()) {
        std::unique_lock<std::mutex> hold(p.lock);
        wait_for_writers(p, hold, [&] {
            return p.failed_job.load(std::memory_order_relaxed) != UINT64_MAX || room();
        });
        if (p.failed_job.load(std::memory_order_relaxed) != UINT64_MAX) return nullptr;
    }
    p.reserved_at = static_cast<size_t>(waste ? 0 : at);
    p.arena_tail.store(tail + need, std::memory_order_relaxed);
    return p.arena + p.reserved_at;
}

void pool_publish(WriterPool& p, const PoolPiece& piece) {
    uint64_t number = p.published.load(std::memory_order_relaxed);
    PoolJob& job = p.jobs[number % POOL_JOBS];
    job.piece = piece;
    job.arena_end = p.arena_tail.load(std::memory_order_relaxed);
    job.data_at = p.reserved_at;
    if (piece.times) {
        job.times[0] = piece.times[0];
        job.times[1] = piece.times[1];
    }
    // Moved before the look for sleepers (see run_writer); a writer woken takes the lock,
    // which it holds from its last look until it waits.
    p.published.store(number + 1);
    if (p.sleeping_writers.load() &&
        number + 1 - p.taken.load(std::memory_order_relaxed) >= POOL_WAKE) {
        { std::lock_guard<std::mutex> hold(p.lock); }
        p.work.notify_one();
    }
}

bool pool_quiet(const WriterPool& p) {
    return p.finished.load(std::memory_order_acquire) ==
               p.published.load(std::memory_order_relaxed) &&
           p.failed_job.load(std::memory_order_relaxed) == UINT64_MAX;
}

void pool_wait_finished(WriterPool& p, uint64_t count) {
    if (pool_finished(p) >= count) return;
    std::unique_lock<std::mutex> hold(p.lock);
    p.walker_wants = count;
    wait_for_writers(p, hold, [&] { return p.finished.load() >= count; });
    p.walker_wants = 0;
}

bool pool_drain(WriterPool& p) {
    std::unique_lock<std::mutex> hold(p.lock);
    if (!p.writer_count) return true;
    wait_for_writers(p, hold, [&] { return p.finished.load() == p.published.load(); });
    return p.failed_job.load() == UINT64_MAX;
}

uint64_t pool_failed_job(const WriterPool& p) {
    return p.failed_job.load();
}

// Reporter::before_line while wired: every line waits for the jobs handed on before it; once
// a job has failed, the failed write is reported once and every other line is dropped, as
// the run had ended at that write.
static bool line_after_jobs(void* context) {
    WriterPool& p = *static_cast<WriterPool*>(context);
    if (!pool_drain(p)) {
        bool first;
        {
            std::lock_guard<std::mutex> hold(p.lock);
            first = !p.failure_reported;
            p.failure_reported = true;
        }
        if (first) report_unasked(*p.reporter, POOL_WRITE_FAILED);
        return false;
    }
    return p.previous_before_line ? p.previous_before_line(p.previous_context) : true;
}

void pool_wire_reporter(WriterPool& p, Reporter& reporter) {
    if (p.reporter) return;
    p.reporter = &reporter;
    p.previous_before_line = reporter.before_line;
    p.previous_context = reporter.before_line_context;
    reporter.before_line = line_after_jobs;
    reporter.before_line_context = &p;
}

void pool_unwire_reporter(WriterPool& p) {
    if (!p.reporter) return;
    p.reporter->before_line = p.previous_before_line;
    p.reporter->before_line_context = p.previous_context;
    p.reporter = nullptr;
}
