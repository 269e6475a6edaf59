// pipeline.cpp: the walker's thread and its loop over the stream window (chunks into the
// tar walker, events reported in order, the stream taken up again after a squash), and
// the wiring of the run for several threads.
#include "driver/pipeline.h"

#include "tar/tar_consumer.h"
#include "tar/threaded_output.h"

#include <cstdlib>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#include <cerrno>
#include <cstring>
#include <pthread.h>
#include <sched.h>
#include <system_error>
#include <unistd.h>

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

unsigned writer_threads(unsigned threads, unsigned busy, unsigned most) {
    if (threads <= busy) return 0;
    return threads - busy < most ? threads - busy : most;
}

// What a window entry that is no chunk is.
enum EventTag : uint32_t {
    EVENT_DIAGNOSTIC = 1, // note: a Message the driver's thread reported
    EVENT_STEP = 2,       // note: the value for Pipeline::step
};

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

// The C library's allocator may be called from several threads as it is; any other goes
// through the lock.
static Memory seam_for_threads(Pipeline& p) {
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

namespace {

void wake_writers(void* threaded) {
    static_cast<ThreadedOutput*>(threaded)->wake_writers();
}

// The walker's loop and what it keeps.
struct Walk {
    Pipeline& p;
    Run& run;
    ThreadedOutput* threaded; // the tar walker's sink when it hands files on, else null
    uint64_t walked = 0;      // entries taken at least once: those below came before
    uint64_t resume_at = 0;   // bytes of the stream before this offset were walked already
    uint64_t retained = 0;    // the stream offset kept from, last asked

    // After a failure: the stream is taken up again from the point the threaded output
    // squashed back to (true), or the walk ends there.
    bool take_up_again() {
        ResumePoint point;
        if (!threaded || !threaded->squash(&point)) {
            p.write_failed.store(true);
            p.window.stop();
            return false;
        }
        if (threaded->rereadable()) return read_again(point);
        uint64_t at = p.window.entry_at(point.offset);
        if (at == UINT64_MAX) { // cannot happen: the window retains from every checkpoint
            p.write_failed.store(true);
            p.window.stop();
            return false;
        }
        tar_resume(run.tar, point);
        p.window.rewind(at);
        resume_at = point.offset;
        return true;
    }

    // A plain archive in a regular file is taken up again by reading it from the point on,
    // to its end, on this thread; the rest of the window is not needed.
    bool read_again(const ResumePoint& point) {
        p.window.stop();
        tar_resume(run.tar, point);
        uint8_t buffer[PLAIN_CHUNK_SIZE];
        for (uint64_t at = p.source_base + point.offset;;) {
            ssize_t got = pread(p.source_fd, buffer, sizeof buffer, static_cast<off_t>(at));
            if (got < 0 && errno == EINTR) continue;
            if (got < 0) p.source_failed.store(true);
            if (got <= 0) break;
            at += static_cast<uint64_t>(got);
            if (tar_consume(run.tar, buffer, static_cast<uint32_t>(got)) != TAR_OK) {
                p.write_failed.store(true);
                break;
            }
        }
        return false; // the walk is over
    }

    // Entries the walk will not take again leave the window.
    void retain() {
        uint64_t offset = threaded ? threaded->retain_offset() : UINT64_MAX;
        if (offset == UINT64_MAX) {
            p.window.retain_from(p.window.position());
        } else if (offset != retained) {
            uint64_t at = p.window.entry_at(offset);
            p.window.retain_from(at == UINT64_MAX ? p.window.position() : at);
        }
        retained = offset;
    }

    void chunk(WindowEntry& e, bool first) {
        if (first && p.chunk_step) p.chunk_step(p.step_context, e.data, e.length, e.note);
        uint32_t skip = resume_at > e.offset ? static_cast<uint32_t>(resume_at - e.offset) : 0;
        if (threaded) threaded->set_chunk(e.slot, e.data, e.length, e.offset);
        if (skip < e.length && tar_consume(run.tar, e.data + skip, e.length - skip) != TAR_OK)
            take_up_again();
    }

    void event(WindowEntry& e, bool first) {
        if (first) {
            if (e.tag == EVENT_DIAGNOSTIC)
                e.outcome = 1 + e.note;
            else if (p.step)
                e.outcome = p.step(p.step_context, static_cast<uint32_t>(e.note));
        }
        if (e.outcome) report(run.reporter, static_cast<Message>(e.outcome - 1));
    }

    void loop() {
        for (;;) {
            WindowEntry* e = nullptr;
            bool may_stall = threaded && threaded->retain_offset() != UINT64_MAX;
            WindowTake take =
                p.window.next(&e, may_stall, threaded ? wake_writers : nullptr, threaded);
            if (take == WINDOW_STALLED) {
                if (!threaded->make_room() && !take_up_again()) continue; // drains to the end
                retain();
                continue;
            }
            if (take == WINDOW_END) {
                // Every file handed on is written before the walk ends; a failure among them
                // takes the stream up again.
                if (threaded && !p.window.stopped() && !threaded->settle() && take_up_again())
                    continue;
                break;
            }
            uint64_t number = p.window.position() - 1;
            bool first = number >= walked;
            if (first) walked = number + 1;
            if (e->length > 0)
                chunk(*e, first);
            else
                event(*e, first);
            if (p.window.stopped()) continue; // drains to WINDOW_END
            retain();
        }
    }
};

void walk_chunks(Pipeline& p) {
    {
        std::lock_guard<std::mutex> hold(p.place_lock);
        // Started away from the driver's CPU (pipeline_start, done once this lock is held):
        // from here on the scheduler may place this thread, and the writers it starts, on any
        // CPU.
        if (p.placed_apart) sched_setaffinity(0, sizeof p.allowed, &p.allowed);
    }
    pthread_setname_np(pthread_self(), "vorlix walker");
    Run& run = *p.run;
    ThreadedOutput* threaded = run.tar.sink == &run.threaded ? &run.threaded : nullptr;
    Walk walk{p, run, threaded};
    walk.loop();
}

} // namespace

// The slot being gathered goes to the walker, before an event or the end.
static void publish_gathered(Pipeline& p) {
    if (!p.gathering) return;
    p.window.publish(p.gathered, p.gathered_note);
    p.gathering = nullptr;
}

void Pipeline::take(Message message, const char* name, const char* detail) {
    // The driver's thread reports no names while the walker runs.
    (void)name;
    (void)detail;
    publish_gathered(*this);
    window.publish_event(EVENT_DIAGNOSTIC, static_cast<uint64_t>(message));
}

// ---- the driver's side ----------------------------------------------------------------

// A scheduler may put a new thread on the CPU of the thread that made it, where it waits
// until that thread sleeps or its time slice ends: the walker would then start only once
// the decoder has filled the window. So the walker starts on any CPU the process may use
// but the driver's, and takes them all back once running (walk_chunks). Nothing is done
// when the driver's CPU is the only one allowed or cannot be known. Measured figures:
// docs/design.md.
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
    if (!p.window.start(run.memory, slot_size, slot_count, PIPELINE_ENTRIES, PIPELINE_WAKE))
        return false;
    p.run = &run;
    p.write_failed.store(false);

    p.heap = run.memory;
    Memory shared = seam_for_threads(p);
    shared.failed = run.memory.failed;
    run.memory = shared;
    p.walker_memory = seam_for_threads(p);
    run.tar.memory = &p.walker_memory;
    p.driver_reporter = Reporter{};
    p.driver_reporter.sink = &p;
    std::unique_lock<std::mutex> hold(p.place_lock); // the walker waits for its placement
    try {
        p.walker = std::thread(walk_chunks, std::ref(p));
    } catch (const std::system_error&) {
        hold.unlock();
        pipeline_stop(p); // nothing to join: only the wiring goes back
        return false;
    }
    place_apart(p);
    return true;
}

