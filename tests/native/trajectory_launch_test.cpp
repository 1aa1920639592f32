// Awaiting a launched motion: the task's own result, or the text of the join failure; and the
// fixed-rate clock the motions, teaching and replay pace by.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <future>
#include <limits>
#include <stdexcept>

#include "utils/runtime/runtime.hpp"
#include "zelko/api/trajectory/tavi3_trajectory_launch.hpp"
#include "zelko/api/trajectory/tavi3_trajectory_pacing.hpp"

namespace {

using namespace std::chrono_literals;
using kx::Error;
using kx::Status;
using kx::rt::Clock;
using kx::rt::Runtime;
using kx::rt::StopToken;
using kx::zelko::await_motion;
using kx::zelko::elapsed_seconds;
using kx::zelko::FixedRateClock;
using kx::zelko::MotionHandle;

Runtime& test_runtime() {
    // The static is initialised once, on the first call, and later tests share the same runtime.
    // Its single worker is what makes the order of tasks predictable, so a test that blocks a task
    // must also release it, or tasks spawned later would wait behind it.
    static Runtime& rt = Runtime::create({"motion-test", "motion-test", 1, 0});
    return rt;
}

std::string outcome_text(MotionHandle handle) {
    // The handle is consumed by the wait. The fresh root token is never asked to stop here, so the
    // text comes from the task itself and not from an interrupted waiter.
    const Status s = await_motion(std::move(handle), StopToken::root());
    return s.ok() ? "ok" : s.error().message;
}

TEST(AwaitMotion, TheTasksResultOrTheJoinFailuresText) {
    Runtime& rt = test_runtime();
    EXPECT_EQ(outcome_text(rt.spawn([](const StopToken&) -> Status { return {}; })), "ok");
    EXPECT_EQ(outcome_text(rt.spawn([](const StopToken&) -> Status {
                  return Error::runtime("Speed must be positive");
              })),
              "Speed must be positive");

    // An exception that leaves the task must reach the waiter as an error text. The quotes inside
    // its message are escaped, because the message is itself shown in quotes.
    MotionHandle panics =
        rt.spawn([](const StopToken&) -> Status { throw std::runtime_error("bad \"plan\""); });
    // The id has to be read before the handle is moved into the wait.
    const std::uint64_t panic_id = panics.id();
    EXPECT_EQ(outcome_text(std::move(panics)),
              fmt::format("task {} panicked with message \"bad \\\"plan\\\"\"", panic_id));

    // An int carries no message, so the text ends after "panicked".
    MotionHandle throws_other = rt.spawn([](const StopToken&) -> Status { throw 7; });
    const std::uint64_t other_id = throws_other.id();
    EXPECT_EQ(outcome_text(std::move(throws_other)), fmt::format("task {} panicked", other_id));

    // With the runtime's one worker busy, a task cancelled before it starts never runs.
    std::promise<void> release;
    // The future is shared because a plain one can only be moved, which would make the lambda
    // impossible to copy.
    auto busy = rt.spawn([gate = release.get_future().share()](const StopToken&) -> Status {
        gate.wait();
        return {};
    });
    bool ran = false;
    MotionHandle cancelled = rt.spawn([&ran](const StopToken&) -> Status {
        ran = true;
        return {};
    });
    const std::uint64_t cancelled_id = cancelled.id();
    // The cancel must come before the release. The other way round, the worker could finish the
    // busy task and start this one first.
    cancelled.cancel();
    release.set_value();
    EXPECT_EQ(outcome_text(std::move(cancelled)),
              fmt::format("task {} was cancelled", cancelled_id));
    // Read only after the wait has returned, when the task can no longer touch the local flag it
    // refers to.
    EXPECT_FALSE(ran);
    EXPECT_EQ(outcome_text(std::move(busy)), "ok");
}

TEST(AwaitMotion, AStoppedWaiterLeavesTheTaskRunning) {
    std::promise<void> release;
    MotionHandle slow =
        test_runtime().spawn([gate = release.get_future().share()](const StopToken&) -> Status {
            gate.wait();
            return Error::runtime("finished later");
        });
    const auto waiter = StopToken::root();
    // The stop is requested before the wait begins and while the task is still held at its gate,
    // so the wait can only end through the token.
    waiter.request_stop();
    // The first wait consumes its handle, so a copy is needed to follow the task afterwards.
    auto handle_copy = slow;
    const Status stopped = await_motion(std::move(slow), waiter);
    ASSERT_FALSE(stopped.ok());
    EXPECT_TRUE(stopped.error().is_cancelled());
    release.set_value();
    // The task's own error arrives unchanged, which shows that stopping the waiter did not cancel
    // the task.
    EXPECT_EQ(outcome_text(std::move(handle_copy)), "finished later");
}

TEST(FixedRateClock, DeadlinesAreWholeMultiplesAndNeverOverflow) {
    const auto start = Clock::time_point(1s);
    const FixedRateClock clock(start, 2500);
    EXPECT_EQ(*clock.deadline(0), start);
    // Four periods of 2500 microseconds are 10 ms.
    EXPECT_EQ(*clock.deadline(4), start + 10ms);

    const std::uint64_t max = std::numeric_limits<std::uint64_t>::max();
    EXPECT_FALSE(FixedRateClock(start, max).deadline(2).has_value());         // k x period
    EXPECT_FALSE(FixedRateClock(start, max / 999).deadline(1).has_value());   // microseconds to ns
    // The product is about 1.8e19 ns: it still fits an unsigned 64-bit number but exceeds the
    // 9.2e18 of a signed one.
    EXPECT_FALSE(FixedRateClock(start, max / 1000).deadline(1).has_value());  // past the clock
    // 3e9 steps of one second are 3e18 ns, which stays within the signed range.
    EXPECT_TRUE(FixedRateClock(start, 1'000'000).deadline(3'000'000'000ULL).has_value());

    const Status beyond =
        FixedRateClock(Clock::now(), max).sleep_until_step(1, StopToken::root(), "too far");
    ASSERT_FALSE(beyond.ok());
    EXPECT_EQ(beyond.error().message, "too far");
    // A passed deadline does not sleep: step 1 of an hour-long period fell due an hour ago, and a
    // clock that slept a period from now instead would be stopped by the token's deadline first.
    const StopToken bounded = StopToken::root().child_with_deadline(Clock::now() + 30s);
    const std::uint64_t hour_us = 3'600'000'000ULL;
    EXPECT_TRUE(FixedRateClock(Clock::now() - 2h, hour_us).sleep_until_step(1, bounded, "").ok());
}

TEST(FixedRateClock, ElapsedSecondsInSinglePrecision) {
    const auto start = Clock::time_point(10s);
    // A time before the start counts as zero, not as a negative duration.
    EXPECT_EQ(elapsed_seconds(start, start - 1s), 0.0f);
    EXPECT_EQ(elapsed_seconds(start, start), 0.0f);
    // 1.5 and 0.25 are exact in binary, so comparing the floats for equality is sound.
    EXPECT_EQ(elapsed_seconds(start, start + 1500ms), 1.5f);
    EXPECT_EQ(elapsed_seconds(start, start + 250ms), 0.25f);
}

}  // namespace
