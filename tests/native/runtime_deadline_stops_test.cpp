// Tokens stopped when their deadlines pass, by one task for any number of them: in deadline
// order, an earlier deadline heard while the task sleeps for a later one, the task gone once
// none is left. And the bounded lock wait that relies on it, which holds no thread.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <thread>
#include <vector>

#include "eventually.hpp"
#include "utils/runtime/deadline_stops.hpp"
#include "utils/runtime/runtime.hpp"
#include "zelko/api/servo/tavi3_servo_drag.hpp"
#include "zelko/device.hpp"

namespace kx::rt {
namespace {

using namespace std::chrono_literals;
using kx::test::eventually;

Runtime& pool() {
    static Runtime& rt = Runtime::create({"deadline-stops", "deadline", 1, 4});
    return rt;
}

// A token stopped explicitly, not merely past its deadline: only a stop wakes a queued wait.
bool explicitly_stopped(const StopToken& token) {
    std::atomic<bool> called{false};
    StopCallback probe(token, [&]() noexcept { called = true; });
    return called;
}

TEST(DeadlineStops, StopsEachTokenWhenItsDeadlinePassesAndEndsWhenNoneIsLeft) {
    DeadlineStops stops(pool());
    const auto now = Clock::now();
    const StopToken late = StopToken::root().child();
    const StopToken early = StopToken::root().child();
    const StopToken past = StopToken::root().child();
    stops.stop_at(late, now + 3s);
    stops.stop_at(early, now + 30ms);  // earlier than what the task sleeps for
    stops.stop_at(past, now - 1ms);
    EXPECT_TRUE(explicitly_stopped(past)) << "a deadline already passed stops at once";
    ASSERT_TRUE(eventually([&] { return explicitly_stopped(early); }, 2s));
    EXPECT_FALSE(explicitly_stopped(late));
    EXPECT_EQ(stops.pending(), 1u);
    EXPECT_TRUE(stops.running());
    ASSERT_TRUE(eventually([&] { return explicitly_stopped(late); }, 10s));
    EXPECT_TRUE(eventually([&] { return !stops.running(); }));
    EXPECT_EQ(stops.pending(), 0u);
}

TEST(DeadlineStops, ManyTokensTakeOneThread) {
    DeadlineStops stops(pool());
    std::vector<StopToken> tokens;
    const auto deadline = Clock::now() + 50ms;
    for (int i = 0; i < 1000; ++i) {
        tokens.push_back(StopToken::root().child());
        stops.stop_at(tokens.back(), deadline + std::chrono::microseconds(i));
    }
    EXPECT_LE(pool().thread_count(), 2u);
    ASSERT_TRUE(eventually([&] { return !stops.running(); }, 10s));
    for (const StopToken& token : tokens) EXPECT_TRUE(explicitly_stopped(token));
}

TEST(DeadlineStops, GoesAwayWhileTokensArePending) {
    const StopToken token = StopToken::root().child();
    {
        DeadlineStops stops(pool());
        stops.stop_at(token, Clock::now() + 1h);
    }  // ends its task and waits for it
    EXPECT_FALSE(explicitly_stopped(token));
}

// --- the bounded lock wait without a thread --------------------------------------------------

using zelko::BoundedGuard;
using zelko::DeviceContext;

// Queues at once, on this thread; the future has the outcome.
std::future<Result<BoundedGuard>> lock_within(std::shared_ptr<DeviceContext> context,
                                              std::chrono::milliseconds bound,
                                              const StopToken& token) {
    auto outcome = std::make_shared<std::promise<Result<BoundedGuard>>>();
    std::future<Result<BoundedGuard>> future = outcome->get_future();
    zelko::lock_within_async(
        std::move(context), bound, token, pool(),
        [outcome](Result<BoundedGuard> r) { outcome->set_value(std::move(r)); });
    return future;
}

TEST(LockWithinAsync, TakesAFreeLockRunsOutOnAHeldOneAndLeavesWhenStopped) {
    auto context = zelko::make_device_context(zelko::default_device_state());
    {
        const auto before = Clock::now();
        auto free = lock_within(context, 500ms, StopToken::root()).get();
        const auto span = Clock::now() - before;
        ASSERT_TRUE(free.ok());
        // Within the moments taken around the call, however long a loaded machine made them.
        EXPECT_LE(free->waited, span) << "the wait of a free lock is the time to be run";
    }

    auto held = context->lock(StopToken::root());
    ASSERT_TRUE(held.ok());
    const auto started = Clock::now();
    auto ran_out = lock_within(context, 100ms, StopToken::root()).get();
    ASSERT_FALSE(ran_out.ok());
    EXPECT_EQ(ran_out.error().kind, ErrorKind::TimedOut);
    EXPECT_GE(Clock::now() - started, 100ms);

    const StopToken caller = StopToken::root();
    auto stopped = lock_within(context, 3600s, caller);
    EXPECT_EQ(stopped.wait_for(50ms), std::future_status::timeout);
    caller.request_stop();
    auto cancelled = stopped.get();
    ASSERT_FALSE(cancelled.ok());
    EXPECT_TRUE(cancelled.error().is_cancelled());

    // Queued behind the holder: granted when it lets go, with the time it waited.
    auto granted = lock_within(context, 5000ms, StopToken::root());
    std::this_thread::sleep_for(60ms);  // the holder's time
    held->unlock();
    auto got = granted.get();
    ASSERT_TRUE(got.ok());
    EXPECT_GE(got->waited, 60ms);
}

}  // namespace
}  // namespace kx::rt
