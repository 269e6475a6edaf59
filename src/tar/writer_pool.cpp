// writer_pool.cpp: the writer threads, the ring of jobs and the arena their content sits in.
#include "tar/writer_pool.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <system_error>
#include <unistd.h>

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

bool clear_name(int dir_fd, const char* leaf) {
    if (unlinkat(dir_fd, leaf, 0) == 0) return true;
    if (errno != EISDIR && errno != EPERM) return false;
    return unlinkat(dir_fd, leaf, AT_REMOVEDIR) == 0;
}

// Writes the buffers at offset of fd, taking a short write up where it stopped; false when
// a write fails.
static bool write_parts(int fd, iovec* part, int left, off_t offset) {
    while (left > 0) {
        if (part->iov_len == 0) {
            ++part;
            --left;
            continue;
        }
        ssize_t written = pwritev(fd, part, left, offset);
        if (written < 0 && errno == EINTR) continue;
        if (written <= 0) return false;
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
    return true;
}

// Copies length bytes at from in the source file to fd at to, in the kernel
// (copy_file_range). Where that fails, the bytes go through a buffer (pread, pwrite); when
// that works, the file systems refused the copy itself (another file system, one without
// it): the pool stops asking for copies. False when the bytes cannot be read or written.
static bool copy_from_source(WriterPool& p, int source, uint64_t from, int fd, uint64_t to,
                             uint64_t length) {
    while (length > 0) {
        if (!p.copy_refused.load(std::memory_order_relaxed)) {
            auto in = static_cast<off_t>(from), out = static_cast<off_t>(to);
            ssize_t copied = copy_file_range(source, &in, fd, &out, length, 0);
            if (copied < 0 && errno == EINTR) continue;
            if (copied > 0) {
                from += static_cast<uint64_t>(copied);
                to += static_cast<uint64_t>(copied);
                length -= static_cast<uint64_t>(copied);
                continue;
            }
        }
        uint8_t buffer[POOL_PIECE];
        size_t step = length < sizeof buffer ? static_cast<size_t>(length) : sizeof buffer;
        ssize_t got = pread(source, buffer, step, static_cast<off_t>(from));
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) return false;
        iovec part{buffer, static_cast<size_t>(got)};
        if (!write_parts(fd, &part, 1, static_cast<off_t>(to))) return false;
        p.copy_refused.store(true, std::memory_order_relaxed);
        from += static_cast<uint64_t>(got);
        to += static_cast<uint64_t>(got);
        length -= static_cast<uint64_t>(got);
    }
    return true;
}

// The bytes of a run of pieces of one file that follow one another in it (one pwritev, or
// one copy for pieces that follow one another in the source file too), and after the
// file's last piece the size, the times and the close, as the walking thread would do
// them; false on any failure (a failed piece leaves the file open for its last piece,
// which then only closes it: no archive time).
static bool write_run(WriterPool& p, int fd, const PoolJob* jobs, uint32_t count) {
    const PoolPiece& end = jobs[count - 1].piece;
    for (uint32_t i = 0; i < count;) {
        const PoolPiece& first = jobs[i].piece;
        uint32_t next = i + 1;
        bool written;
        if (first.source_fd >= 0) {
            uint64_t length = first.length;
            for (; next < count && jobs[next].piece.source_fd == first.source_fd &&
                   jobs[next].piece.source_offset == first.source_offset + length;
                 ++next)
                length += jobs[next].piece.length;
            written =
                copy_from_source(p, first.source_fd, first.source_offset, fd, first.offset, length);
        } else {
            iovec parts[POOL_BATCH];
            parts[0] = {const_cast<uint8_t*>(first.data ? first.data : p.arena + jobs[i].data_at),
                        first.length};
            for (; next < count && jobs[next].piece.source_fd < 0; ++next) {
                const PoolPiece& piece = jobs[next].piece;
                const uint8_t* data = piece.data ? piece.data : p.arena + jobs[next].data_at;
                parts[next - i] = {const_cast<uint8_t*>(data), piece.length};
            }
            written = write_parts(fd, parts, static_cast<int>(next - i),
                                  static_cast<off_t>(first.offset));
        }
        if (!written) {
            if (end.last) close(fd);
            return false;
        }
        i = next;
    }
    if (!end.last) return true;
    if (end.truncate_to && ftruncate(fd, static_cast<off_t>(end.truncate_to)) != 0) {
        close(fd);
        return false;
    }
    if (end.times) futimens(fd, end.times);
    // EINTR leaves the descriptor closed on Linux; any other error lost the data.
    return close(fd) == 0 || errno == EINTR;
}