uint8_t* pipeline_slot(Pipeline& p) {
    return p.window.slot_to_fill();
}

void pipeline_publish(Pipeline& p, uint32_t length, uint64_t note) {
    p.window.publish(length, note);
}

// The copy of a chunk into its slot, with stores that go around the caches where the
// processor has them (SSE2): the slot was last read by the walker's thread, and ordinary
// stores would first fetch each of its lines back from that thread's cache or the shared
// one, only to overwrite them. The walker reads the chunk from memory instead, which costs
// it less than the fetches cost the decoding thread (measured: docs/design.md).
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
    if (p.gathering && p.gathered + length > p.window.slot_size()) publish_gathered(p);
    if (!p.gathering) {
        p.gathering = pipeline_slot(p);
        if (!p.gathering) return 1;
        p.gathered = 0;
    }
    copy_into_slot(p.gathering + p.gathered, chunk, length);
    p.gathered_note = p.gathered ? p.join_notes(p.gathered_note, note, length) : note;
    p.gathered += length;
    if (!p.join_notes || p.gathered == p.window.slot_size()) publish_gathered(p);
    return 0;
}

uint32_t pipeline_backlog(Pipeline& p) {
    return static_cast<uint32_t>(p.window.backlog());
}

int pipeline_queue_step(Pipeline& p, uint32_t value) {
    publish_gathered(p);
    return p.window.publish_event(EVENT_STEP, value) ? 0 : 1;
}

bool pipeline_stop(Pipeline& p) {
    if (!p.run) return false;
    Run& run = *p.run;
    publish_gathered(p);
    p.window.close();
    if (p.walker.joinable()) p.walker.join();
    run.tar.memory = &run.memory;
    bool failed = run.memory.failed || p.walker_memory.failed;
    run.memory = p.heap;
    run.memory.failed = failed;
    p.window.finish();
    p.run = nullptr;
    return p.write_failed.load();
}

int finish_decoded_run(Run& run, Pipeline& pipeline, int outcome) {
    if (pipeline_stop(pipeline)) return GZIP_STOPPED;
    if (outcome != GZIP_DONE) return outcome;
    if (tar_finish(run.tar, false)) {
        report(run.reporter, Message::NOT_AN_ARCHIVE);
        run.reporter.not_an_archive = true;
    }
    return GZIP_DONE;
}

Pipeline::~Pipeline() {
    pipeline_stop(*this);
}
