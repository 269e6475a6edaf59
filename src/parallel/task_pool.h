// task_pool.h: worker threads that run submitted tasks, whose results are taken back in
// the order they were submitted. It knows nothing of what the tasks do: a task is a
// function and its context, and "taking" it returns the context once the function has run.
// Tasks begin in submission order, except that one submitted as urgent begins before every
// task not yet begun.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <thread>
#include <vector>

using TaskFunction = void (*)(void* context, unsigned worker);

class TaskPool {
  public:
    TaskPool() = default;
    TaskPool(const TaskPool&) = delete;
    TaskPool& operator=(const TaskPool&) = delete;
    ~TaskPool() { stop(); }

    // Starts `workers` threads (once; later calls keep the first count). False when no
    // thread could be started; tasks can then still be submitted and are run by take().
    bool start(unsigned workers, size_t capacity);
    unsigned workers() const { return static_cast<unsigned>(threads_.size()); }
    // Queues a task; false when `capacity` tasks are already submitted and not taken.
    bool submit(TaskFunction function, void* context, bool urgent = false);
    // Tasks submitted and not yet taken.
    size_t pending() const;
    // Waits until the oldest task not yet taken has run, and returns its context (nullptr
    // when none is pending). A task no worker has begun is run here on the caller's thread.
    void* take();
    // The same when the oldest task has run already; nullptr (nothing taken) otherwise.
    void* take_if_done();
    // Drops the tasks no worker has begun and waits for those running: afterwards nothing
    // is pending. Their contexts are not returned (the caller owns them still).
    void discard();
    // Ends the threads (pending tasks are discarded first).
    void stop();

  private:
    enum TaskState : unsigned char { QUEUED, RUNNING, DONE };
    struct Task {
        TaskFunction function;
        void* context;
        TaskState state;
        bool urgent;
    };
    void work(unsigned worker);
    // The task a worker begins next: the first urgent queued one, else the first queued
    // one; nullptr when none is queued. Called with the mutex held.
    Task* next_task();

    mutable std::mutex mutex_;
    std::condition_variable work_ready_; // a task queued, or stopping
    std::condition_variable task_done_;  // a task finished
    std::vector<std::thread> threads_;
    std::vector<Task> ring_; // capacity slots; head_ the oldest not taken
    size_t head_ = 0;
    size_t count_ = 0;
    size_t queued_ = 0;  // tasks in state QUEUED
    size_t running_ = 0; // tasks in state RUNNING
    bool stopping_ = false;
};