// A directory's record, and its close after its lane's last job in it.
static void set_directory(const PoolPiece& piece, bool skip) {
    if (!skip && piece.set_mode) fchmod(piece.fd, piece.mode);
    if (!skip && piece.times) futimens(piece.fd, piece.times);
    if (piece.last) close(piece.fd);
}

// Marks the count jobs numbered in numbers done (p.lock held), the first of them that
// failed in failed_at (count: none), moves finished past the jobs done in a row and wakes
// the walking thread if it waits for what is free now.
static void finish_jobs(WriterPool& p, const uint64_t* numbers, uint32_t count,
                        uint32_t failed_at) {
    if (failed_at < count && numbers[failed_at] < p.failed_job.load(std::memory_order_relaxed))
        p.failed_job.store(numbers[failed_at], std::memory_order_relaxed);
    for (uint32_t i = 0; i < count; ++i) p.job_done[numbers[i] % p.job_slots] = true;
    uint64_t finished = p.finished.load(std::memory_order_relaxed);
    uint64_t published = p.published.load(std::memory_order_acquire);
    uint64_t start = finished;
    while (finished < published && p.job_done[finished % p.job_slots]) {
        p.job_done[finished % p.job_slots] = false;
        ++finished;
    }
    if (finished == start) return;
    const PoolJob& last = p.jobs[(finished - 1) % p.job_slots];
    p.arena_head.store(last.arena_end, std::memory_order_release);
    p.names_head.store(last.names_end, std::memory_order_release);
    p.finished.store(finished, std::memory_order_release);
    if (p.done_waiters &&
        (finished == published || p.failed_job.load(std::memory_order_relaxed) != UINT64_MAX ||
         (p.walker_wants && finished >= p.walker_wants) ||
         (published - finished <= p.job_limit / 2 &&
          p.arena_tail.load(std::memory_order_relaxed) - p.arena_head.load() <=
              POOL_ARENA_SIZE / 2 &&
          p.names_tail.load(std::memory_order_relaxed) - p.names_head.load() <= p.names_size / 2)))
        p.done.notify_all();
}

// Remembers that the file of job `number` could not be created (p.lock held); leaf is
// its names in the ring, the shown name after the leaf.
static void note_failed_creation(WriterPool& p, uint64_t number, const char* leaf) {
    if (p.failed_count == p.job_slots) return; // cannot happen: one per job in flight
    PoolFailedCreation& failed = p.failed_creations[p.failed_count++];
    failed.job = number;
    std::strncpy(failed.shown, leaf + std::strlen(leaf) + 1, sizeof failed.shown - 1);
    failed.shown[sizeof failed.shown - 1] = '\0';
    p.creation_failed.store(true, std::memory_order_relaxed);
}

// Waits, without the lock, until done() holds: POOL_LOOKS pauses, then 50 us sleeps.
template <typename Done> static void wait_without_lock(Done done) {
    while (!done()) {
        for (unsigned i = 0; i < POOL_LOOKS && !done(); ++i) pause_briefly();
        if (!done()) std::this_thread::sleep_for(std::chrono::microseconds(50));
    }
}

// Waits until the jobs before `after` are all done (0: none to wait for). Rare: a file
// that replaces what the run made a moment before.
static void wait_for_jobs_before(const WriterPool& p, uint64_t after) {
    wait_without_lock([&] { return p.finished.load(std::memory_order_acquire) >= after; });
}

// Waits until every lane has passed the mark: a directory's record after files that
// several writers created. Each lane's jobs before the mark were handed on before the
// record, so no lane waits for a lane that waits for it.
static void wait_for_lanes(const WriterPool& p, const PoolMark& mark) {
    wait_without_lock([&] { return pool_mark_done(p, mark); });
}

