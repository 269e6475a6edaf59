// pipeline.h: one archive on two threads. The driver's thread decodes (or reads) the input
// and hands the chunks on, through a bounded queue of fixed buffers, to the tar walker on a
// thread of its own. The stages stay single-threaded objects; the queue and its lock live
// here only.
//
// What the run shows is what the single-threaded run gives: the walker consumes the chunks
// in the order they were handed on, in the same lengths, and every line the driver's thread
// reports waits (Reporter::before_line) until the walker has consumed every chunk handed on
// before it. Once a write has failed in the walker, nothing more is consumed and the
// driver's thread reports nothing more, as if the run had ended at that write.
#pragma once

#include "common/memory.h"
#include "driver/driver.h"

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <sched.h>
#include <thread>

// Chunks in flight at most: enough for the two threads to even out each other's pace, few
// enough that the bytes in flight stay small whatever the archive's size. An archive's
// stretches of many small files hold the walker back and its large files the decoder, so
// the gzip path queues 32 x 32 KiB (1 MiB: the decoder runs ahead through a stretch of
// small files and the walker catches up in the large ones; go-src .tar.gz ran a tenth
// slower with 16, and 64 cost small archives the first touch of 2 MiB of slots). The plain
// path's reader is far ahead. From a pipe its slots stay held until the writers have
// written what they lend (from a regular file the writers copy from the archive itself, and
// a slot is free once walked): 32 x 64 KiB (2 MiB) lets the walker run ahead of a writer
// busy with a large directory (go-src .tar, interleaved runs: 128 ms against 151 with 16;
// 64 gave 120 ms for twice the memory, and a run over a gigabyte of zero blocks then took
// 12 MB more than a tiny archive under ThreadSanitizer, past the fault tests' margin of
// 8 MB).
constexpr uint32_t PIPELINE_SLOTS = 32; // the most either path queues (at most 64)
constexpr uint32_t GZIP_PIPELINE_SLOTS = 32;
constexpr uint32_t PLAIN_PIPELINE_SLOTS = 32;
// A thread asleep on the queue is woken only once PIPELINE_WAKE chunks are queued (the
// walker) or half the slots are free (the driver's thread), or when the queue must empty
// (before a line, at the end) or a write has failed: when one thread is much faster than
// the other, one wake-up for several chunks instead of one per chunk. The walker is woken
// early (a walker waiting for half of a long queue starts a small archive late).
constexpr uint32_t PIPELINE_WAKE = 8;

// The number of threads a run may use: VORLIX_THREADS when it holds a positive decimal
// number (1: the single-threaded path), else the CPUs the process may run on
// (sched_getaffinity). On the gzip path one decodes and one walks the archive; on the
// plain path one thread reads and one walks (three threads or more); the rest write the
// files' content (writer_threads).
// *from_setting (when given) tells whether VORLIX_THREADS decided.
unsigned pipeline_threads(bool* from_setting = nullptr);

// Writer threads at most. More gain nothing: they create files in directories of their
// own, but the kernel's locks of the file system and of memory make each file dearer the
// more threads do it. On the gzip path the writers also share the decoding thread's caches:
// 6 made go-src .tar.gz slower (272 -> 284 ms on tmpfs). On the plain path, whose writers
// copy from the archive and so are not held back by the chunks they read, 6 made go-src
// .tar faster (tmpfs 125 -> 113 ms, ext4 218 -> 209 ms), 8 no faster than 6.
constexpr unsigned GZIP_WRITERS_MAX = 4;
constexpr unsigned PLAIN_WRITERS_MAX = 6;
// Jobs in flight at most for the writers (see pool_start). On the plain path the walking
// thread, which waits for room once the writers hold them all, runs further ahead with
// more (go-src .tar, interleaved runs: tmpfs 99 -> 91 ms, ext4 174 -> 157 ms with 1,024
// against 512; 2,048 gained 2% more). The gzip path gains nothing from more (the decoding
// sets the pace), and keeps the smaller tables.
constexpr uint32_t GZIP_WRITER_JOBS = 512;
constexpr uint32_t PLAIN_WRITER_JOBS = 1024;
// The writer threads of a run of `threads` threads of which `busy` decode and walk, at most
// `most`.
unsigned writer_threads(unsigned threads, unsigned busy, unsigned most);

// Work the walker's thread does between two chunks (pipeline_queue_step).
using WalkerStep = void (*)(void* context, uint32_t value);

struct Pipeline {
    Run* run = nullptr; // set between pipeline_start and pipeline_stop
    std::thread walker;
    std::thread::id driver_thread; // the thread that hands chunks on

    uint8_t* slots = nullptr; // slot_count buffers of slot_size bytes (from the seam)
    uint32_t slot_size = 0;
    uint32_t slot_count = 0; // <= PIPELINE_SLOTS
    // The queue's entries (at most slot_count): a chunk, its length and note, in slot
    // slot_of; or, when its step is set, no chunk: the walker calls the step with
    // step_context and the entry's value (held in lengths), in order with the chunks.
    uint32_t lengths[PIPELINE_SLOTS] = {};
    WalkerStep steps[PIPELINE_SLOTS] = {};
    uint64_t notes[PIPELINE_SLOTS] = {}; // given with each chunk (pipeline_push)
    uint8_t slot_of[PIPELINE_SLOTS] = {};
    uint32_t filling = 0; // the free slot pipeline_slot gave out (the driver's thread only)

