/*
 * Checks the tree of stop scopes and the callbacks registered on them. A token is a shared handle
 * on a scope, and a stop or a passed deadline counts for that scope and those below it, not for
 * those above. A StopCallback is registered for as long as it lives and runs at most once, before
 * the stop request returns or, on a token already stopped, during its construction. The later
 * tests deal with lifetimes and races: destruction while the callback runs, from another thread or
 * from within, and registration during a stop.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <optional>
#include <thread>
#include <vector>

#include "utils/runtime/stop_token.hpp"

namespace kx::rt {
namespace {

using namespace std::chrono_literals;

TEST(StopTokenTest, DefaultTokenNeverStops) {
    StopToken never;
    // A stop request on a default token has no effect, so such a token suits a wait that nothing
    // should interrupt.
    never.request_stop();
    EXPECT_FALSE(never.stop_requested());
    EXPECT_FALSE(never.stop_possible());
    EXPECT_FALSE(never.deadline().has_value());

    int fired = 0;
    {
        StopCallback cb(never, [&]() noexcept { ++fired; });
    }
    EXPECT_EQ(fired, 0);

    // A scope made below it is stoppable on its own.
    StopToken child = never.child();
    child.request_stop();
    EXPECT_TRUE(child.stop_requested());
}

TEST(StopTokenTest, StopReachesEveryScopeBelowAndNoneAbove) {
    StopToken root = StopToken::root();
    StopToken mid = root.child();
    StopToken leaf = mid.child();
    StopToken sibling = root.child();

    // Stopping the middle scope first shows both directions at once: the leaf below stops, while
    // the root and the sibling go on.
    mid.request_stop();
    EXPECT_FALSE(root.stop_requested());
    EXPECT_FALSE(sibling.stop_requested());
    EXPECT_TRUE(mid.stop_requested());
    EXPECT_TRUE(leaf.stop_requested());

    // Copies share the scope.
    StopToken copy = sibling;
    // The copy was made before this stop, so it must read the shared scope and not a state saved
    // at copying.
    root.request_stop();
    EXPECT_TRUE(copy.stop_requested());
}

TEST(StopTokenTest, DeadlinesAccumulateAlongTheChain) {
    const auto now = Clock::now();
    StopToken root = StopToken::root();
    StopToken early = root.child_with_deadline(now + 1h);
    // A child can tighten the deadline it inherits but not extend it: two hours below one hour
    // still gives one hour.
    StopToken later = early.child_with_deadline(now + 2h);
    StopToken plain = later.child();

    EXPECT_FALSE(root.deadline().has_value());
    EXPECT_EQ(early.deadline(), now + 1h);
    EXPECT_EQ(later.deadline(), now + 1h);  // the earliest of the chain
    EXPECT_EQ(plain.deadline(), now + 1h);
    EXPECT_FALSE(plain.stop_requested());

    // A deadline already in the past stops the scope from the start, without any request_stop.
    StopToken passed = plain.child_with_deadline(now - 1ms);
    EXPECT_TRUE(passed.stop_requested());
    EXPECT_TRUE(passed.own_deadline_passed());
    EXPECT_FALSE(passed.child().own_deadline_passed());  // counts as stopped, not its own
    EXPECT_TRUE(passed.child().stop_requested());
    EXPECT_FALSE(plain.stop_requested());  // a child's deadline does not touch its parent
}

TEST(StopTokenTest, CallbackRunsOnceOnAncestorStopAndNotAfterDestruction) {
    StopToken root = StopToken::root();
    StopToken leaf = root.child().child();
    int fired = 0;
    int dropped = 0;
    {
        // This registration ends before any stop is requested, so its callback must never run.
        StopCallback gone(leaf, [&]() noexcept { ++dropped; });
    }
    StopCallback cb(leaf, [&]() noexcept { ++fired; });
    leaf.request_stop();
    root.request_stop();  // registered on both scopes, still runs only once
    EXPECT_EQ(fired, 1);
    EXPECT_EQ(dropped, 0);

    // Registering on a stopped token runs the callback at once.
    int late = 0;
    StopCallback after(leaf, [&]() noexcept { ++late; });
    EXPECT_EQ(late, 1);
}

TEST(StopTokenTest, DestructorWaitsForCallbackRunningOnAnotherThread) {
    StopToken token = StopToken::root();
    std::atomic<bool> started{false};
    std::atomic<bool> finished{false};
    // Declared outside the block so that the thread can be joined after the callback's destructor
    // has returned.
    std::thread stopper;
    {
        StopCallback cb(token, [&]() noexcept {
            started = true;
            // The pause keeps the callback running while the main thread, released by started,
            // reaches the destructor. A destructor that did not wait would leave finished false.
            std::this_thread::sleep_for(100ms);
            finished = true;
        });
        stopper = std::thread([&] { token.request_stop(); });
        while (!started) std::this_thread::yield();
    }
    // The callback refers to this frame's locals: it must have ended before the destructor did.
    EXPECT_TRUE(finished);
    stopper.join();
}

TEST(StopTokenTest, CallbackMayDestroyItsOwnRegistration) {
    StopToken token = StopToken::root();
    // The std::function gives the callback a type that can be named before the lambda exists, so
    // the lambda can refer to cb.
    std::optional<StopCallback<std::function<void()>>> cb;
    int fired = 0;
    cb.emplace(token, std::function<void()>([&] {
                   ++fired;
                   // The destructor runs inside the callback, on the same thread, so waiting here
                   // for the callback to end would deadlock. No capture is used after the reset,
                   // as the function holding them may be gone.
                   cb.reset();
               }));
    token.request_stop();
    EXPECT_EQ(fired, 1);
    EXPECT_FALSE(cb.has_value());
}

TEST(StopTokenTest, RegistrationsRacingAStopFireAtMostOnceAndAtOnceAfterIt) {
    for (int round = 0; round < 20; ++round) {
        StopToken root = StopToken::root();
        std::atomic<bool> go{false};
        std::atomic<bool> stop_returned{false};
        std::atomic<int> twice{0};
        std::atomic<int> missed_after_stop{0};
        std::vector<std::thread> threads;
        for (int t = 0; t < 4; ++t) {
            threads.emplace_back([&] {
                while (!go) std::this_thread::yield();
                for (int i = 0; i < 200; ++i) {
                    std::atomic<int> fired{0};
                    // Read before registering: if true, the stop had already returned and the
                    // constructor must have run the callback. If false, the stop may still land at
                    // any point, so a missing call proves nothing.
                    const bool after_stop = stop_returned.load();
                    {
                        StopCallback cb(root.child(), [&]() noexcept { fired.fetch_add(1); });
                        if (after_stop && fired.load() != 1) missed_after_stop.fetch_add(1);
                    }
                    // The registration is destroyed by now, so no callback can still be running
                    // and the count is final.
                    if (fired.load() > 1) twice.fetch_add(1);
                }
            });
        }
        go = true;
        // Moves the stop to a different point of the threads' loops in each round, from no delay
        // in round 0 to 950 microseconds in round 19.
        std::this_thread::sleep_for(std::chrono::microseconds(50 * round));
        root.request_stop();
        // Set only after request_stop has returned, since the check on after_stop relies on that
        // order.
        stop_returned = true;
        for (auto& th : threads) th.join();
        EXPECT_EQ(twice.load(), 0);
        EXPECT_EQ(missed_after_stop.load(), 0);
    }
}

}  // namespace
}  // namespace kx::rt