static void run_writer(WriterPool& p, unsigned index) {
    PoolLane& lane = p.lanes[index];
    PoolJob batch[POOL_BATCH];
    uint64_t numbers[POOL_BATCH];
    bool created_failed[POOL_BATCH];
    for (;;) {
        uint64_t taken = lane.taken.load(std::memory_order_relaxed);
        uint64_t queued = lane.queued.load(std::memory_order_acquire);
        if (taken == queued) {
            // The walking thread hands on a small file every few microseconds: looking
            // for a while before sleeping spares most sleeps and their wake-ups (three
            // system calls each, the mutex's included) and costs less time than they do.
            for (unsigned i = 0; i < POOL_LOOKS && taken == queued; ++i) {
                pause_briefly();
                queued = lane.queued.load(std::memory_order_acquire);
            }
            if (taken == queued) {
                std::unique_lock<std::mutex> hold(p.lock);
                for (;;) {
                    // Announced before the last look, so that the walking thread, which
                    // moves queued before it looks for a sleeper, either is seen or sees us.
                    lane.sleeping.store(true);
                    queued = lane.queued.load();
                    if (queued != taken || p.stopping) break;
                    lane.work.wait(hold);
                }
                lane.sleeping.store(false);
                if (queued == taken) break; // stopping, and nothing is left in the lane
            }
        }
        uint32_t count =
            queued - taken < POOL_BATCH ? static_cast<uint32_t>(queued - taken) : POOL_BATCH;
        for (uint32_t i = 0; i < count; ++i) {
            numbers[i] = lane.jobs[(taken + i) % p.job_slots];
            batch[i] = p.jobs[numbers[i] % p.job_slots];
            PoolPiece& piece = batch[i].piece;
            if (piece.times) piece.times = batch[i].times;
            created_failed[i] = false;
        }
        // A directory whose files other lanes created too comes first in a batch of its own,
        // the jobs before it in this lane done, and waits for the others.
        for (uint32_t i = 1; i < count; ++i)
            if (batch[i].piece.work == POOL_DIRECTORY && batch[i].piece.after_lanes) count = i;
        if (batch[0].piece.work == POOL_DIRECTORY && batch[0].piece.after_lanes)
            wait_for_lanes(p, batch[0].piece.made_in);
        lane.taken.store(taken + count, std::memory_order_relaxed);
        uint64_t failed = p.failed_job.load(std::memory_order_acquire);
        // Jobs after a failed one are not done: the run ends at the failed file.
        uint32_t failed_at = count;
        uint32_t settled = 0; // batch[0, settled) marked done already
        // Marks batch[settled, end) done, the first failed at failed_at (p.lock held).
        auto settle = [&](uint32_t end) {
            for (uint32_t i = settled; i < end; ++i)
                if (created_failed[i])
                    note_failed_creation(p, numbers[i], p.names + batch[i].names_at);
            finish_jobs(p, numbers + settled, end - settled,
                        failed_at < end ? failed_at - settled : end - settled);
            settled = end;
            lane.done.store(taken + end, std::memory_order_release);
            if (p.walker_wants_lanes && taken + end >= p.lane_wants[index]) p.done.notify_all();
        };
        for (uint32_t i = 0; i < count;) {
            const PoolPiece& piece = batch[i].piece;
            bool skip = failed < numbers[i] || failed_at < count;
            if (piece.work == POOL_DIRECTORY) {
                set_directory(piece, skip);
                ++i;
                continue;
            }
            int fd = piece.fd;
            const char* leaf = p.names + batch[i].names_at; // with create
            if (piece.create && !skip) {
                fd = openat(piece.dir_fd, leaf, POOL_CREATE_FLAGS, piece.mode);
                if (fd < 0 && errno == EEXIST) {
                    // The run made something of that name a moment before. Replacing it
                    // cannot be undone: not while a job before could still fail.
                    {
                        std::lock_guard<std::mutex> hold(p.lock);
                        settle(i);
                    }
                    wait_for_jobs_before(p, numbers[i]);
                    if (p.failed_job.load(std::memory_order_acquire) < numbers[i])
                        skip = true; // the run ended before this file
                    else if (clear_name(piece.dir_fd, leaf))
                        fd = openat(piece.dir_fd, leaf, POOL_CREATE_FLAGS, piece.mode);
                }
                p.made[piece.file] = fd;
                created_failed[i] = !skip && fd < 0;
            } else if (piece.create) {
                fd = -1;
                p.made[piece.file] = fd;
            } else if (fd < 0) {
                fd = p.made[piece.file];
            }
            if (fd < 0) { // the file was not made: its content goes nowhere
                ++i;
                continue;
            }
            if (skip) {
                if (piece.last) close(fd);
                ++i;
                continue;
            }
            // The pieces of one file that follow one another in it go in one call.
            uint32_t end = i + 1;
            while (end < count && !batch[end - 1].piece.last && batch[end].piece.continues &&
                   numbers[end] == numbers[end - 1] + 1 &&
                   batch[end].piece.offset ==
                       batch[end - 1].piece.offset + batch[end - 1].piece.length)
                ++end;
            if (!write_run(p, fd, batch + i, end - i)) failed_at = i;
            i = end;
        }
        std::lock_guard<std::mutex> hold(p.lock);
        settle(count);
    }
}

