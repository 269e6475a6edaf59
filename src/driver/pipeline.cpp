// pipeline.cpp: the bounded chunk queue between the driver's thread and the tar walker's
// thread, the walker's loop, and the wiring of the run for two threads.
#include "driver/pipeline.h"

#include "tar/tar_consumer.h"

#include <cstdlib>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#include <cstring>
#include <pthread.h>
#include <sched.h>
#include <system_error>
#include <time.h>

unsigned pipeline_threads(bool* from_setting) {
    if (from_setting) *from_setting = false;
    if (const char* setting = std::getenv("VORLIX_THREADS"); setting && *setting) {
        unsigned long value = 0;
        const char* p = setting;
        while (*p >= '0' && *p <= '9' && value < 1000000) value = value * 10 + (*p++ - '0');
        if (*p == '\0' && value > 0) {
            if (from_setting) *from_setting = true;
            return static_cast<unsigned>(value);
        }
    }
    cpu_set_t allowed;
    if (sched_getaffinity(0, sizeof allowed, &allowed) != 0) return 1;
    int count = CPU_COUNT(&allowed);
    return count > 0 ? static_cast<unsigned>(count) : 1;
}

static uint64_t monotonic_ns() {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<uint64_t>(now.tv_sec) * 1000000000u + static_cast<uint64_t>(now.tv_nsec);
}

unsigned writer_threads(unsigned threads, unsigned busy, unsigned most) {
    if (threads <= busy) return 0;
    return threads - busy < most ? threads - busy : most;
}

// ---- the run's allocator, called by one thread at a time --------------------------------

static void* locked_allocate(void* context, size_t size) {
    Pipeline& p = *static_cast<Pipeline*>(context);
    std::lock_guard<std::mutex> hold(p.heap_lock);
    return p.heap.allocate_block ? p.heap.allocate_block(p.heap.context, size) : std::malloc(size);
}

static void* locked_reallocate(void* context, void* block, size_t size) {
    Pipeline& p = *static_cast<Pipeline*>(context);
    std::lock_guard<std::mutex> hold(p.heap_lock);
    return p.heap.reallocate_block ? p.heap.reallocate_block(p.heap.context, block, size)
                                   : std::realloc(block, size);
}

static void locked_release(void* context, void* block) {
    Pipeline& p = *static_cast<Pipeline*>(context);
    std::lock_guard<std::mutex> hold(p.heap_lock);
    if (p.heap.release_block)
        p.heap.release_block(p.heap.context, block);
    else
        std::free(block);
}

// The C library's allocator may be called from both threads as it is; any other goes
// through the lock.
static Memory seam_for_two_threads(Pipeline& p) {
    Memory memory = p.heap;
    memory.failed = false;
    if (p.heap.allocate_block || p.heap.reallocate_block || p.heap.release_block) {
        memory.allocate_block = locked_allocate;
        memory.reallocate_block = locked_reallocate;
        memory.release_block = locked_release;
        memory.context = &p;
    }
    return memory;
}

// ---- the walker's thread --------------------------------------------------------------

// Frees the held slots whose content the writers are done with (p.lock held), and wakes the
// driver's thread if it waits for room that is there now.
static void free_slots(Pipeline& p) {
    for (uint64_t left = p.held_mask; left; left &= left - 1) {
        unsigned slot = static_cast<unsigned>(__builtin_ctzll(left));
        if (p.run->output.lent_done(p.marks[slot])) {
            p.held_mask &= ~(uint64_t{1} << slot);
            p.free_mask |= uint64_t{1} << slot;
        }
    }
    if (p.driver_waiting &&
        (static_cast<uint32_t>(__builtin_popcountll(p.free_mask)) >= p.slot_count / 2 ||
         p.queued == 0 || p.write_failed))
        p.room.notify_one();
}

