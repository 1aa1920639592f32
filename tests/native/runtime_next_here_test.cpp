// A task spawned as its spawner ends (the next holder of a lock the task lets go) runs on the
// spawner's thread once the spawner is done, and never waits for a wait of the spawner's.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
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
    std::thread::id spawner_thread;
    std::atomic<bool> spawner_done{false};
    std::atomic<bool> ran{false};
    std::atomic<bool> spawner_done_first{false};
    std::thread::id thread;
};

// Spawns on `rt` a task that leaves a follow-up waiting for its thread, then runs `then()`.
template <class Then>
JoinHandle<void> spawn_leaving_a_follow_up(Runtime& rt, FollowUp& follow_up, Then then) {
    return rt.spawn([&rt, &follow_up, then](const StopToken&) {
        follow_up.spawner_thread = std::this_thread::get_id();
        {
            Runtime::NextHere ends_here;
            rt.spawn([&follow_up](const StopToken&) {
                follow_up.thread = std::this_thread::get_id();
                follow_up.spawner_done_first = follow_up.spawner_done.load();
                follow_up.ran = true;
            });
            EXPECT_TRUE(Runtime::next_waits_here());
        }
        then();
        follow_up.spawner_done = true;
    });
}

TEST(RuntimeNextHereTest, AFollowUpSpawnedAsItsSpawnerEndsRunsOnThatThreadOnceItIsDone) {
    Runtime& rt = Runtime::create({"next-here", "next-here", 2, 2});
    FollowUp follow_up;
    auto first = spawn_leaving_a_follow_up(rt, follow_up, [] {});
    ASSERT_TRUE(eventually([&] { return follow_up.ran.load(); }));
    EXPECT_EQ(follow_up.thread, follow_up.spawner_thread) << "the follow-up ran on another thread";
    EXPECT_TRUE(follow_up.spawner_done_first) << "the follow-up ran before its spawner ended";
}

TEST(RuntimeNextHereTest, ASpawnerThatWaitsAfterLeavingAFollowUpLetsItRunOnAnotherThread) {
    Runtime& rt = Runtime::create({"next-here-wait", "next-here-wait", 2, 2});
    FollowUp follow_up;
    std::atomic<bool> seen_while_waiting{false};
    auto first = spawn_leaving_a_follow_up(rt, follow_up, [&] {
        // A wait after all (a handler that blocks, a lock): the follow-up must not wait for it.
        BlockingRegion waiting(true);
        EXPECT_FALSE(Runtime::next_waits_here());
        seen_while_waiting = eventually([&] { return follow_up.ran.load(); });
    });
    ASSERT_TRUE(eventually([&] { return first.is_finished(); }, 10'000ms));
    EXPECT_TRUE(seen_while_waiting) << "the follow-up waited for its spawner's wait";
    EXPECT_NE(follow_up.thread, follow_up.spawner_thread);
}

}  // namespace
}  // namespace kx::rt