// Releases the arena and the tables.
static void release_tables(WriterPool& p, Memory& memory) {
    release(memory, p.arena);
    release(memory, p.jobs);
    release(memory, p.lane_jobs);
    release(memory, p.failed_creations);
    release(memory, p.names);
    p.arena = nullptr;
    p.jobs = nullptr;
    p.lane_jobs = nullptr;
    p.failed_creations = nullptr;
    p.names = nullptr;
}

bool pool_start(WriterPool& p, unsigned writers, uint32_t jobs, Memory& memory) {
    if (p.writer_count || writers == 0) return false;
    if (writers > POOL_MAX_WRITERS) writers = POOL_MAX_WRITERS;
    if (jobs > POOL_JOBS || (jobs & (jobs - 1)) != 0 ||
        jobs * POOL_NAMES_PER_JOB < 4 * POOL_NAME_ROOM) // a half-empty ring takes any names
        return false;
    rlimit files{};
    if (getrlimit(RLIMIT_NOFILE, &files) != 0) return false;
    // Jobs in flight hold a descriptor each: as many as the limit leaves beside the spare.
    rlim_t room = jobs;
    if (files.rlim_cur != RLIM_INFINITY && files.rlim_cur < SPARE_DESCRIPTORS + jobs)
        room = files.rlim_cur > SPARE_DESCRIPTORS ? files.rlim_cur - SPARE_DESCRIPTORS : 0;
    if (room < 2 * POOL_WAKE) return false;
    static_assert(4 * POOL_PIECE <= POOL_ARENA_SIZE, "a half-empty ring takes any piece");
    p.job_slots = jobs;
    p.names_size = jobs * POOL_NAMES_PER_JOB;

    Memory probe = memory; // a failure here means no pool, not a run short of memory
    probe.failed = false;
    p.arena = static_cast<uint8_t*>(allocate(probe, POOL_ARENA_SIZE));
    p.jobs = static_cast<PoolJob*>(allocate(probe, jobs * sizeof(PoolJob)));
    p.lane_jobs = static_cast<uint64_t*>(allocate(probe, writers * jobs * sizeof(uint64_t)));
    p.failed_creations =
        static_cast<PoolFailedCreation*>(allocate(probe, jobs * sizeof(PoolFailedCreation)));
    p.names = static_cast<char*>(allocate(probe, p.names_size));
    if (!p.arena || !p.jobs || !p.lane_jobs || !p.failed_creations || !p.names) {
        release_tables(p, memory);
        return false;
    }
    for (unsigned i = 0; i < writers; ++i) p.lanes[i].jobs = p.lane_jobs + i * jobs;
    p.memory = &memory;
    p.job_limit = static_cast<uint32_t>(room);
    p.published.store(0);
    p.finished.store(0);
    for (PoolLane& lane : p.lanes) {
        lane.queued.store(0);
        lane.taken.store(0);
        lane.done.store(0);
        lane.sleeping.store(false);
    }
    p.last_lane = 0;
    p.failed_count = 0;
    p.creation_failed.store(false);
    p.copy_refused.store(false);
    p.failed_job.store(UINT64_MAX);
    p.arena_head.store(0);
    p.arena_tail.store(0);
    p.names_head.store(0);
    p.names_tail.store(0);
    p.stopping = false;
    p.failure_reported = false;
    unsigned started = 0;
    for (; started < writers; ++started) {
        try {
            p.writers[started] = std::thread(run_writer, std::ref(p), started);
        } catch (const std::system_error&) {
            break;
        }
    }
    {
        std::lock_guard<std::mutex> hold(p.lock);
        p.writer_count = started;
    }
    if (started < writers) {
        // Every lane needs its writer: the ones started end at once.
        if (started)
            pool_stop(p);
        else
            release_tables(p, memory);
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
    for (unsigned i = 0; i < started; ++i) p.lanes[i].work.notify_all();
    for (unsigned i = 0; i < started; ++i) p.writers[i].join();
    {
        std::lock_guard<std::mutex> hold(p.lock);
        p.writer_count = 0;
    }
    release_tables(p, *p.memory);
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
        for (unsigned i = 0; i < p.writer_count; ++i) {
            PoolLane& lane = p.lanes[i];
            if (lane.sleeping.load() && lane.taken.load() < lane.queued.load())
                lane.work.notify_one();
        }
        ++p.done_waiters;
        p.done.wait(hold);
        --p.done_waiters;
    }
}

