// stream_window.h: a bounded window over a stream of chunks, between one thread that
// produces them and one that consumes them, in order. It knows nothing of what the bytes
// are.
//
// The producer fills fixed slots and publishes them as entries, in stream order, with
// events (entries without bytes) between them where it likes. The consumer takes the
// entries in the order they were published. Unlike a plain queue, an entry the consumer
// has taken stays in the window until the consumer says it is no longer needed
// (retain_from): the consumer may go back to any entry still retained (rewind) and take
// the stream again from there. A slot's bytes may also be leased to other threads
// (lease, release): the slot is free for the producer again only once its entry has left
// the window and its last lease is released.
//
// Entries are numbered from 0 in the order they are published:
//   retained <= consumed <= published, published - retained <= entry_count
// [retained, consumed) are taken and kept, [consumed, published) wait to be taken.
#pragma once

#include "common/memory.h"

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>

// Slots at most (a slot is a bit of a mask).
constexpr uint32_t WINDOW_SLOTS_MAX = 64;
constexpr uint32_t NO_SLOT = UINT32_MAX;

struct WindowEntry {
    const uint8_t* data; // the chunk's bytes, or null for an event
    uint32_t length;     // of the bytes
    uint32_t slot;       // the slot the bytes lie in (NO_SLOT for an event)
    uint64_t offset;     // where the bytes begin in the stream (an event: where it stands)
    uint64_t note;       // what the producer gave with it
    uint32_t tag;        // what the entry is, for the consumer (0 for a chunk)
    // Whatever the consumer keeps with the entry (the outcome of an event the first time it
    // was taken, say): it is the same entry when taken again after a rewind.
    uint64_t outcome;
};

// What next() found.
enum WindowTake : int {
    WINDOW_ENTRY,   // *entry is the next entry
    WINDOW_END,     // the producer has closed the window and every entry was taken
    WINDOW_STALLED, // nothing to take, and the producer waits for a slot that only a
                    // retain_from or a release can free: the consumer must make room first
};

class StreamWindow {
  public:
    StreamWindow() = default;
    StreamWindow(const StreamWindow&) = delete;
    StreamWindow& operator=(const StreamWindow&) = delete;
    ~StreamWindow();

    // slot_count slots (<= WINDOW_SLOTS_MAX) of slot_size bytes from memory, and room for
    // entry_count entries (a power of two, at least slot_count). False when memory refuses.
    // wake_consumer: entries queued before a sleeping consumer is woken (it is woken at once
    // for an event, at close and when the producer must wait); a sleeping producer is woken
    // once half the slots are free.
    bool start(Memory& memory, uint32_t slot_size, uint32_t slot_count, uint32_t entry_count,
               uint32_t wake_consumer);
    // Releases the slots; the window must be idle (no thread in it, no lease held).
    void finish();

    uint32_t slot_size() const { return slot_size_; }
    uint32_t slot_count() const { return slot_count_; }

    // ---- the producer ----
    // A free slot to fill (waiting while none is free), or null once the consumer stopped
    // the window. publish() then makes it the next entry, with `length` bytes of it.
    uint8_t* slot_to_fill();
    void publish(uint32_t length, uint64_t note = 0);
    // An event as the next entry (waiting while the entries are all in use); false once the
    // consumer stopped the window.
    bool publish_event(uint32_t tag, uint64_t note);
    // Nothing more comes: the consumer meets WINDOW_END after the last entry.
    void close();
    // Entries published and not yet taken (a lower bound: the producer's own view).
    uint64_t backlog() const;

    // ---- the consumer ----
    // The next entry (waiting while there is none and the producer can still publish).
    // may_stall: the consumer can make room itself (it retains entries, or leases of its own
    // will be released once it waits for them), so it is told when the producer waits for
    // room instead of being left to wait; otherwise it waits until the room others make
    // lets the producer go on. before_sleep (when given) is called, without the window's
    // lock, each time before the consumer would sleep (to wake the threads it waits for).
    WindowTake next(WindowEntry** entry, bool may_stall, void (*before_sleep)(void*) = nullptr,
                    void* context = nullptr);
    // The number of the next entry to take.
    uint64_t position() const { return consumed_; }
    // Entries numbered below `first` are no longer needed; first <= position().
    void retain_from(uint64_t first);
    // The retained chunk whose bytes hold stream offset `offset` (events published just
    // before that chunk come before the offset), or UINT64_MAX when none is retained.
    uint64_t entry_at(uint64_t offset) const;
    // Takes the stream again from entry `at` (retained: retained_from() <= at <= position()).
    void rewind(uint64_t at);
    uint64_t retained_from() const { return retained_; }
    // The consumer gives up: the producer's waits return at once (null, false) from now on,
    // nothing more is queued, and next() meets WINDOW_END.
    void stop();
    bool stopped() const;

    // ---- any thread ----
    // A lease on slot's bytes (the consumer takes it, another thread may release it).
    void lease(uint32_t slot) { refs_[slot].fetch_add(1, std::memory_order_relaxed); }
    void release(uint32_t slot);

  private:
    void drop_ref(uint32_t slot);
    void wake_producer_if_room();
    uint32_t free_slots() const;

    Memory* memory_ = nullptr;
    uint8_t* slots_ = nullptr; // slot_count_ * slot_size_ bytes
    uint32_t slot_size_ = 0;
    uint32_t slot_count_ = 0;
    WindowEntry* entries_ = nullptr; // entry_count_ of them: entry n at n & entry_mask_
    uint32_t entry_count_ = 0;
    uint64_t entry_mask_ = 0;
    uint32_t wake_consumer_ = 1;

    // A slot's references: one while its entry is in the window, one per lease. At zero
    // the slot is free (its bit in free_mask_).
    std::atomic<uint32_t> refs_[WINDOW_SLOTS_MAX] = {};

    mutable std::mutex lock_; // guards what follows, and the move of a slot to free_mask_
    std::condition_variable producer_cv_;
    std::condition_variable consumer_cv_;
    uint64_t free_mask_ = 0; // bit i: slot i free
    uint64_t published_ = 0;
    uint64_t consumed_ = 0;       // written by the consumer under the lock
    uint64_t retained_ = 0;       // written by the consumer under the lock
    uint32_t filling_ = NO_SLOT;  // the slot slot_to_fill gave out (producer only)
    uint64_t produced_bytes_ = 0; // stream offset of the next chunk (producer only)
    bool closed_ = false;
    bool stopped_ = false;
    bool producer_waiting_ = false;    // for room that is not there
    bool producer_needs_slot_ = false; // the room it waits for is a slot (and an entry)
    bool consumer_waiting_ = false;
};
