// stream_window.cpp: the window's slots, entries, waits and wake-ups.
#include "parallel/stream_window.h"

StreamWindow::~StreamWindow() {
    finish();
}

bool StreamWindow::start(Memory& memory, uint32_t slot_size, uint32_t slot_count,
                         uint32_t entry_count, uint32_t wake_consumer) {
    finish();
    if (slot_count == 0 || slot_count > WINDOW_SLOTS_MAX || entry_count < slot_count ||
        (entry_count & (entry_count - 1)) != 0)
        return false;
    Memory probe = memory; // a window that cannot be had means one thread, not a failed run
    probe.failed = false;
    slots_ = static_cast<uint8_t*>(allocate(probe, size_t{slot_count} * slot_size));
    entries_ =
        static_cast<WindowEntry*>(allocate(probe, size_t{entry_count} * sizeof(WindowEntry)));
    if (!slots_ || !entries_) {
        ::release(memory, slots_);
        ::release(memory, entries_);
        slots_ = nullptr;
        entries_ = nullptr;
        return false;
    }
    memory_ = &memory;
    slot_size_ = slot_size;
    slot_count_ = slot_count;
    entry_count_ = entry_count;
    entry_mask_ = entry_count - 1;
    wake_consumer_ = wake_consumer ? wake_consumer : 1;
    for (uint32_t i = 0; i < slot_count; ++i) refs_[i].store(0, std::memory_order_relaxed);
    free_mask_ = slot_count == 64 ? ~uint64_t{0} : (uint64_t{1} << slot_count) - 1;
    published_ = consumed_ = retained_ = 0;
    filling_ = NO_SLOT;
    produced_bytes_ = 0;
    closed_ = stopped_ = producer_waiting_ = consumer_waiting_ = false;
    return true;
}

void StreamWindow::finish() {
    if (!memory_) return;
    ::release(*memory_, slots_);
    ::release(*memory_, entries_);
    slots_ = nullptr;
    entries_ = nullptr;
    memory_ = nullptr;
}

uint32_t StreamWindow::free_slots() const {
    return static_cast<uint32_t>(__builtin_popcountll(free_mask_));
}

// With the lock held. A producer woken no longer counts as waiting (the consumer is told
// of a wait only while there is no room): the room it is woken for is there until it takes
// it, as only it takes room.
void StreamWindow::wake_producer_if_room() {
    if (!producer_waiting_) return;
    bool room = (!producer_needs_slot_ || free_slots() >= (slot_count_ + 1) / 2) &&
                published_ - retained_ < entry_count_;
    if (stopped_ || room) {
        producer_waiting_ = false;
        producer_cv_.notify_one();
    }
}

uint8_t* StreamWindow::slot_to_fill() {
    std::unique_lock<std::mutex> hold(lock_);
    if (free_mask_ == 0 || published_ - retained_ >= entry_count_) {
        producer_waiting_ = true;
        producer_needs_slot_ = true;
        // The consumer may have nothing to take: it must learn that the producer waits.
        if (consumer_waiting_) consumer_cv_.notify_one();
        producer_cv_.wait(hold, [&] {
            return stopped_ || (free_mask_ != 0 && published_ - retained_ < entry_count_);
        });
        producer_waiting_ = false;
    }
    if (stopped_) return nullptr;
    uint32_t slot = static_cast<uint32_t>(__builtin_ctzll(free_mask_));
    free_mask_ &= ~(uint64_t{1} << slot);
    filling_ = slot;
    return slots_ + size_t{slot} * slot_size_;
}

void StreamWindow::publish(uint32_t length, uint64_t note) {
    uint32_t slot = filling_;
    filling_ = NO_SLOT;
    refs_[slot].store(1, std::memory_order_relaxed); // the window's own
    std::lock_guard<std::mutex> hold(lock_);
    WindowEntry& e = entries_[published_ & entry_mask_];
    e = WindowEntry{slots_ + size_t{slot} * slot_size_, length, slot, produced_bytes_, note, 0, 0};
    produced_bytes_ += length;
    ++published_;
    if (consumer_waiting_ && published_ - consumed_ >= wake_consumer_) consumer_cv_.notify_one();
}

