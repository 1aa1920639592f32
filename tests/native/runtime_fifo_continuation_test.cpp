// Continuation waiters of the FIFO mutex: they hold no thread while they wait, keep their place
// among blocking waiters, and leave the queue or pass the lock on when their token stops.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "eventually.hpp"
#include "utils/runtime/fifo_mutex.hpp"
#include "utils/runtime/runtime.hpp"

namespace kx::rt {
namespace {

using namespace std::chrono_literals;
using kx::test::eventually;
using Names = FifoMutex<std::vector<std::string>>;

Runtime& pool() {
    static Runtime& rt = Runtime::create({"fifo-continuations", "fifo-cont", 2, 8});
    return rt;
}

// What a continuation saw and where it ran.
struct Seen {
    std::atomic<bool> done{false};
    bool granted = false;
    bool on_pool = false;
    ErrorKind error = ErrorKind::Runtime;
};

// Queues a continuation that notes `name` under the lock.
void queue_continuation(Names& m, const StopToken& token, Runtime& rt, const std::string& name,
                        Seen& seen) {
    m.lock_async(token, rt, [&seen, &rt, name](Result<Names::Guard> guard) {
        seen.on_pool = Runtime::current() == &rt;
        seen.granted = guard.ok();
        if (guard.ok()) {
            (*guard)->push_back(name);
        } else {
            seen.error = guard.error().kind;
        }
        seen.done = true;
    });
}

std::thread queue_blocking(Names& m, const char* name) {
    return std::thread([&m, name] {
        auto g = m.lock(StopToken());
        ASSERT_TRUE(g.ok());
        (*g)->push_back(name);
    });
}

std::vector<std::string> final_names(Names& m) {
    auto g = m.lock_until(Clock::now() + 10s, StopToken());
    EXPECT_TRUE(g.ok());
    return g.ok() ? **g : std::vector<std::string>{};
}

TEST(FifoContinuationTest, FreeLockIsTakenAtOnceAndTheContinuationRunsOnTheRuntime) {
    Names m;
    Seen seen;
    queue_continuation(m, StopToken(), pool(), "only", seen);
    ASSERT_TRUE(eventually([&] { return seen.done.load(); }));
    EXPECT_TRUE(seen.granted);
    EXPECT_TRUE(seen.on_pool);
    EXPECT_EQ(final_names(m), std::vector<std::string>{"only"});
}

TEST(FifoContinuationTest, ContinuationsAndBlockingWaitersAreServedInArrivalOrder) {
    Names m;
    auto held = m.try_lock();
    Seen c1, c2;
    std::thread a = queue_blocking(m, "a");
    ASSERT_TRUE(eventually([&] { return m.queued() == 1; }));
    queue_continuation(m, StopToken(), pool(), "c1", c1);
    EXPECT_EQ(m.queued(), 2u);  // queued before lock_async returns
    std::thread b = queue_blocking(m, "b");
    ASSERT_TRUE(eventually([&] { return m.queued() == 3; }));
    queue_continuation(m, StopToken(), pool(), "c2", c2);
    EXPECT_FALSE(c1.done.load());

    held->unlock();
    a.join();
    b.join();
    ASSERT_TRUE(eventually([&] { return c1.done.load() && c2.done.load(); }));
    EXPECT_TRUE(c1.on_pool && c2.on_pool);
    EXPECT_EQ(final_names(m), (std::vector<std::string>{"a", "c1", "b", "c2"}));
}

// A continuation in the middle of the queue gives up: it resumes without the lock, and the lock
// still reaches the waiters on both sides, in order.
struct GiveUpCase {
    const char* name;
    bool stopped_before;  // else stopped while it waits
};

class FifoContinuationGiveUpTest : public ::testing::TestWithParam<GiveUpCase> {};

TEST_P(FifoContinuationGiveUpTest, StoppedContinuationLeavesTheQueueAndTheLockGoesOn) {
    Names m;
    auto held = m.try_lock();
    std::thread first = queue_blocking(m, "first");
    ASSERT_TRUE(eventually([&] { return m.queued() == 1; }));

    StopToken root = StopToken::root();
    if (GetParam().stopped_before) root.request_stop();
    Seen quitter;
    queue_continuation(m, root.child(), pool(), "quitter", quitter);
    Seen last;
    queue_continuation(m, StopToken(), pool(), "last", last);
    if (!GetParam().stopped_before) {
        EXPECT_EQ(m.queued(), 3u);
        root.request_stop();
    }
    ASSERT_TRUE(eventually([&] { return quitter.done.load(); }));
    EXPECT_FALSE(quitter.granted);
    EXPECT_EQ(quitter.error, ErrorKind::Cancelled);
    EXPECT_TRUE(quitter.on_pool);  // not on the thread that stopped it
    EXPECT_EQ(m.queued(), 2u);
    EXPECT_TRUE(m.is_locked());  // still ours

    held->unlock();
    first.join();
    ASSERT_TRUE(eventually([&] { return last.done.load(); }));
    EXPECT_EQ(final_names(m), (std::vector<std::string>{"first", "last"}));
}

INSTANTIATE_TEST_SUITE_P(When, FifoContinuationGiveUpTest,
                         ::testing::Values(GiveUpCase{"StoppedBefore", true},
                                           GiveUpCase{"StoppedWhileQueued", false}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(FifoContinuationTest, ContinuationHandedTheLockAfterItsTokenStoppedPassesItOn) {
    // One thread and no extra ones: the handed continuation waits in the queue until released.
    Runtime& single = Runtime::create({"fifo-single", "fifo-single", 1, 0});
    std::atomic<bool> busy{false};
    std::atomic<bool> release{false};
    single.spawn([&](const StopToken&) {
        busy = true;
        while (!release) std::this_thread::yield();
    });
    ASSERT_TRUE(eventually([&] { return busy.load(); }));

    Names m;
    auto held = m.try_lock();
    StopToken token = StopToken::root();
    Seen handed;
    queue_continuation(m, token, single, "handed", handed);
    std::thread next = queue_blocking(m, "next");
    ASSERT_TRUE(eventually([&] { return m.queued() == 2; }));
    held->unlock();  // to the continuation, which cannot run yet
    EXPECT_EQ(m.queued(), 1u);
    token.request_stop();  // too late to leave the queue
    release = true;

    next.join();  // gets the lock once the continuation has passed it on
    ASSERT_TRUE(eventually([&] { return handed.done.load(); }));
    EXPECT_FALSE(handed.granted);
    EXPECT_EQ(handed.error, ErrorKind::Cancelled);
    EXPECT_EQ(final_names(m), std::vector<std::string>{"next"});
}

// Continuations, blocking waits, timed waits and try_lock on many threads, with tokens stopped
// at random moments: no two holders overlap, every continuation resumes once, and at the end
// the lock is free with nobody queued.
TEST(FifoContinuationTest, StressOfContinuationsAmongBlockingWaitersLosesNothing) {
    FifoMutex<long> m(0);
    std::atomic<int> holders{0};
    std::atomic<int> overlaps{0};
    std::atomic<long> acquired{0};
    std::atomic<long> resumed{0};
    long queued_continuations = 0;
    std::mutex count_mu;

    auto hold = [&](std::mt19937& rng) {
        if (holders.fetch_add(1) != 0) overlaps.fetch_add(1);
        acquired.fetch_add(1);
        if (rng() % 2 == 0) std::this_thread::sleep_for(std::chrono::microseconds(rng() % 100));
        holders.fetch_sub(1);
    };

    constexpr int kThreads = 8;
    constexpr int kRounds = 200;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            std::mt19937 rng(static_cast<unsigned>(t) + 11);
            for (int i = 0; i < kRounds; ++i) {
                StopToken token = StopToken::root();
                std::optional<std::thread> stopper;
                if (rng() % 3 == 0) {
                    const auto after = std::chrono::microseconds(rng() % 300);
                    stopper.emplace([token, after] {
                        std::this_thread::sleep_for(after);
                        token.request_stop();
                    });
                }
                if (rng() % 2 == 0) {
                    {
                        std::lock_guard g(count_mu);
                        ++queued_continuations;
                    }
                    auto seed = static_cast<unsigned>(rng());
                    m.lock_async(token, pool(), [&, seed](Result<FifoMutex<long>::Guard> guard) {
                        std::mt19937 local(seed);
                        if (guard.ok()) {
                            ++**guard;
                            hold(local);
                        }
                        resumed.fetch_add(1);
                    });
                } else {
                    auto guard =
                        rng() % 2 == 0
                            ? m.lock(token)
                            : m.lock_until(Clock::now() + std::chrono::microseconds(rng() % 500),
                                           token);
                    if (guard.ok()) {
                        ++**guard;
                        hold(rng);
                    }
                }
                if (stopper) stopper->join();
            }
        });
    }
    for (auto& th : threads) th.join();
    ASSERT_TRUE(eventually([&] { return resumed.load() == queued_continuations; }, 30s))
        << resumed.load() << " of " << queued_continuations << " continuations resumed";

    EXPECT_EQ(overlaps.load(), 0);
    EXPECT_EQ(m.queued(), 0u);
    auto final_lock = m.lock_until(Clock::now() + 5s, StopToken());
    ASSERT_TRUE(final_lock.ok());
    EXPECT_EQ(**final_lock, acquired.load());
}

}  // namespace
}  // namespace kx::rt