static void walk_chunks(Pipeline& p) {
    FileOutput& output = p.run->output;
    std::unique_lock<std::mutex> hold(p.lock);
    // Started away from the driver's CPU (pipeline_start, done once this lock is held): from
    // here on the scheduler may place this thread, and the writers it starts, on any CPU.
    if (p.placed_apart) sched_setaffinity(0, sizeof p.allowed, &p.allowed);
    for (;;) {
        while (p.queued == 0 && !p.closing) {
            if (p.held_mask && p.driver_waiting) {
                // Nothing to walk, and the driver's thread waits for a slot that the writers
                // still read from: one is free once they are done with it (waiting for
                // several made go-src .tar a tenth slower). Only this thread changes
                // held_mask and marks.
                uint64_t held = p.held_mask;
                hold.unlock();
                output.wait_lent(p.marks, held, 1);
                hold.lock();
            } else {
                p.walker_waiting = true;
                p.work.wait(hold);
                p.walker_waiting = false;
            }
            free_slots(p);
        }
        if (p.queued == 0) break;
        uint32_t entry = p.head;
        bool drop = p.write_failed;
        hold.unlock();
        int result = TAR_OK;
        PoolMark mark;
        if (!drop && p.steps[entry]) {
            p.steps[entry](p.step_context, p.lengths[entry]);
        } else if (!drop) {
            const uint8_t* chunk = p.slots + size_t{p.slot_of[entry]} * p.slot_size;
            if (p.chunk_step) p.chunk_step(p.step_context, chunk, p.lengths[entry], p.notes[entry]);
            // The writers take the files' content from the slot where it lies (the slot is
            // kept until they are done with it), or from the source file.
            output.lend_chunk(chunk, p.lengths[entry], p.source_fd, p.notes[entry]);
            result = tar_consume(p.run->tar, chunk, p.lengths[entry]);
            mark = output.end_lent_chunk();
        }
        hold.lock();
        if (result != TAR_OK) p.write_failed = true;
        if (!p.steps[entry]) {
            unsigned slot = p.slot_of[entry];
            p.marks[slot] = mark;
            p.held_mask |= uint64_t{1} << slot;
        }
        p.head = (p.head + 1) % p.slot_count;
        --p.queued;
        free_slots(p);
    }
    // The slots are released once this thread has ended: the writers must be done with them.
    while (p.held_mask) {
        uint64_t held = p.held_mask;
        hold.unlock();
        output.wait_lent(p.marks, held, static_cast<unsigned>(__builtin_popcountll(held)));
        hold.lock();
        free_slots(p);
    }
}

// Reporter::before_line of a pipelined run: the walker's own lines are in order as they
// come; a line of the driver's thread waits for the walker to catch up.
static bool line_in_order(void* context) {
    Pipeline& p = *static_cast<Pipeline*>(context);
    if (std::this_thread::get_id() == p.driver_thread && !pipeline_settle(p)) return false;
    return p.previous_before_line ? p.previous_before_line(p.previous_context) : true;
}

// ---- the driver's side ----------------------------------------------------------------

// A scheduler may put a new thread on the CPU of the thread that made it, where it waits
// until that thread sleeps or its time slice ends: the walker then starts once the decoder
// has filled the queue (hello-size .tar.gz on this machine, 80 runs: the walker's first
// step 1.75 ms into a run of 6.1 ms at the median). So the walker starts on any CPU the
// process may use but the driver's, and takes them all back once running (walk_chunks):
// 7.0 -> 5.7 ms for that archive, interleaved runs; go-src .tar.gz and .tar unchanged.
// Nothing is done when the driver's CPU is the only one allowed or cannot be known.
static void place_apart(Pipeline& p) {
    p.placed_apart = false;
    if (sched_getaffinity(0, sizeof p.allowed, &p.allowed) != 0) return;
    int here = sched_getcpu();
    if (here < 0 || here >= CPU_SETSIZE) return;
    cpu_set_t apart = p.allowed;
    CPU_CLR(here, &apart);
    if (CPU_COUNT(&apart) == 0) return;
    p.placed_apart = pthread_setaffinity_np(p.walker.native_handle(), sizeof apart, &apart) == 0;
}

