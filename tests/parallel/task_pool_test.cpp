// The task pool: results come back in submission order whatever order tasks finish in, an
// urgent task begins before those queued before it, discard drops what has not begun, and
// with no thread the taker runs the tasks itself.
#include "parallel/task_pool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

namespace {

// A task that waits until released, then records that it began (in `begun`).
struct Gate {
    std::atomic<bool> open{false};
    std::mutex lock;
    std::vector<int> begun;
};

struct Job {
    Gate* gate;
    int id;
    unsigned worker = ~0u;
};

void gated(void* context, unsigned worker) {
    Job& job = *static_cast<Job*>(context);
    job.worker = worker;
    {
        std::lock_guard<std::mutex> hold(job.gate->lock);
        job.gate->begun.push_back(job.id);
    }
    while (!job.gate->open.load()) std::this_thread::yield();
}

size_t begun_count(Gate& gate) {
    std::lock_guard<std::mutex> hold(gate.lock);
    return gate.begun.size();
}

// Tasks that take longer the earlier they were submitted.
void slower_first(void* context, unsigned worker) {
    Job& job = *static_cast<Job*>(context);
    job.worker = worker;
    std::this_thread::sleep_for(std::chrono::microseconds(200 * (20 - job.id)));
}

} // namespace

TEST(TaskPool, ResultsComeBackInSubmissionOrder) {
    TaskPool pool;
    ASSERT_TRUE(pool.start(4, 20));
    Gate gate;
    std::vector<Job> jobs;
    for (int i = 0; i < 20; ++i) jobs.push_back({&gate, i});
    for (Job& job : jobs) ASSERT_TRUE(pool.submit(slower_first, &job));
    EXPECT_FALSE(pool.submit(slower_first, &jobs[0])) << "a 21st task in a ring of 20";
    for (int i = 0; i < 20; ++i) {
        Job* job = static_cast<Job*>(i % 2 ? pool.take() : nullptr);
        while (!job) job = static_cast<Job*>(pool.take_if_done());
        EXPECT_EQ(job->id, i);
        EXPECT_LE(job->worker, 4u) << "a worker's index, or the taker's (4) for a task it ran";
    }
    EXPECT_EQ(pool.pending(), 0u);
    EXPECT_EQ(pool.take(), nullptr);
}

TEST(TaskPool, AnUrgentTaskBeginsBeforeThoseQueued) {
    TaskPool pool;
    ASSERT_TRUE(pool.start(1, 8));
    Gate gate;
    std::vector<Job> jobs = {{&gate, 0}, {&gate, 1}, {&gate, 2}, {&gate, 3}};
    pool.submit(gated, &jobs[0]);
    while (begun_count(gate) == 0) std::this_thread::yield(); // 0 runs, the rest queue
    pool.submit(gated, &jobs[1]);
    pool.submit(gated, &jobs[2]);
    pool.submit(gated, &jobs[3], true);
    gate.open = true;
    // Taken only once the worker has begun all four: take() runs a task no worker has
    // begun on this thread, which would otherwise race the worker for tasks 1 and 2.
    while (begun_count(gate) < 4) std::this_thread::yield();
    std::vector<int> taken;
    for (int i = 0; i < 4; ++i) taken.push_back(static_cast<Job*>(pool.take())->id);
    EXPECT_EQ(taken, (std::vector<int>{0, 1, 2, 3}));
    std::lock_guard<std::mutex> hold(gate.lock);
    EXPECT_EQ(gate.begun, (std::vector<int>{0, 3, 1, 2}));
}

TEST(TaskPool, DiscardDropsWhatHasNotBegun) {
    TaskPool pool;
    ASSERT_TRUE(pool.start(1, 8));
    Gate gate;
    std::vector<Job> jobs = {{&gate, 0}, {&gate, 1}, {&gate, 2}};
    for (Job& job : jobs) pool.submit(gated, &job);
    while (begun_count(gate) == 0) std::this_thread::yield();
    std::thread opener([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        gate.open = true;
    });
    pool.discard(); // waits for task 0, drops 1 and 2
    opener.join();
    EXPECT_EQ(pool.pending(), 0u);
    std::lock_guard<std::mutex> hold(gate.lock);
    EXPECT_EQ(gate.begun, std::vector<int>{0});
}

TEST(TaskPool, WithoutThreadsTheTakerRunsTheTasks) {
    TaskPool pool;
    EXPECT_FALSE(pool.start(0, 4));
    Gate gate;
    gate.open = true;
    Job job{&gate, 7};
    ASSERT_TRUE(pool.submit(gated, &job));
    EXPECT_EQ(static_cast<Job*>(pool.take()), &job);
    EXPECT_EQ(job.worker, 0u) << "the index after the last worker's";
}