uint8_t* pool_reserve(WriterPool& p, uint32_t length, uint32_t names) {
    uint64_t tail = p.arena_tail.load(std::memory_order_relaxed);
    uint64_t at = tail % POOL_ARENA_SIZE;
    uint64_t waste = at + length > POOL_ARENA_SIZE ? POOL_ARENA_SIZE - at : 0;
    uint64_t need = waste + length;
    uint64_t names_tail = p.names_tail.load(std::memory_order_relaxed);
    uint64_t names_at = names_tail % p.names_size;
    uint64_t names_need = (names_at + names > p.names_size ? p.names_size - names_at : 0) + names;
    uint64_t published = p.published.load(std::memory_order_relaxed);
    auto room = [&] {
        return published - p.finished.load(std::memory_order_acquire) < p.job_limit &&
               tail + need - p.arena_head.load(std::memory_order_acquire) <= POOL_ARENA_SIZE &&
               names_tail + names_need - p.names_head.load(std::memory_order_acquire) <=
                   p.names_size;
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
    p.names_reserved_at = static_cast<size_t>(names_need > names ? 0 : names_at);
    p.names_tail.store(names_tail + names_need, std::memory_order_relaxed);
    return p.arena + p.reserved_at;
}

void pool_publish(WriterPool& p, const PoolPiece& piece) {
    uint64_t number = p.published.load(std::memory_order_relaxed);
    PoolJob& job = p.jobs[number % p.job_slots];
    job.piece = piece;
    job.arena_end = p.arena_tail.load(std::memory_order_relaxed);
    job.data_at = p.reserved_at;
    if (piece.times) {
        job.times[0] = piece.times[0];
        job.times[1] = piece.times[1];
    }
    job.names_at = p.names_reserved_at;
    job.names_end = p.names_tail.load(std::memory_order_relaxed);
    if (piece.create) std::memcpy(p.names + job.names_at, piece.names, piece.names_length);
    PoolLane& lane = p.lanes[piece.lane];
    uint64_t queued = lane.queued.load(std::memory_order_relaxed);
    lane.jobs[queued % p.job_slots] = number;
    p.published.store(number + 1, std::memory_order_release);
    // Moved before the look for a sleeper (see run_writer); a writer woken takes the lock,
    // which it holds from its last look until it waits.
    lane.queued.store(queued + 1);
    auto wake = [&p](PoolLane& sleeper) {
        { std::lock_guard<std::mutex> hold(p.lock); }
        sleeper.work.notify_one();
    };
    if (lane.sleeping.load() &&
        queued + 1 - lane.taken.load(std::memory_order_relaxed) >= POOL_WAKE)
        wake(lane);
    if (piece.lane != p.last_lane) {
        // The walking thread has gone on to another directory: the last one's jobs are all
        // there.
        PoolLane& before = p.lanes[p.last_lane];
        if (before.sleeping.load() && before.taken.load() < before.queued.load()) wake(before);
        p.last_lane = piece.lane;
    }
}

unsigned pool_quiet_lane(const WriterPool& p, unsigned after) {
    unsigned best = 0;
    uint64_t fewest = UINT64_MAX;
    for (unsigned i = 1; i <= p.writer_count; ++i) {
        unsigned lane = (after + i) % p.writer_count;
        const PoolLane& l = p.lanes[lane];
        uint64_t waiting =
            l.queued.load(std::memory_order_relaxed) - l.taken.load(std::memory_order_relaxed);
        if (waiting < fewest) {
            fewest = waiting;
            best = lane;
        }
    }
    return best;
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

bool pool_mark_done(const WriterPool& p, const PoolMark& mark) {
    for (unsigned i = 0; i < p.writer_count; ++i)
        if (p.lanes[i].done.load(std::memory_order_acquire) < mark.lane[i]) return false;
    return true;
}

void pool_wait_marks(WriterPool& p, const PoolMark* marks, uint64_t which, unsigned count) {
    auto enough_done = [&] {
        unsigned done = 0;
        for (uint64_t left = which; left && done < count; left &= left - 1)
            if (pool_mark_done(p, marks[__builtin_ctzll(left)])) ++done;
        return done >= count;
    };
    if (!which || enough_done()) return;
    std::unique_lock<std::mutex> hold(p.lock);
    // Too few done: a mark is done once the last of the lanes it lacks gets there, so a
    // wake-up when a lane reaches the least count a mark lacks of it misses none (under the
    // lock, as the writers move their counts).
    auto ready = [&] {
        if (enough_done()) return true;
        for (unsigned i = 0; i < p.writer_count; ++i) p.lane_wants[i] = UINT64_MAX;
        for (uint64_t left = which; left; left &= left - 1) {
            const PoolMark& mark = marks[__builtin_ctzll(left)];
            for (unsigned i = 0; i < p.writer_count; ++i)
                if (mark.lane[i] > p.lanes[i].done.load(std::memory_order_relaxed) &&
                    mark.lane[i] < p.lane_wants[i])
                    p.lane_wants[i] = mark.lane[i];
        }
        return false;
    };
    p.walker_wants_lanes = true;
    wait_for_writers(p, hold, ready);
    p.walker_wants_lanes = false;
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

// Reports the failed creations noted, those before `before` in job order (p.lock not held,
// every job before `before` done); the others are dropped.
static void report_failed_creations(WriterPool& p, uint64_t before) {
    // Under the lock: the records are the writers' (none can come now, but this keeps them
    // theirs), and a report is rare.
    std::lock_guard<std::mutex> hold(p.lock);
    PoolFailedCreation* failed = p.failed_creations;
    std::sort(
        failed, failed + p.failed_count,
        [](const PoolFailedCreation& a, const PoolFailedCreation& b) { return a.job < b.job; });
    for (unsigned i = 0; i < p.failed_count && failed[i].job < before; ++i) {
        print_diagnostic(*p.reporter, Message::CANT_CREATE, failed[i].shown);
    }
    p.failed_count = 0;
    p.creation_failed.store(false, std::memory_order_relaxed);
}

bool pool_report_failed_creations(WriterPool& p) {
    bool fine = pool_drain(p);
    if (p.reporter && p.creation_failed.load()) report_failed_creations(p, pool_failed_job(p));
    return fine;
}

// Reporter::before_line while wired: every line waits for the jobs handed on before it; once
// a job has failed, the failed write is reported once and every other line is dropped, as
// the run had ended at that write.
static bool line_after_jobs(void* context) {
    WriterPool& p = *static_cast<WriterPool*>(context);
    bool fine = pool_drain(p);
    // Files a writer could not create come before this line, as their reports would have.
    if (p.creation_failed.load()) report_failed_creations(p, pool_failed_job(p));
    if (!fine) {
        bool first;
        {
            std::lock_guard<std::mutex> hold(p.lock);
            first = !p.failure_reported;
            p.failure_reported = true;
        }
        if (first) print_diagnostic(*p.reporter, Message::WRITE_FAILED);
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