bool pipeline_start(Pipeline& p, Run& run, uint32_t slot_size, uint32_t slot_count) {
    if (p.run) return false;
    // Taken through a copy of the seam: a failure here means a single-threaded run, not a
    // run short of memory.
    Memory probe = run.memory;
    probe.failed = false;
    static_assert(PIPELINE_SLOTS <= 64, "a slot is a bit of free_mask");
    if (slot_count == 0 || slot_count > PIPELINE_SLOTS) return false;
    p.slots = static_cast<uint8_t*>(allocate(probe, size_t{slot_count} * slot_size));
    if (!p.slots) return false;
    p.slot_count = slot_count;
    p.run = &run;
    p.slot_size = slot_size;
    p.head = 0;
    p.queued = 0;
    p.free_mask = slot_count == 64 ? ~uint64_t{0} : (uint64_t{1} << slot_count) - 1;
    p.held_mask = 0;
    p.closing = false;
    p.write_failed = false;

    p.heap = run.memory;
    Memory shared = seam_for_two_threads(p);
    shared.failed = run.memory.failed;
    run.memory = shared;
    p.walker_memory = seam_for_two_threads(p);
    run.tar.memory = &p.walker_memory;
    p.previous_before_line = run.reporter.before_line;
    p.previous_context = run.reporter.before_line_context;
    run.reporter.before_line = line_in_order;
    run.reporter.before_line_context = &p;
    p.driver_thread = std::this_thread::get_id();
    p.room_wait_ns.store(0);
    p.all_handed_on.store(false);
    p.started_ns = monotonic_ns();
    std::unique_lock<std::mutex> hold(p.lock); // the walker waits for its placement
    try {
        p.walker = std::thread(walk_chunks, std::ref(p));
    } catch (const std::system_error&) {
        hold.unlock();
        p.closing = true; // nothing to join: pipeline_stop only puts the wiring back
        pipeline_stop(p);
        return false;
    }
    place_apart(p);
    return true;
}

// Sleeps on room until ready() holds (p.lock held); the walker is woken first if it sleeps
// on chunks it should consume.
template <typename Ready>
static void wait_for_walker(Pipeline& p, std::unique_lock<std::mutex>& hold, Ready ready) {
    while (!ready()) {
        if (p.walker_waiting) p.work.notify_one();
        p.driver_waiting = true;
        p.room.wait(hold);
        p.driver_waiting = false;
    }
}

// Waits for room for another entry in the queue and, for a chunk, a free slot (p.lock
// held); false once a write has failed in the walker.
static bool wait_for_room(Pipeline& p, std::unique_lock<std::mutex>& hold, bool chunk) {
    auto ready = [&] {
        return (p.queued < p.slot_count && (!chunk || p.free_mask)) || p.write_failed;
    };
    if (!ready()) {
        uint64_t since = monotonic_ns();
        wait_for_walker(p, hold, ready);
        p.room_wait_ns.fetch_add(monotonic_ns() - since, std::memory_order_relaxed);
    }
    return !p.write_failed;
}

uint8_t* pipeline_slot(Pipeline& p) {
    std::unique_lock<std::mutex> hold(p.lock);
    if (!wait_for_room(p, hold, true)) return nullptr;
    // Free until queue_entry takes it: only this thread takes free slots.
    p.filling = static_cast<uint32_t>(__builtin_ctzll(p.free_mask));
    return p.slots + size_t{p.filling} * p.slot_size;
}

// Queues the entry after the last one: a chunk in the slot pipeline_slot gave out (step
// nullptr), or a step.
static void queue_entry(Pipeline& p, WalkerStep step, uint32_t length, uint64_t note) {
    bool wake;
    {
        std::lock_guard<std::mutex> hold(p.lock);
        uint32_t entry = (p.head + p.queued) % p.slot_count;
        p.steps[entry] = step;
        p.lengths[entry] = length;
        p.notes[entry] = note;
        if (!step) {
            p.slot_of[entry] = static_cast<uint8_t>(p.filling);
            p.free_mask &= ~(uint64_t{1} << p.filling);
        }
        ++p.queued;
        wake = p.walker_waiting && p.queued >= PIPELINE_WAKE;
    }
    if (wake) p.work.notify_one();
}

