// lanes.h: worker threads that do jobs handed on by one thread, each worker from a lane
// of its own, and tell that thread, in the order the jobs were handed on, how far they are
// all done. It knows nothing of what the jobs do.
//
// Jobs are numbered from 0 in the order they are handed on, whatever their lane. A lane's
// jobs are done one after another in that order, by its worker; lanes run side by side.
// completed() is the count of jobs below which every job is done: the jobs retire in
// order, as a processor's reorder buffer retires instructions, whatever order the lanes
// finish them in. A job reports failure; from the first failed job on (by number), every
// later job is run cancelled (its handler only releases what it holds), so that nothing
// after a failure takes effect that the one handing on cannot take back.
//
// Waits block on condition variables; a sleeping worker is woken once enough jobs wait in
// its lane (wake_at), or by wake_all when the handing thread is about to wait itself.
#pragma once

#include "common/memory.h"

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <pthread.h>
#include <system_error>
#include <thread>
#include <type_traits>

constexpr unsigned LANES_MAX = 8;
constexpr uint64_t NO_JOB = UINT64_MAX;

template <typename Job> class Lanes {
    static_assert(std::is_trivially_copyable_v<Job> &&
                      std::is_trivially_default_constructible_v<Job>,
                  "jobs live in raw memory from the heap seam");

  public:
    // Does job `number`; cancelled: a job numbered before it failed, only clean up. False:
    // failed.
    using Run = bool (*)(void* context, Job& job, uint64_t number, bool cancelled);

    Lanes() = default;
    Lanes(const Lanes&) = delete;
    Lanes& operator=(const Lanes&) = delete;
    ~Lanes() { stop(); }

    // `lanes` workers (<= LANES_MAX) with room for per_lane jobs each (a power of two) from
    // memory; a sleeping worker is woken once wake_at jobs wait in its lane. name: the
    // workers' thread name (for tools that show threads), or null. False (nothing started)
    // when memory or a thread cannot be had.
    bool start(unsigned lanes, uint32_t per_lane, uint32_t wake_at, Run run, void* context,
               Memory& memory, const char* name = nullptr);
    // Lets the workers finish every job handed on, then joins them and releases the rings.
    void stop();
    bool running() const { return lane_count_ > 0; }
    unsigned lanes() const { return lane_count_; }

    // ---- the handing thread ----
    // The next job of `lane` to fill (waiting while the lane is full); publish hands it on
    // and returns its number.
    Job& next_job(unsigned lane);
    uint64_t publish(unsigned lane);
    uint64_t published() const { return published_; }
    // Jobs waiting or running in a lane.
    uint64_t backlog(unsigned lane) const {
        const Lane& l = lanes_[lane];
        return l.queued.load(std::memory_order_relaxed) - l.done.load(std::memory_order_acquire);
    }
    // Every job numbered below the result is done.
    uint64_t completed() const;
    // The first job (by number) that failed, NO_JOB while none has.
    uint64_t first_failed() const { return first_failed_.load(std::memory_order_acquire); }
    // Waits until completed() >= count (count <= published()).
    void wait_completed(uint64_t count);
    // Wakes every sleeping worker that has jobs waiting.
    void wake_all();

  private:
    struct Lane {
        Job* jobs = nullptr;             // per_lane_ of them: the lane's k-th job at k & mask_
        uint64_t* seq = nullptr;         // the numbers of those jobs
        std::atomic<uint64_t> queued{0}; // written by the handing thread
        std::atomic<uint64_t> done{0};   // written by the lane's worker
        std::atomic<bool> sleeping{false};
        std::mutex lock;
        std::condition_variable work;
        std::thread worker;
    };

    void work(unsigned lane);
    void wake(Lane& lane);
    bool lane_full(const Lane& lane) const {
        return lane.queued.load(std::memory_order_relaxed) -
                   lane.done.load(std::memory_order_acquire) >=
               per_lane_;
    }

    Lane lanes_[LANES_MAX];
    unsigned lane_count_ = 0;
    uint32_t per_lane_ = 0;
    uint64_t mask_ = 0;
    uint32_t wake_at_ = 1;
    Run run_ = nullptr;
    void* context_ = nullptr;
    const char* name_ = nullptr;
    Memory* memory_ = nullptr;
    uint64_t published_ = 0; // the handing thread's alone
    std::atomic<uint64_t> first_failed_{NO_JOB};
    std::atomic<bool> stopping_{false};
    // The handing thread waiting for workers (for room or for completion).
    std::mutex wait_lock_;
    std::condition_variable progress_;
    std::atomic<bool> waiting_{false};
};

