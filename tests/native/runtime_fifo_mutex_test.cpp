#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <optional>
#include <ostream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "eventually.hpp"
#include "utils/runtime/fifo_mutex.hpp"
#include "utils/runtime/sleep.hpp"

namespace kx::rt {
namespace {

using namespace std::chrono_literals;
using kx::test::eventually;

TEST(FifoMutexTest, GuardGivesTheValueAndUnlocksOnceOnItsWay) {
    FifoMutex<std::string> m("a");
    {
        auto g = m.lock(StopToken());
        ASSERT_TRUE(g.ok());
        **g += "b";
        EXPECT_EQ((*g)->size(), 2u);
        EXPECT_FALSE(m.try_lock().has_value());

        auto moved = std::move(*g);  // the moved-from guard must not unlock
        EXPECT_TRUE(m.is_locked());
        moved.unlock();
        EXPECT_FALSE(m.is_locked());
        moved.unlock();  // a second unlock is a no-op, not a second release
    }
    auto g = m.try_lock();
    ASSERT_TRUE(g.has_value());
    EXPECT_EQ(**g, "ab");

    FifoMutex<> plain;  // no value
    EXPECT_TRUE(plain.try_lock().has_value());
}

TEST(FifoMutexTest, FreeLockIsTakenEvenWhenTheTokenStoppedOrTheDeadlinePassed) {
    FifoMutex<int> m(0);
    StopToken stopped = StopToken::root();
    stopped.request_stop();
    {
        auto g = m.lock(stopped);
        EXPECT_TRUE(g.ok());
    }
    auto g = m.lock_until(Clock::now() - 1s, stopped);
    EXPECT_TRUE(g.ok());
}

TEST(FifoMutexTest, BusyLockEndsAtOnceOnStoppedTokenOrPassedDeadline) {
    FifoMutex<int> m(0);
    auto held = m.try_lock();
    StopToken stopped = StopToken::root();
    stopped.request_stop();

    auto cancelled = m.lock(stopped);
    ASSERT_FALSE(cancelled.ok());
    EXPECT_EQ(cancelled.error().kind, ErrorKind::Cancelled);

    auto timed_out = m.lock_until(Clock::now() - 1ms, StopToken());
    ASSERT_FALSE(timed_out.ok());
    EXPECT_EQ(timed_out.error().kind, ErrorKind::TimedOut);
    EXPECT_EQ(timed_out.error().message, "");

    // A token whose own deadline passed interrupts; it is not the wait's own time-out.
    StopToken expired = StopToken::root().child_with_deadline(Clock::now() - 1ms);
    auto interrupted = m.lock_until(Clock::now() + 1h, expired);
    ASSERT_FALSE(interrupted.ok());
    EXPECT_EQ(interrupted.error().kind, ErrorKind::Cancelled);
    EXPECT_EQ(m.queued(), 0u);
}

TEST(FifoMutexTest, WaitersAreServedInArrivalOrder) {
    FifoMutex<std::vector<int>> m;
    auto held = m.try_lock();
    std::vector<std::thread> threads;
    constexpr int kWaiters = 8;
    for (int i = 0; i < kWaiters; ++i) {
        threads.emplace_back([&m, i] {
            auto g = m.lock(StopToken());
            ASSERT_TRUE(g.ok());
            (*g)->push_back(i);
        });
        // Next thread only once this one is queued, so arrival order is known.
        ASSERT_TRUE(eventually([&] { return m.queued() == static_cast<std::size_t>(i + 1); }));
    }
    held->unlock();
    for (auto& t : threads) t.join();
    auto g = m.try_lock();
    ASSERT_TRUE(g.has_value());
    std::vector<int> expected;
    for (int i = 0; i < kWaiters; ++i) expected.push_back(i);
    EXPECT_EQ(**g, expected);
}

TEST(FifoMutexTest, UnlockHandsOffSoTryLockCannotBargePastAQueue) {
    FifoMutex<int> m(0);
    auto held = m.try_lock();
    std::atomic<bool> waiter_done{false};
    std::atomic<bool> release{false};
    std::thread waiter([&] {
        auto g = m.lock(StopToken());
        ASSERT_TRUE(g.ok());
        **g = 1;
        while (!release) std::this_thread::yield();
        waiter_done = true;
    });
    ASSERT_TRUE(eventually([&] { return m.queued() == 1; }));
    held->unlock();
    // Straight after the unlock, before the waiter has even woken, the lock is already its.
    EXPECT_FALSE(m.try_lock().has_value());
    EXPECT_TRUE(m.is_locked());
    release = true;
    waiter.join();
    auto g = m.try_lock();
    ASSERT_TRUE(g.has_value());
    EXPECT_EQ(**g, 1);
}

// A waiter in the middle of the queue gives up: the queue must close over it and the lock
// must still reach the waiters on both sides, in order.
struct GiveUpCase {
    const char* name;
    bool by_stop;  // else by its own time-out
};

void PrintTo(const GiveUpCase& c, std::ostream* os) {
    *os << c.name;
}

class FifoMutexGiveUpTest : public ::testing::TestWithParam<GiveUpCase> {};

TEST_P(FifoMutexGiveUpTest, WaiterThatGivesUpLeavesTheQueueAndTheLockGoesOn) {
    FifoMutex<std::vector<std::string>> m;
    auto held = m.try_lock();

    auto queue_waiter = [&m](const char* name) {
        return std::thread([&m, name] {
            auto g = m.lock(StopToken());
            ASSERT_TRUE(g.ok());
            (*g)->push_back(name);
        });
    };
    std::thread first = queue_waiter("first");
    ASSERT_TRUE(eventually([&] { return m.queued() == 1; }));

    StopToken root = StopToken::root();
    Error quitter_error;
    std::thread quitter([&] {
        // The stop comes from an ancestor, the time-out from the wait itself: long enough that
        // the last waiter queues behind it first, even on a loaded machine.
        StopToken mine = root.child().child();
        auto g = GetParam().by_stop ? m.lock(mine) : m.lock_until(Clock::now() + 1s, mine);
        ASSERT_FALSE(g.ok());
        quitter_error = g.error();
    });
    ASSERT_TRUE(eventually([&] { return m.queued() == 2; }));
    std::thread last = queue_waiter("last");
    ASSERT_TRUE(eventually([&] { return m.queued() == 3; }));

    const auto t0 = Clock::now();
    if (GetParam().by_stop) root.request_stop();
    quitter.join();
    EXPECT_LT(Clock::now() - t0, 3s);  // woken promptly, not at some later poll
    EXPECT_EQ(quitter_error.kind, GetParam().by_stop ? ErrorKind::Cancelled : ErrorKind::TimedOut);
    EXPECT_EQ(m.queued(), 2u);
    EXPECT_TRUE(m.is_locked());  // still held by us

    held->unlock();
    first.join();
    last.join();
    auto g = m.try_lock();
    ASSERT_TRUE(g.has_value());
    EXPECT_EQ(**g, (std::vector<std::string>{"first", "last"}));
}

INSTANTIATE_TEST_SUITE_P(Kinds, FifoMutexGiveUpTest,
                         ::testing::Values(GiveUpCase{"Stop", true}, GiveUpCase{"Timeout", false}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(FifoMutexTest, LastWaiterGivingUpLeavesTheLockWithItsHolder) {
    FifoMutex<int> m(0);
    auto held = m.try_lock();
    auto r = m.lock_until(Clock::now() + 30ms, StopToken());
    EXPECT_FALSE(r.ok());
    EXPECT_EQ(m.queued(), 0u);
    held->unlock();
    EXPECT_FALSE(m.is_locked());
    EXPECT_TRUE(m.try_lock().has_value());
}

// Many threads with short random time-outs, tokens stopped at random moments and plain waits:
// give-ups constantly race hand-offs. No two holders may ever overlap, and at the end the lock
// must be free with nobody queued (a lost hand-off would leave it held forever).
TEST(FifoMutexTest, StressOfGiveUpsRacingHandOffsLosesNothing) {
    FifoMutex<long> m(0);
    std::atomic<int> holders{0};
    std::atomic<int> overlaps{0};
    std::atomic<long> acquired{0};
    std::atomic<bool> done{false};

    // A lost hand-off would block the plain waiters for good: a watchdog ends them instead, so
    // the fault shows as a failure rather than a hang.
    StopToken watchdog = StopToken::root();
    StopToken finished = StopToken::root();
    std::atomic<int> watchdog_fired{0};
    std::thread dog([&] {
        if (sleep_for(30s, finished) == WaitOutcome::Ready) {
            watchdog_fired = 1;
            watchdog.request_stop();
        }
    });

    std::mutex roots_mu;
    StopToken current_root = StopToken::root();
    std::thread stopper([&] {
        std::mt19937 rng(7);
        while (!done) {
            StopToken old;
            {
                std::lock_guard g(roots_mu);
                old = current_root;
                current_root = StopToken::root();
            }
            std::this_thread::sleep_for(std::chrono::microseconds(rng() % 300));
            old.request_stop();
        }
    });

    constexpr int kThreads = 16;
    constexpr int kRounds = 300;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            std::mt19937 rng(static_cast<unsigned>(t) + 1);
            for (int i = 0; i < kRounds; ++i) {
                StopToken token;
                {
                    std::lock_guard g(roots_mu);
                    token = current_root.child();
                }
                std::optional<FifoMutex<long>::Guard> guard;
                switch (rng() % 4) {
                    case 0: {
                        auto r = m.lock(watchdog);
                        if (r.ok()) guard.emplace(std::move(*r));
                        break;
                    }
                    case 1: {
                        auto r = m.lock(token);
                        if (r.ok()) guard.emplace(std::move(*r));
                        break;
                    }
                    case 2: {
                        const auto wait = std::chrono::microseconds(rng() % 500);
                        auto r = m.lock_until(Clock::now() + wait, token);
                        if (r.ok()) guard.emplace(std::move(*r));
                        break;
                    }
                    default:
                        guard = m.try_lock();
                        break;
                }
                if (!guard) continue;
                if (holders.fetch_add(1) != 0) overlaps.fetch_add(1);
                ++**guard;  // plain increment: the lock is what protects it
                acquired.fetch_add(1);
                if (rng() % 2 == 0)
                    std::this_thread::sleep_for(std::chrono::microseconds(rng() % 100));
                holders.fetch_sub(1);
            }
        });
    }
    for (auto& th : threads) th.join();
    done = true;
    stopper.join();
    finished.request_stop();
    dog.join();

    EXPECT_EQ(watchdog_fired.load(), 0);
    EXPECT_EQ(overlaps.load(), 0);
    EXPECT_EQ(m.queued(), 0u);
    EXPECT_FALSE(m.is_locked());
    auto final_lock = m.lock_until(Clock::now() + 5s, StopToken());
    ASSERT_TRUE(final_lock.ok());
    EXPECT_EQ(**final_lock, acquired.load());
}

}  // namespace
}  // namespace kx::rt