void pipeline_publish(Pipeline& p, uint32_t length, uint64_t note) {
    queue_entry(p, nullptr, length, note);
}

int pipeline_queue_step(Pipeline& p, WalkerStep step, uint32_t value) {
    {
        std::unique_lock<std::mutex> hold(p.lock);
        if (!wait_for_room(p, hold, false)) return 1;
    }
    queue_entry(p, step, value, 0);
    return 0;
}

// The copy of a chunk into its slot, with stores that go around the caches where the
// processor has them (SSE2): the slot was last read by the walker's thread, and ordinary
// stores would first fetch each of its lines back from that thread's cache or the shared
// one, only to overwrite them. The walker reads the chunk from memory instead, which costs
// it less than the fetches cost the decoding thread (two-large .tar.gz 0.563 -> 0.485 s,
// go-src .tar.gz 0.239 -> 0.222 s).
static void copy_into_slot(uint8_t* to, const uint8_t* from, uint32_t length) {
#if defined(__SSE2__)
    uint32_t done = 0;
    if ((reinterpret_cast<uintptr_t>(to) & 15) == 0) {
        for (; done + 64 <= length; done += 64) {
            __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(from + done));
            __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(from + done + 16));
            __m128i c = _mm_loadu_si128(reinterpret_cast<const __m128i*>(from + done + 32));
            __m128i d = _mm_loadu_si128(reinterpret_cast<const __m128i*>(from + done + 48));
            _mm_stream_si128(reinterpret_cast<__m128i*>(to + done), a);
            _mm_stream_si128(reinterpret_cast<__m128i*>(to + done + 16), b);
            _mm_stream_si128(reinterpret_cast<__m128i*>(to + done + 32), c);
            _mm_stream_si128(reinterpret_cast<__m128i*>(to + done + 48), d);
        }
        _mm_sfence();
    }
    std::memcpy(to + done, from + done, length - done);
#else
    std::memcpy(to, from, length);
#endif
}

int pipeline_push(Pipeline& p, const uint8_t* chunk, uint32_t length, uint64_t note) {
    uint8_t* slot = pipeline_slot(p);
    if (!slot) return 1;
    copy_into_slot(slot, chunk, length);
    queue_entry(p, nullptr, length, note);
    return 0;
}

uint32_t pipeline_backlog(Pipeline& p) {
    std::lock_guard<std::mutex> hold(p.lock);
    return p.queued;
}

bool pipeline_walker_behind(void* pipeline) {
    Pipeline& p = *static_cast<Pipeline*>(pipeline);
    if (!p.run || p.all_handed_on.load(std::memory_order_relaxed)) return false;
    uint64_t elapsed = monotonic_ns() - p.started_ns;
    uint64_t waited = p.room_wait_ns.load(std::memory_order_relaxed);
    return elapsed >= 20000000u && waited >= elapsed / 4;
}

bool pipeline_settle(Pipeline& p) {
    std::unique_lock<std::mutex> hold(p.lock);
    wait_for_walker(p, hold, [&] { return p.queued == 0 || p.write_failed; });
    return !p.write_failed;
}

bool pipeline_stop(Pipeline& p) {
    if (!p.run) return false;
    Run& run = *p.run;
    p.all_handed_on.store(true, std::memory_order_relaxed);
    if (p.walker.joinable()) {
        {
            std::lock_guard<std::mutex> hold(p.lock);
            p.closing = true;
        }
        p.work.notify_one();
        p.walker.join();
    }
    run.reporter.before_line = p.previous_before_line;
    run.reporter.before_line_context = p.previous_context;
    run.tar.memory = &run.memory;
    bool failed = run.memory.failed || p.walker_memory.failed;
    run.memory = p.heap;
    run.memory.failed = failed;
    release(run.memory, p.slots);
    p.slots = nullptr;
    p.run = nullptr;
    return p.write_failed;
}

Pipeline::~Pipeline() {
    pipeline_stop(*this);
}
