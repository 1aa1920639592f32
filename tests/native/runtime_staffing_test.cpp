// When a pool starts threads: only for work that blocks, never one per task of a burst.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <vector>

#include "eventually.hpp"
#include "utils/runtime/fifo_mutex.hpp"
#include "utils/runtime/runtime.hpp"

namespace kx::rt {
namespace {

using namespace std::chrono_literals;
using kx::test::eventually;

// Keeps a thread busy without blocking.
void spin_for(Clock::duration d) {
    const auto until = Clock::now() + d;
    while (Clock::now() < until) {
    }
}

TEST(RuntimeStaffingTest, BurstOfShortTasksKeepsToTheCoreThreads) {
    Runtime& rt = Runtime::create({"burst", "burst-worker", 2, 500});
    std::atomic<std::size_t> peak{0};
    std::atomic<int> done{0};
    constexpr int kTasks = 2000;
    for (int i = 0; i < kTasks; ++i) {
        rt.spawn([&](const StopToken&) {
            spin_for(20us);
            const std::size_t now = rt.thread_count();
            std::size_t seen = peak.load();
            while (now > seen && !peak.compare_exchange_weak(seen, now)) {
            }
            done.fetch_add(1);
        });
    }
    ASSERT_TRUE(eventually([&] { return done.load() == kTasks; }, 30s));
    // Core threads and a standby; a busy machine may stall the queue now and then, which adds a
    // thread each time, but nowhere near one per task.
    EXPECT_LT(peak.load(), 12u);
}

TEST(RuntimeStaffingTest, TaskBlockedOnAKitWaitGetsAnotherThreadForTheQueue) {
    Runtime& rt = Runtime::create({"blocked", "blocked-worker", 1, 4});
    FifoMutex<> gate;
    auto held = gate.try_lock();
    std::atomic<bool> waiting{false};
    auto blocked = rt.spawn([&](const StopToken& token) {
        waiting = true;
        return gate.lock(token).ok();
    });
    ASSERT_TRUE(eventually([&] { return waiting.load() && gate.queued() == 1; }));
    // The only core thread waits for the gate: the next task runs on an extra thread, long
    // before the gate opens.
    auto next = rt.spawn([](const StopToken&) { return 7; });
    ASSERT_TRUE(eventually([&] { return next.is_finished(); }));
    EXPECT_EQ(*next.join(StopToken()), 7);
    EXPECT_FALSE(blocked.is_finished());
    held->unlock();
    auto r = blocked.join_until(Clock::now() + 10s, StopToken());
    ASSERT_TRUE(r.ok());
    EXPECT_TRUE(*r);
}

}  // namespace
}  // namespace kx::rt
