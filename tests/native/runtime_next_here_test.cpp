// A task spawned as its spawner ends (the next holder of a lock the task lets go) runs on the
// spawner's thread once the spawner is done, and never waits for a wait of the spawner's.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <optional>
#include <thread>

#include "eventually.hpp"
#include "utils/runtime/blocking_region.hpp"
#include "utils/runtime/join_handle.hpp"
#include "utils/runtime/runtime.hpp"

namespace kx::rt {
namespace {

using namespace std::chrono_literals;
using kx::test::eventually;

// What the follow-up saw: its thread, and whether its spawner had ended by then.
struct FollowUp {
    std::atomic<bool> ran{false};
    std::atomic<bool> spawner_done_first{false};
    std::thread::id thread;
};

TEST(RuntimeNextHereTest, AFollowUpSpawnedAsItsSpawnerEndsRunsOnThatThreadOnceItIsDone) {
    Runtime& rt = Runtime::create({"next-here", "next-here", 2, 2});
    FollowUp follow_up;
    std::atomic<bool> spawner_done{false};
    std::thread::id spawner_thread;
    std::optional<JoinHandle<void>> second;
    auto first = rt.spawn([&](const StopToken&) {
        spawner_thread = std::this_thread::get_id();
        {
            Runtime::NextHere ends_here;
            second.emplace(rt.spawn([&](const StopToken&) {
                follow_up.thread = std::this_thread::get_id();
                follow_up.spawner_done_first = spawner_done.load();
                follow_up.ran = true;
            }));
            EXPECT_TRUE(Runtime::next_waits_here());
        }
        // Outside the scope a spawn goes to the pool as any other.
        spawner_done = true;
    });
    ASSERT_TRUE(eventually([&] { return follow_up.ran.load(); }));
    EXPECT_EQ(follow_up.thread, spawner_thread) << "the follow-up ran on another thread";
    EXPECT_TRUE(follow_up.spawner_done_first) << "the follow-up ran before its spawner ended";
}

TEST(RuntimeNextHereTest, ASpawnerThatWaitsAfterLeavingAFollowUpLetsItRunOnAnotherThread) {
    Runtime& rt = Runtime::create({"next-here-wait", "next-here-wait", 2, 2});
    FollowUp follow_up;
    std::atomic<bool> seen_while_waiting{false};
    std::thread::id spawner_thread;
    std::optional<JoinHandle<void>> second;
    auto first = rt.spawn([&](const StopToken&) {
        spawner_thread = std::this_thread::get_id();
        {
            Runtime::NextHere ends_here;
            second.emplace(rt.spawn([&](const StopToken&) {
                follow_up.thread = std::this_thread::get_id();
                follow_up.ran = true;
            }));
        }
        // A wait after all (a handler that blocks, a lock): the follow-up must not wait for it.
        BlockingRegion waiting(true);
        EXPECT_FALSE(Runtime::next_waits_here());
        seen_while_waiting = eventually([&] { return follow_up.ran.load(); });
    });
    ASSERT_TRUE(eventually([&] { return first.is_finished(); }, 10'000ms));
    EXPECT_TRUE(seen_while_waiting) << "the follow-up waited for its spawner's wait";
    EXPECT_NE(follow_up.thread, spawner_thread);
}

}  // namespace
}  // namespace kx::rt