    // When set (before the first chunk), the walker passes each chunk with its note through
    // chunk_step, with step_context, before the tar walker takes it.
    void (*chunk_step)(void* context, const uint8_t* chunk, uint32_t length,
                       uint64_t note) = nullptr;
    void* step_context = nullptr;
    // When >= 0 (set before pipeline_start), every chunk's bytes lie in this regular file
    // too, at the offset its note gives: the writers copy a file's content from there, and
    // the chunk's slot is free again once walked (FileOutput::lend_chunk).
    int source_fd = -1;

    std::mutex lock;              // guards the eleven fields below
    std::condition_variable work; // the walker waits for a chunk or for closing
    std::condition_variable room; // the driver's thread waits for a free slot or an empty queue
    // The queued entries are head, head + 1, ... (mod slot_count), oldest first; the walker
    // takes head, which leaves the queue once walked. Each slot is free, or holds a queued
    // chunk, or is held: walked, with content lent to the writers (FileOutput::lend_chunk)
    // that they are done with once lent_done(marks[slot]) holds. Held slots are freed in
    // any order: a writer behind keeps only the slots it still reads.
    uint32_t head = 0;      // < slot_count
    uint32_t queued = 0;    // <= slot_count
    uint64_t free_mask = 0; // bit i: slot i is free
    uint64_t held_mask = 0; // bit i: slot i is held (written by the walker alone)
    PoolMark marks[PIPELINE_SLOTS] = {};
    bool closing = false;        // nothing more comes: the walker ends when the queue is empty
    bool write_failed = false;   // tar_consume failed (reported): later chunks are dropped
    bool walker_waiting = false; // the walker sleeps on work
    bool driver_waiting = false; // the driver's thread sleeps on room
    // Set by pipeline_start, which holds the lock until they are: the walker was started
    // away from the driver's CPU, and takes back `allowed`, the CPUs the process may use,
    // once running (place_apart).
    bool placed_apart = false;
    cpu_set_t allowed{};

    // While the walker runs, both threads take memory through the run's allocator: a test
    // or fuzz allocator (which keeps counts or tables) is called under heap_lock, and the
    // walker has a seam of its own so that each thread sets only its own failed flag.
    Memory heap; // the run's seam as it was before pipeline_start
    std::mutex heap_lock;
    Memory walker_memory;

    // How long the driver's thread waited for free slots since the walker started (at
    // started_ns, CLOCK_MONOTONIC): see pipeline_walker_behind.
    std::atomic<uint64_t> room_wait_ns{0};
    uint64_t started_ns = 0;
    // Set once the driver's thread has handed on its last chunk (pipeline_stop): nothing
    // is held back any more.
    std::atomic<bool> all_handed_on{false};

    // The reporter's check before pipeline_start, asked after the pipeline's own.
    bool (*previous_before_line)(void* context) = nullptr;
    void* previous_context = nullptr;

    Pipeline() = default;
    Pipeline(const Pipeline&) = delete;
    Pipeline& operator=(const Pipeline&) = delete;
    ~Pipeline(); // stops the walker (pipeline_stop) if it still runs
};

// Starts the walker thread on run.tar with chunks of at most slot_size bytes, and wires the
// run's reporter and seams for two threads. False when the slots cannot be allocated or
// the thread cannot start: the run then goes on single-threaded, nothing reported.
bool pipeline_start(Pipeline& pipeline, Run& run, uint32_t slot_size, uint32_t slot_count);

// A free slot for the next chunk (waits while every slot is queued), or nullptr once a
// write has failed in the walker. pipeline_publish(length, note) queues it.
uint8_t* pipeline_slot(Pipeline& pipeline);
void pipeline_publish(Pipeline& pipeline, uint32_t length, uint64_t note = 0);

// Copies a chunk of at most slot_size bytes into a slot and queues it with a note for
// chunk_step; 0, or 1 once a write has failed in the walker (nothing more should be handed
// on).
int pipeline_push(Pipeline& pipeline, const uint8_t* chunk, uint32_t length, uint64_t note = 0);

// The entries queued and not yet consumed: how far the walker is behind.
uint32_t pipeline_backlog(Pipeline& pipeline);

// Queues step(step_context, value) for the walker to call once it has consumed every
// chunk queued before; 0, or 1 once a write has failed in the walker (steps after that
// point are not called, as the chunks are not consumed).
int pipeline_queue_step(Pipeline& pipeline, WalkerStep step, uint32_t value);

// True (for FileOutput::use_writers) when the driver's thread has spent a quarter of the
// run so far, and 20 ms at least, waiting for free slots, and still has chunks to hand on:
// the walker, not the decoding, sets the pace, and writer threads would take work off it.
// Once the decoding has ended, what is left is in the queue (1 MiB at most), and writers
// started then cost more than they save (a small archive on a disk, whose walker is slow,
// started them in a sixth of its runs, in its last few milliseconds). Writer threads slow the
// decoding thread down by about a sixth on this machine (they share its caches), so they
// pay only when the walker is well behind. pipeline: a Pipeline.
bool pipeline_walker_behind(void* pipeline);

// Waits until the walker has consumed every chunk queued; false when a write failed.
bool pipeline_settle(Pipeline& pipeline);

// Lets the walker consume what is queued, joins it, releases the slots and puts the run's
// wiring back as it was (the failed flags of both seams joined in run.memory). Returns true
// when a write failed in the walker. Does nothing (false) when the pipeline is not running.
bool pipeline_stop(Pipeline& pipeline);
