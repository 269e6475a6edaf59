// pipeline.h: one archive on several threads. The driver's thread decodes (or reads) the
// input and hands the chunks on, through a stream window (parallel/stream_window.h), to the
// tar walker on a thread of its own; the walker hands files on to writer threads through
// the threaded output (tar/threaded_output.h). The stages stay single-threaded objects;
// this file wires them.
//
// What the run shows is what the single-threaded run gives: the walker consumes the chunks
// in the order they were handed on; whatever the driver's thread reports goes through the
// window as an event, in order with the chunks; and when the threaded output squashes after
// a failure, the walker takes the stream up again from the point it names, which the
// window still holds.
#pragma once

#include "common/memory.h"
#include "common/report.h"
#include "driver/driver.h"
#include "parallel/stream_window.h"

#include <atomic>
#include <cstdint>
#include <mutex>
#include <sched.h>
#include <thread>

// Chunks in flight at most: enough for the two threads to even out each other's pace, few
// enough that the bytes in flight stay small whatever the archive's size. The gzip path
// queues 64 slots of 32 KiB (2 MiB), or of 128 KiB (8 MiB) with the parallel decoder, whose
// output comes in bursts of whole chunks; the plain path 32 x 64 KiB (2 MiB). A file the
// walker hands on to a writer must fit in a quarter of it with its headers
// (threaded_output.h), so that the walker can always run on past it. Measured figures:
// docs/design.md.
constexpr uint32_t GZIP_PIPELINE_SLOTS = 64;
constexpr uint32_t GZIP_PARALLEL_SLOT_SIZE = 128 * 1024;
constexpr uint32_t PLAIN_PIPELINE_SLOTS = 32;
// Entries of the window: the chunks and the events between them (trailers, diagnostics).
constexpr uint32_t PIPELINE_ENTRIES = 256;
// A sleeping walker is woken once this many chunks are queued (or at an event or the end):
// one wake-up for several chunks when the decoder is much faster.
constexpr uint32_t PIPELINE_WAKE = 8;

// The number of threads a run may use: VORLIX_THREADS when it holds a positive decimal
// number (1: the single-threaded path), else the CPUs the process may run on
// (sched_getaffinity). *from_setting (when given) tells whether VORLIX_THREADS decided.
unsigned pipeline_threads(bool* from_setting = nullptr);

// Writer threads at most on each path (see docs/design.md for why these counts).
constexpr unsigned GZIP_WRITERS_MAX = 4;
constexpr unsigned PLAIN_WRITERS_MAX = 2;
// The writer threads of a run of `threads` threads of which `busy` decode and walk, at most
// `most`.
unsigned writer_threads(unsigned threads, unsigned busy, unsigned most);

// Work the walker's thread does between two chunks (pipeline_queue_step): the outcome is a
// diagnostic to report, or none. It runs once, the first time the walker comes to it; when
// the walker takes the stream up again from before it, the outcome is reported again.
enum StepOutcome : uint32_t { STEP_NOTHING = 0 };
using WalkerStep = uint32_t (*)(void* context, uint32_t value); // 0, or 1 + a Message

struct Pipeline : public DiagnosticSink {
    Run* run = nullptr; // set between pipeline_start and pipeline_stop
    std::thread walker;
    StreamWindow window;
    // The driver thread's reporter while the walker runs: its diagnostics travel through
    // the window as events, and the walker reports them in order.
    Reporter driver_reporter;

    // When set (before pipeline_start), the walker passes each chunk with its note through
    // chunk_step, with step_context, the first time it takes it, before the tar walker does.
    void (*chunk_step)(void* context, const uint8_t* chunk, uint32_t length,
                       uint64_t note) = nullptr;
    WalkerStep step = nullptr; // what a step event runs (pipeline_queue_step)
    void* step_context = nullptr;
    // When set (before pipeline_start), the chunks pushed are gathered into whole slots, a
    // slot queued once full or before an event: join_notes(first, second, second_length)
    // gives a slot's note from the notes of what it holds. Otherwise each chunk pushed is a
    // slot of its own.
    uint64_t (*join_notes)(uint64_t first, uint64_t second, uint32_t second_length) = nullptr;
    uint8_t* gathering = nullptr; // the slot being filled by pipeline_push
    uint32_t gathered = 0;
    uint64_t gathered_note = 0;

    std::atomic<bool> write_failed{false}; // the walk ended at a failed write (reported)
    // A plain archive in a regular file: the stream is source_fd from source_base on, and
    // the walker reads it there again after a squash (source_failed: a read failed).
    int source_fd = -1;
    uint64_t source_base = 0;
    std::atomic<bool> source_failed{false};
    // Set by pipeline_start, which holds place_lock until they are: the walker was started
    // away from the driver's CPU, and takes back `allowed`, the CPUs the process may use,
    // once running (see pipeline.cpp).
    std::mutex place_lock;
    bool placed_apart = false;
    cpu_set_t allowed{};

    // While the walker runs, both threads take memory through the run's allocator: a test
    // or fuzz allocator (which keeps counts or tables) is called under heap_lock, and the
    // walker has a seam of its own so that each thread sets only its own failed flag.
    Memory heap; // the run's seam as it was before pipeline_start
    std::mutex heap_lock;
    Memory walker_memory;

    Pipeline() = default;
    Pipeline(const Pipeline&) = delete;
    Pipeline& operator=(const Pipeline&) = delete;
    ~Pipeline(); // stops the walker (pipeline_stop) if it still runs

    // The driver's thread's diagnostics (driver_reporter's sink): into the window as events.
    void take(Message message, const char* name, const char* detail) override;
};

// Starts the walker thread on run.tar with chunks of at most slot_size bytes, and wires the
// run's seams for several threads. False when the window cannot be allocated or the thread
// cannot start: the run then goes on single-threaded, nothing reported.
bool pipeline_start(Pipeline& pipeline, Run& run, uint32_t slot_size, uint32_t slot_count);

// A free slot for the next chunk (waits while none is free), or nullptr once the walk has
// ended at a failed write. pipeline_publish(length, note) queues it.
uint8_t* pipeline_slot(Pipeline& pipeline);
void pipeline_publish(Pipeline& pipeline, uint32_t length, uint64_t note = 0);

// Copies a chunk of at most slot_size bytes into a slot and queues it with a note for
// chunk_step (or gathers it with those before, join_notes); 0, or 1 once the walk has ended
// at a failed write (nothing more should be handed on).
int pipeline_push(Pipeline& pipeline, const uint8_t* chunk, uint32_t length, uint64_t note = 0);

// The entries queued and not yet consumed: how far the walker is behind.
uint32_t pipeline_backlog(Pipeline& pipeline);

// Queues pipeline.step(step_context, value) for the walker to run once it has consumed every
// chunk queued before; 0, or 1 once the walk has ended at a failed write.
int pipeline_queue_step(Pipeline& pipeline, uint32_t value);

// Lets the walker consume what is queued (and settle the writers), joins it, releases the
// window and puts the run's wiring back as it was (the failed flags of both seams joined in
// run.memory). Returns true when the walk ended at a failed write. Does nothing (false)
// when the pipeline is not running.
bool pipeline_stop(Pipeline& pipeline);

// The end of a compressed input's run, from the decoder's outcome (a GzipOutcome): the
// walker stopped (it may have failed a write after the decoder's last chunk), then the tar
// stream's end looked at. Returns the run's GzipOutcome.
int finish_decoded_run(Run& run, Pipeline& pipeline, int outcome);
