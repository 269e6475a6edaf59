// task_pool.cpp: the pool's threads and its ring of tasks, under one mutex. A worker takes
// the first urgent task not begun, else the oldest not begun; results leave the ring from
// its head, in submission order.
#include "parallel/task_pool.h"

bool TaskPool::start(unsigned workers, size_t capacity) {
    std::lock_guard<std::mutex> lock(mutex_);
    // A ring with slots marks a pool already started, so a later call changes neither capacity nor
    // threads. stop() empties the ring, after which start() works afresh.
    if (!ring_.empty()) return !threads_.empty();
    ring_.resize(capacity ? capacity : 1);
    stopping_ = false;
    for (unsigned i = 0; i < workers; ++i) {
        try {
            threads_.emplace_back(&TaskPool::work, this, i);
        } catch (...) {
            break; // fewer threads: the caller's take() runs what none begins
        }
    }
    return !threads_.empty();
}

bool TaskPool::submit(TaskFunction function, void* context, bool urgent) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (ring_.empty() || count_ == ring_.size()) return false;
        // The tail wraps: with 4 slots, head_ 3 and count_ 2, the task goes to slot (3 + 2) % 4 =
        // 1. count_ includes finished tasks not yet taken, so these too can fill the ring.
        ring_[(head_ + count_) % ring_.size()] = Task{function, context, QUEUED, urgent};
        ++count_;
        ++queued_;
    }
    work_ready_.notify_one();
    return true;
}

size_t TaskPool::pending() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return count_;
}

// Scans from the head in submission order, passing over running and finished tasks; the first
// urgent one ends the scan, so urgent tasks keep their order among themselves.
TaskPool::Task* TaskPool::next_task() {
    if (queued_ == 0) return nullptr;
    Task* first = nullptr;
    for (size_t i = 0; i < count_; ++i) {
        Task& task = ring_[(head_ + i) % ring_.size()];
        if (task.state != QUEUED) continue;
        if (task.urgent) return &task;
        if (!first) first = &task;
    }
    return first;
}

void TaskPool::work(unsigned worker) {
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
        work_ready_.wait(lock, [&] { return stopping_ || queued_ > 0; });
        if (stopping_) return;
        // Not null here: the wait ended with queued_ above 0, and the mutex has been held since.
        Task* task = next_task();
        task->state = RUNNING;
        --queued_;
        ++running_;
        // The task runs unlocked so that others can submit and take meanwhile. Its pointer stays
        // valid: the ring is not resized while in use, and a slot is not reused before its task is
        // DONE and taken.
        lock.unlock();
        task->function(task->context, worker);
        lock.lock();
        task->state = DONE;
        --running_;
        // take() and discard() wait on this one condition for different things, so all waiters are
        // woken.
        task_done_.notify_all();
    }
}

void* TaskPool::take() {
    std::unique_lock<std::mutex> lock(mutex_);
    if (count_ == 0) return nullptr;
    Task& task = ring_[head_];
    if (task.state == QUEUED) {
        // Not begun: run it here (no thread free, or none started).
        task.state = RUNNING;
        --queued_;
        ++running_;
        lock.unlock();
        // Workers are numbered from 0, so the caller's number is one past the last: 3 with three
        // threads, 0 with none.
        task.function(task.context, static_cast<unsigned>(threads_.size()));
        lock.lock();
        task.state = DONE;
        --running_;
        task_done_.notify_all();
    }
    task_done_.wait(lock, [&] { return task.state == DONE; });
    void* context = task.context;
    head_ = (head_ + 1) % ring_.size();
    --count_;
    return context;
}

void* TaskPool::take_if_done() {
    std::lock_guard<std::mutex> lock(mutex_);
    // Only the head counts: a later task that has finished stays behind an unfinished head.
    if (count_ == 0 || ring_[head_].state != DONE) return nullptr;
    void* context = ring_[head_].context;
    head_ = (head_ + 1) % ring_.size();
    --count_;
    return context;
}

void TaskPool::discard() {
    std::unique_lock<std::mutex> lock(mutex_);
    // Tasks not begun are dropped; the begun ones finish.
    for (size_t i = 0; i < count_; ++i) {
        Task& task = ring_[(head_ + i) % ring_.size()];
        if (task.state == QUEUED) task.state = DONE;
    }
    queued_ = 0;
    // Workers still write DONE into their slots, so the ring is reset only once none is running.
    task_done_.wait(lock, [&] { return running_ == 0; });
    head_ = 0;
    count_ = 0;
}

void TaskPool::stop() {
    discard();
    {
        std::lock_guard<std::mutex> lock(mutex_);
        stopping_ = true;
    }
    work_ready_.notify_all();
    // Joined without the mutex, which each worker needs to wake and see stopping_.
    for (std::thread& thread : threads_) thread.join();
    threads_.clear();
    std::lock_guard<std::mutex> lock(mutex_);
    ring_.clear();
    head_ = count_ = queued_ = running_ = 0;
}
