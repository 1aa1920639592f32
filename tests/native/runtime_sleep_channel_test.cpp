/*
 * Covers the interruptible sleeps and the unbounded channel, which both block a thread until there
 * is a result, a stop or a deadline. What is already there wins over a stop: an elapsed sleep is
 * Ready and a queued item is delivered even on a stopped token. A receive ends with an item, with
 * an empty optional once the channel is closed and drained, or with an error for a stop or
 * timeout. The last tests tie a feeder task to a channel and use BusyPool to hold that task back,
 * which shows who runs it.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>
#include <vector>

#include "eventually.hpp"
#include "utils/runtime/channel.hpp"
#include "utils/runtime/runtime.hpp"
#include "utils/runtime/sleep.hpp"

namespace kx::rt {
namespace {

using namespace std::chrono_literals;

TEST(SleepTest, FullSleepIsReady) {
    const auto t0 = Clock::now();
    EXPECT_EQ(sleep_for(30ms, StopToken::root()), WaitOutcome::Ready);
    EXPECT_GE(Clock::now() - t0, 30ms);
}

TEST(SleepTest, ElapsedSleepIsReadyEvenOnAStoppedToken) {
    StopToken stopped = StopToken::root();
    stopped.request_stop();
    // The elapsed time is looked at before the token: a zero sleep and a wake time one second ago
    // are both Ready, and only the sleep with time left reports the stop.
    EXPECT_EQ(sleep_for(0ms, stopped), WaitOutcome::Ready);
    EXPECT_EQ(sleep_until(Clock::now() - 1s, stopped), WaitOutcome::Ready);
    const auto t0 = Clock::now();
    EXPECT_EQ(sleep_for(1h, stopped), WaitOutcome::Interrupted);
    EXPECT_LT(Clock::now() - t0, 1s);
}

TEST(SleepTest, StopOfAnAncestorEndsASleepPromptly) {
    StopToken root = StopToken::root();
    StopToken leaf = root.child().child();
    std::thread stopper([&] {
        // The pause lets the sleeper block first. Should the stop come earlier, the expected
        // outcome is the same.
        std::this_thread::sleep_for(50ms);
        root.request_stop();
    });
    const auto t0 = Clock::now();
    // A duration that would overflow a naive now + d must still sleep and be interruptible.
    EXPECT_EQ(sleep_for(Clock::duration::max(), leaf), WaitOutcome::Interrupted);
    EXPECT_LT(Clock::now() - t0, 5s);
    stopper.join();
}

TEST(SleepTest, TokenDeadlineEndsASleepAtTheDeadline) {
    const auto t0 = Clock::now();
    // The deadline is counted from t0, so the 50ms lower bound below holds exactly, while the
    // upper bound leaves room for a slow machine.
    StopToken scoped = StopToken::root().child_with_deadline(t0 + 50ms);
    // The hour asked for has not passed, so a token deadline shows as Interrupted;
    // own_deadline_passed then tells the caller the reason.
    EXPECT_EQ(sleep_for(1h, scoped), WaitOutcome::Interrupted);
    const auto took = Clock::now() - t0;
    EXPECT_GE(took, 50ms);
    EXPECT_LT(took, 5s);
    EXPECT_TRUE(scoped.own_deadline_passed());
}

TEST(ChannelTest, DeliversInOrderThenDrainsAfterClose) {
    UnboundedChannel<std::unique_ptr<int>> ch;  // move-only items
    EXPECT_FALSE(ch.try_recv().has_value());
    for (int i = 0; i < 3; ++i) EXPECT_TRUE(ch.send(std::make_unique<int>(i)));
    ch.close();
    // A send after close returns false and its item is not queued, so 99 never turns up in the
    // drain below.
    EXPECT_FALSE(ch.send(std::make_unique<int>(99)));
    auto first = ch.try_recv();
    ASSERT_TRUE(first.has_value());
    EXPECT_EQ(**first, 0);
    for (int i = 1; i < 3; ++i) {
        auto r = ch.recv(StopToken());
        ASSERT_TRUE(r.ok());
        ASSERT_TRUE(r->has_value());
        // The three dereferences go through the result, the optional and the unique_ptr.
        EXPECT_EQ(***r, i);
    }
    // Closed and drained is a success without an item, which lets a consumer tell the normal end
    // from a stop or timeout.
    auto end = ch.recv(StopToken());
    ASSERT_TRUE(end.ok());
    EXPECT_FALSE(end->has_value());
}

TEST(ChannelTest, QueuedItemIsTakenEvenOnAStoppedToken) {
    UnboundedChannel<int> ch;
    ch.send(5);
    StopToken stopped = StopToken::root();
    stopped.request_stop();
    auto r = ch.recv(stopped);
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(**r, 5);
    // The channel is now empty but still open, so the stop decides the outcome.
    auto empty = ch.recv(stopped);
    ASSERT_FALSE(empty.ok());
    EXPECT_EQ(empty.error().kind, ErrorKind::Cancelled);
}

TEST(ChannelTest, BlockedReceiverWakesOnSendCloseStopOrTimeout) {
    {
        // Each block starts with an open, empty channel and wakes the receiver in a different way.
        // The 30ms pause gives the receive time to block.
        UnboundedChannel<int> ch;
        std::thread sender([&] {
            std::this_thread::sleep_for(30ms);
            ch.send(7);
        });
        auto r = ch.recv(StopToken());
        sender.join();
        ASSERT_TRUE(r.ok());
        EXPECT_EQ(**r, 7);
    }
    {
        UnboundedChannel<int> ch;
        std::thread closer([&] {
            std::this_thread::sleep_for(30ms);
            ch.close();
        });
        auto r = ch.recv(StopToken());
        closer.join();
        ASSERT_TRUE(r.ok());
        EXPECT_FALSE(r->has_value());
    }
    {
        UnboundedChannel<int> ch;
        StopToken root = StopToken::root();
        std::thread stopper([&] {
            std::this_thread::sleep_for(30ms);
            root.request_stop();
        });
        const auto t0 = Clock::now();
        auto r = ch.recv(root.child());
        stopper.join();
        ASSERT_FALSE(r.ok());
        EXPECT_EQ(r.error().kind, ErrorKind::Cancelled);
        EXPECT_LT(Clock::now() - t0, 5s);
    }
    {
        UnboundedChannel<int> ch;
        // The deadline given to the receive yields TimedOut, distinct from the Cancelled of a
        // stopped token.
        auto r = ch.recv_until(Clock::now() + 30ms, StopToken());
        ASSERT_FALSE(r.ok());
        EXPECT_EQ(r.error().kind, ErrorKind::TimedOut);
    }
}

TEST(ChannelTest, ManyProducersAndConsumersLoseAndDuplicateNothing) {
    UnboundedChannel<int> ch;
    constexpr int kProducers = 4;
    constexpr int kPerProducer = 2000;
    // Sized once up front, because a growing vector would have to move its elements and atomics
    // cannot be moved.
    std::vector<std::atomic<int>> seen(kProducers * kPerProducer);
    std::vector<std::thread> consumers;
    for (int c = 0; c < 4; ++c) {
        consumers.emplace_back([&] {
            for (;;) {
                auto r = ch.recv(StopToken());
                ASSERT_TRUE(r.ok());
                if (!r->has_value()) return;
                seen[static_cast<std::size_t>(**r)].fetch_add(1);
            }
        });
    }
    std::vector<std::thread> producers;
    for (int p = 0; p < kProducers; ++p) {
        producers.emplace_back([&, p] {
            // Every value is unique and doubles as an index into seen: item 5 of producer 1 is 1 *
            // 2000 + 5 = 2005, and the last of all is 7999.
            for (int i = 0; i < kPerProducer; ++i) ch.send(p * kPerProducer + i);
        });
    }
    for (auto& t : producers) t.join();
    // The close must follow the producers' join, or later sends would be refused and their items
    // lost. It must precede the consumers' join, since they return only once the channel is closed
    // and drained.
    ch.close();
    for (auto& t : consumers) t.join();
    int wrong = 0;
    // A lost item leaves 0 and a duplicated one 2 or more, so both count as wrong.
    for (auto& s : seen) wrong += s.load() != 1;
    EXPECT_EQ(wrong, 0);
}

// A pool of one worker, kept busy for the test's length: a task spawned on it cannot start.
struct BusyPool {
    Runtime& rt = Runtime::create({"busy", "busy-worker", 1, 0});
    // Both flags are declared before blocker because its task may use them as soon as it is
    // spawned, while the remaining members are still being initialized.
    std::atomic<bool> started{false};
    std::atomic<bool> released{false};
    JoinHandle<void> blocker = rt.spawn([this](const StopToken&) {
        started = true;
        while (!released) std::this_thread::sleep_for(1ms);
    });
    BusyPool() {
        // Waiting here guarantees that the blocker holds the worker before a test spawns anything
        // else.
        EXPECT_TRUE(test::eventually([this] { return started.load(); }));
    }
    ~BusyPool() {
        released = true;
        // The task reads the flags through this, so it has to end before the members are
        // destroyed.
        EXPECT_TRUE(blocker.join_until(Clock::now() + 10s, StopToken()).ok());
    }
};

TEST(ChannelTest, ReceiveRunsAFeederThatHasNotStartedOnTheReceivingThread) {
    BusyPool pool;
    auto ch = std::make_shared<UnboundedChannel<int>>();
    const auto me = std::this_thread::get_id();
    auto feeder = pool.rt.spawn([ch, me](const StopToken&) {
        // Sends 1 only when the task sees a current runtime and yet runs on the test's own thread.
        ch->send(Runtime::current() != nullptr && std::this_thread::get_id() == me ? 1 : 0);
        ch->send(2);
        ch->close();
    });
    // The pool's worker is busy, so unless the receive runs the feeder itself, it can only time
    // out.
    ch->set_feeder(feeder);
    auto first = ch->recv_until(Clock::now() + 5s, StopToken());
    ASSERT_TRUE(first.ok()) << first.error().message;
    EXPECT_EQ(first->value_or(-1), 1);  // ran here, as if on its pool
    EXPECT_EQ(Runtime::current(), nullptr);
    EXPECT_EQ(ch->recv(StopToken()).value(), std::optional<int>(2));
    EXPECT_EQ(ch->recv(StopToken()).value(), std::nullopt);
    EXPECT_TRUE(feeder.is_finished());
}

TEST(ChannelTest, StoppedReceiverLeavesAnUnstartedFeederToItsPool) {
    auto ch = std::make_shared<UnboundedChannel<int>>();
    // Declared outside the block so that the handle outlives the pool's busy period.
    std::optional<JoinHandle<void>> feeder;
    {
        BusyPool pool;
        feeder = pool.rt.spawn([ch](const StopToken&) { ch->send(1); });
        ch->set_feeder(*feeder);
        StopToken stopped = StopToken::root();
        stopped.request_stop();
        // With nothing queued and the token stopped, the receive gives up without running the
        // feeder, which stays unfinished.
        auto r = ch->recv(stopped);
        ASSERT_FALSE(r.ok());
        EXPECT_TRUE(r.error().is_cancelled());
        EXPECT_FALSE(feeder->is_finished());
    }  // the pool's worker is free again and runs the feeder
    EXPECT_EQ(ch->recv_until(Clock::now() + 5s, StopToken()).value(), std::optional<int>(1));
}

}  // namespace
}  // namespace kx::rt