bool StreamWindow::publish_event(uint32_t tag, uint64_t note) {
    std::unique_lock<std::mutex> hold(lock_);
    if (published_ - retained_ >= entry_count_) {
        producer_waiting_ = true;
        producer_needs_slot_ = false;
        if (consumer_waiting_) consumer_cv_.notify_one();
        producer_cv_.wait(hold, [&] { return stopped_ || published_ - retained_ < entry_count_; });
        producer_waiting_ = false;
    }
    if (stopped_) return false;
    entries_[published_ & entry_mask_] =
        WindowEntry{nullptr, 0, NO_SLOT, produced_bytes_, note, tag, 0};
    ++published_;
    if (consumer_waiting_) consumer_cv_.notify_one();
    return true;
}

void StreamWindow::close() {
    std::lock_guard<std::mutex> hold(lock_);
    closed_ = true;
    if (consumer_waiting_) consumer_cv_.notify_one();
}

uint64_t StreamWindow::backlog() const {
    std::lock_guard<std::mutex> hold(lock_);
    return published_ - consumed_;
}

WindowTake StreamWindow::next(WindowEntry** entry, bool may_stall, void (*before_sleep)(void*),
                              void* context) {
    std::unique_lock<std::mutex> hold(lock_);
    bool told = before_sleep == nullptr;
    if (stopped_) return WINDOW_END;
    while (consumed_ == published_) {
        if (closed_ || stopped_) return WINDOW_END;
        if (producer_waiting_ && may_stall) return WINDOW_STALLED;
        if (!told) {
            hold.unlock();
            before_sleep(context);
            told = true;
            hold.lock();
            continue;
        }
        // Nothing to take: a producer waiting for room that is there goes on now, whether or
        // not it is the room it is usually woken for.
        if (producer_waiting_ && (!producer_needs_slot_ || free_mask_ != 0) &&
            published_ - retained_ < entry_count_) {
            producer_waiting_ = false;
            producer_cv_.notify_one();
        }
        consumer_waiting_ = true;
        consumer_cv_.wait(hold);
        consumer_waiting_ = false;
    }
    *entry = &entries_[consumed_ & entry_mask_];
    ++consumed_;
    return WINDOW_ENTRY;
}

void StreamWindow::retain_from(uint64_t first) {
    std::lock_guard<std::mutex> hold(lock_);
    if (first > consumed_) first = consumed_;
    while (retained_ < first) {
        const WindowEntry& e = entries_[retained_ & entry_mask_];
        ++retained_;
        if (e.slot != NO_SLOT) drop_ref(e.slot);
    }
    wake_producer_if_room();
}

// With the lock held.
void StreamWindow::drop_ref(uint32_t slot) {
    if (refs_[slot].fetch_sub(1, std::memory_order_acq_rel) == 1) free_mask_ |= uint64_t{1} << slot;
}

void StreamWindow::release(uint32_t slot) {
    // The last reference moves the slot to the free mask under the lock, so that a producer
    // deciding to wait sees it.
    uint32_t refs = refs_[slot].load(std::memory_order_relaxed);
    while (refs > 1 &&
           !refs_[slot].compare_exchange_weak(refs, refs - 1, std::memory_order_acq_rel))
        ;
    if (refs > 1) return;
    std::lock_guard<std::mutex> hold(lock_);
    drop_ref(slot);
    wake_producer_if_room();
}

uint64_t StreamWindow::entry_at(uint64_t offset) const {
    std::lock_guard<std::mutex> hold(lock_);
    for (uint64_t n = retained_; n < published_; ++n) {
        const WindowEntry& e = entries_[n & entry_mask_];
        // Events at the offset stand before its byte: the consumer took them before it.
        if (e.length > 0 && offset >= e.offset && offset < e.offset + e.length) return n;
    }
    return UINT64_MAX;
}

void StreamWindow::rewind(uint64_t at) {
    std::lock_guard<std::mutex> hold(lock_);
    if (at >= retained_ && at <= consumed_) consumed_ = at;
}

void StreamWindow::stop() {
    std::lock_guard<std::mutex> hold(lock_);
    stopped_ = true;
    producer_cv_.notify_all();
}

bool StreamWindow::stopped() const {
    std::lock_guard<std::mutex> hold(lock_);
    return stopped_;
}
