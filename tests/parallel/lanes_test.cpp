// Lanes on their own: a lane's jobs run in the order they were handed on; completed()
// counts only a prefix of all jobs, whatever order the lanes finish in; after a failure
// every later job, in any lane, runs cancelled while earlier ones run as usual.
#include "parallel/lanes.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

namespace {

struct TestJob {
    uint64_t id;
    unsigned lane;
    bool fail;
    int delay_ms;
};

struct Record {
    std::atomic<uint64_t> next_in_lane[LANES_MAX] = {};
    std::atomic<bool> out_of_order{false};
    std::atomic<bool> gate_open{true};
    std::vector<std::atomic<int>> how; // per job: 0 not run, 1 run, 2 run cancelled
    explicit Record(size_t jobs) : how(jobs) {}
};

bool run_test_job(void* context, TestJob& job, uint64_t number, bool cancelled) {
    Record& r = *static_cast<Record*>(context);
    if (number != job.id) r.out_of_order = true;
    // The lane's jobs are handed on with ids ascending: each must be later than the last.
    uint64_t last = r.next_in_lane[job.lane].exchange(job.id + 1);
    if (job.id < last) r.out_of_order = true;
    while (!r.gate_open.load()) std::this_thread::yield();
    if (job.delay_ms) std::this_thread::sleep_for(std::chrono::milliseconds(job.delay_ms));
    r.how[job.id] = cancelled ? 2 : 1;
    return cancelled || !job.fail;
}

uint64_t hand_on(Lanes<TestJob>& lanes, unsigned lane, bool fail = false, int delay_ms = 0) {
    TestJob& job = lanes.next_job(lane);
    job = TestJob{lanes.published(), lane, fail, delay_ms};
    return lanes.publish(lane);
}

} // namespace

TEST(Lanes, JobsRetireInTheOrderTheyWereHandedOn) {
    // Lane 0 is held by a gate while lane 1 runs its later jobs: nothing past lane 0's
    // first job counts as completed until the gate opens.
    Memory memory;
    Lanes<TestJob> lanes;
    Record r(6);
    r.gate_open = false;
    ASSERT_TRUE(lanes.start(2, 4, 1, run_test_job, &r, memory));
    hand_on(lanes, 1); // job 0 runs while the gate... (lane 1 waits at the gate too)
    r.gate_open = true;
    lanes.wait_completed(1);
    r.gate_open = false;
    hand_on(lanes, 0); // job 1, held
    hand_on(lanes, 1); // jobs 2, 3 in lane 1, also held
    hand_on(lanes, 1);
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(lanes.completed(), 1u);
    r.gate_open = true;
    lanes.wait_completed(4);
    EXPECT_EQ(lanes.completed(), 4u);
    EXPECT_EQ(lanes.first_failed(), NO_JOB);
    lanes.stop();
    EXPECT_FALSE(r.out_of_order.load());
}

TEST(Lanes, JobsAfterAFailureRunCancelledAndEarlierOnesAsUsual) {
    // Job 3 fails. Job 1, in another lane and slowed down, is earlier: it runs as usual
    // even though it finishes after the failure; every job after 3 runs cancelled.
    Memory memory;
    Lanes<TestJob> lanes;
    const size_t count = 12;
    Record r(count);
    ASSERT_TRUE(lanes.start(3, 8, 1, run_test_job, &r, memory));
    hand_on(lanes, 0);
    hand_on(lanes, 1, false, 30);
    hand_on(lanes, 2);
    hand_on(lanes, 2, true);
    while (lanes.first_failed() == NO_JOB) std::this_thread::yield();
    for (size_t i = 4; i < count; ++i) hand_on(lanes, static_cast<unsigned>(i % 3));
    lanes.wait_completed(count);
    EXPECT_EQ(lanes.first_failed(), 3u);
    for (size_t i = 0; i < count; ++i) EXPECT_EQ(r.how[i].load(), i <= 3 ? 1 : 2) << "job " << i;
    lanes.stop();
    EXPECT_FALSE(r.out_of_order.load());
}

TEST(Lanes, ManyJobsInManyLanesAllRetire) {
    // Under ThreadSanitizer this is the race check of the counts and wake-ups: small
    // batches, full lanes, sleeping workers.
    for (uint32_t wake_at : {1u, 4u, 16u}) {
        Memory memory;
        Lanes<TestJob> lanes;
        const size_t count = 20000;
        Record r(count);
        ASSERT_TRUE(lanes.start(LANES_MAX, 16, wake_at, run_test_job, &r, memory));
        for (size_t i = 0; i < count; ++i) {
            hand_on(lanes, static_cast<unsigned>((i * 7 + i / 13) % LANES_MAX));
            if (i % 1000 == 999) lanes.wait_completed(lanes.published() - 500);
        }
        lanes.wait_completed(count);
        EXPECT_EQ(lanes.completed(), count) << "wake at " << wake_at;
        lanes.stop();
        EXPECT_FALSE(r.out_of_order.load()) << "wake at " << wake_at;
        size_t run = 0;
        for (size_t i = 0; i < count; ++i) run += r.how[i].load() == 1;
        EXPECT_EQ(run, count) << "wake at " << wake_at;
    }
}
