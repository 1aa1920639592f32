#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "utils/runtime/capped_runners.hpp"

namespace kx::rt {
namespace {

// Threads that each bring one job while the first `cap` of them are held inside theirs: the rest
// queue and return at once, and the held ones take the queued jobs, each exactly once, never more
// than `cap` at a time.
TEST(CappedRunners, AtMostCapThreadsRunJobsAndEveryQueuedJobRunsOnceOnOneOfThem) {
    constexpr std::size_t kCap = 3;
    constexpr int kJobs = 40;
    CappedRunners<int> runners(kCap);
    std::mutex mu;
    std::condition_variable changed;
    int inside = 0;
    int most_inside = 0;
    bool released = false;
    std::vector<int> ran;
    std::set<std::thread::id> runner_threads;
    int returned = 0;

    auto run = [&](std::vector<int>& batch) {
        std::unique_lock lk(mu);
        ++inside;
        most_inside = std::max(most_inside, inside);
        runner_threads.insert(std::this_thread::get_id());
        changed.notify_all();
        changed.wait(lk, [&] { return released; });
        ran.insert(ran.end(), batch.begin(), batch.end());
        --inside;
    };
    std::vector<std::thread> bringers;
    for (int job = 0; job < kJobs; ++job) {
        bringers.emplace_back([&, job] {
            runners.run_or_queue(job, run);
            std::lock_guard g(mu);
            ++returned;
            changed.notify_all();
        });
    }
    {
        std::unique_lock lk(mu);
        // The held runners are in; everyone else queued and went on.
        ASSERT_TRUE(changed.wait_for(lk, std::chrono::seconds(30), [&] {
            return inside == static_cast<int>(kCap) && returned == kJobs - static_cast<int>(kCap);
        }));
        released = true;
        changed.notify_all();
    }
    for (std::thread& t : bringers) t.join();
    std::sort(ran.begin(), ran.end());
    std::vector<int> every(kJobs);
    for (int job = 0; job < kJobs; ++job) every[static_cast<std::size_t>(job)] = job;
    EXPECT_EQ(ran, every) << "every job runs exactly once";
    EXPECT_EQ(most_inside, static_cast<int>(kCap)) << "never more runners than the cap";
    EXPECT_EQ(runner_threads.size(), kCap) << "queued jobs run on threads at work already";
}

// A thread that finds nobody at work runs its job at once, alone.
TEST(CappedRunners, AJobWithNobodyAtWorkRunsAtOnceOnItsOwnThread) {
    CappedRunners<int> runners(2);
    std::vector<std::vector<int>> batches;
    const std::thread::id me = std::this_thread::get_id();
    bool here = false;
    runners.run_or_queue(7, [&](std::vector<int>& batch) {
        batches.push_back(batch);
        here = std::this_thread::get_id() == me;
    });
    EXPECT_TRUE(here);
    EXPECT_EQ(batches, (std::vector<std::vector<int>>{{7}}));
}

}  // namespace
}  // namespace kx::rt