template <typename Job>
bool Lanes<Job>::start(unsigned lanes, uint32_t per_lane, uint32_t wake_at, Run run, void* context,
                       Memory& memory, const char* name) {
    stop();
    if (lanes == 0 || lanes > LANES_MAX || per_lane == 0 || (per_lane & (per_lane - 1)) != 0)
        return false;
    Memory probe = memory; // no workers means one thread, not a failed run
    probe.failed = false;
    for (unsigned i = 0; i < lanes; ++i) {
        Lane& l = lanes_[i];
        l.jobs = static_cast<Job*>(allocate(probe, size_t{per_lane} * sizeof(Job)));
        l.seq = static_cast<uint64_t*>(allocate(probe, size_t{per_lane} * sizeof(uint64_t)));
        l.queued.store(0, std::memory_order_relaxed);
        l.done.store(0, std::memory_order_relaxed);
        l.sleeping.store(false, std::memory_order_relaxed);
    }
    memory_ = &memory;
    per_lane_ = per_lane;
    mask_ = per_lane - 1;
    wake_at_ = wake_at ? wake_at : 1;
    run_ = run;
    context_ = context;
    name_ = name;
    published_ = 0;
    first_failed_.store(NO_JOB, std::memory_order_relaxed);
    stopping_.store(false, std::memory_order_relaxed);
    bool ok = true;
    for (unsigned i = 0; i < lanes; ++i) ok = ok && lanes_[i].jobs && lanes_[i].seq;
    for (unsigned i = 0; ok && i < lanes; ++i) {
        try {
            lanes_[i].worker = std::thread([this, i] { work(i); });
            lane_count_ = i + 1;
        } catch (const std::system_error&) {
            ok = false;
        }
    }
    if (!ok) stop(); // joins what started and releases the rings
    return ok;
}

template <typename Job> void Lanes<Job>::stop() {
    if (!memory_) return;
    stopping_.store(true, std::memory_order_seq_cst);
    for (unsigned i = 0; i < lane_count_; ++i) {
        Lane& l = lanes_[i];
        {
            std::lock_guard<std::mutex> hold(l.lock);
            l.work.notify_one();
        }
        l.worker.join();
    }
    for (unsigned i = 0; i < LANES_MAX; ++i) {
        release(*memory_, lanes_[i].jobs);
        release(*memory_, lanes_[i].seq);
        lanes_[i].jobs = nullptr;
        lanes_[i].seq = nullptr;
    }
    lane_count_ = 0;
    memory_ = nullptr;
}

template <typename Job> void Lanes<Job>::work(unsigned index) {
    Lane& l = lanes_[index];
    if (name_) pthread_setname_np(pthread_self(), name_);
    uint64_t done = 0;
    for (;;) {
        if (done == l.queued.load(std::memory_order_acquire)) {
            std::unique_lock<std::mutex> hold(l.lock);
            // Seen by the handing thread after its store of queued, or the store seen here.
            l.sleeping.store(true, std::memory_order_seq_cst);
            l.work.wait(hold, [&] {
                return done != l.queued.load(std::memory_order_seq_cst) ||
                       stopping_.load(std::memory_order_relaxed);
            });
            l.sleeping.store(false, std::memory_order_relaxed);
            if (done == l.queued.load(std::memory_order_acquire)) return; // stopping, all done
        }
        uint64_t number = l.seq[done & mask_];
        bool cancelled = number > first_failed_.load(std::memory_order_acquire);
        if (!run_(context_, l.jobs[done & mask_], number, cancelled)) {
            uint64_t first = first_failed_.load(std::memory_order_relaxed);
            while (number < first &&
                   !first_failed_.compare_exchange_weak(first, number, std::memory_order_acq_rel))
                ;
        }
        l.done.store(++done, std::memory_order_seq_cst);
        if (waiting_.load(std::memory_order_seq_cst)) {
            std::lock_guard<std::mutex> hold(wait_lock_);
            progress_.notify_one();
        }
    }
}

template <typename Job> void Lanes<Job>::wake(Lane& l) {
    if (!l.sleeping.load(std::memory_order_seq_cst)) return;
    std::lock_guard<std::mutex> hold(l.lock);
    l.work.notify_one();
}

template <typename Job> Job& Lanes<Job>::next_job(unsigned lane) {
    Lane& l = lanes_[lane];
    if (lane_full(l)) {
        wake(l);
        std::unique_lock<std::mutex> hold(wait_lock_);
        waiting_.store(true, std::memory_order_seq_cst);
        progress_.wait(hold, [&] { return !lane_full(l); });
        waiting_.store(false, std::memory_order_relaxed);
    }
    return l.jobs[l.queued.load(std::memory_order_relaxed) & mask_];
}

template <typename Job> uint64_t Lanes<Job>::publish(unsigned lane) {
    Lane& l = lanes_[lane];
    uint64_t queued = l.queued.load(std::memory_order_relaxed);
    l.seq[queued & mask_] = published_;
    l.queued.store(queued + 1, std::memory_order_seq_cst);
    if (queued + 1 - l.done.load(std::memory_order_relaxed) >= wake_at_) wake(l);
    return published_++;
}

template <typename Job> uint64_t Lanes<Job>::completed() const {
    uint64_t least = published_;
    for (unsigned i = 0; i < lane_count_; ++i) {
        const Lane& l = lanes_[i];
        uint64_t done = l.done.load(std::memory_order_acquire);
        // The lane's first job not done: its number was written before it was queued, and
        // stays until the worker has passed it.
        if (done < l.queued.load(std::memory_order_relaxed) && l.seq[done & mask_] < least)
            least = l.seq[done & mask_];
    }
    return least;
}

template <typename Job> void Lanes<Job>::wait_completed(uint64_t count) {
    if (completed() >= count) return;
    wake_all();
    std::unique_lock<std::mutex> hold(wait_lock_);
    waiting_.store(true, std::memory_order_seq_cst);
    progress_.wait(hold, [&] { return completed() >= count; });
    waiting_.store(false, std::memory_order_relaxed);
}

template <typename Job> void Lanes<Job>::wake_all() {
    for (unsigned i = 0; i < lane_count_; ++i)
        if (backlog(i) > 0) wake(lanes_[i]);
}
