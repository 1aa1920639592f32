// Taking a loop's call over: exactly one of the loop and a worker runs each step, whenever the
// takeover comes; and the watch of due times tells a call whose loop let its due time pass.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <random>
#include <thread>
#include <vector>

#include "eventually.hpp"
#include "modbus/loop_takeover.hpp"
#include "premise.hpp"
#include "readable_spans.hpp"
#include "utils/runtime/runtime.hpp"

namespace {

using kx::modbus::OverdueWatch;
using kx::modbus::StepOwner;
using kx::rt::Clock;
using kx::test::eventually;
using kx::test::ms;
using kx::test::sleep_until_by;
using namespace std::chrono_literals;

// --- who runs the steps -------------------------------------------------------------------------

// Where a takeover comes, and what the loop then sees.
struct TakeoverCase {
    const char* name;
    bool during_step;
    bool taken_at_once;  // take_over() gives the call to the caller
    bool handed_at_step_end;
};

TEST(StepOwnerTest, TakeoverBetweenStepsIsAtOnceAndDuringAStepWhenItEnds) {
    const TakeoverCase cases[] = {
        {"between steps", false, true, false},
        {"during a step", true, false, true},
    };
    for (const TakeoverCase& c : cases) {
        SCOPED_TRACE(c.name);
        StepOwner owner;  // inside the first step
        if (!c.during_step) {
            EXPECT_FALSE(owner.end_step());
        }
        EXPECT_EQ(owner.take_over(), c.taken_at_once);
        EXPECT_FALSE(owner.take_over());  // once is enough
        if (c.during_step) {
            EXPECT_TRUE(owner.in_step());
            EXPECT_EQ(owner.end_step(), c.handed_at_step_end);
        }
        EXPECT_FALSE(owner.on_loop());
        EXPECT_FALSE(owner.begin_step());
        owner.finish();
        EXPECT_TRUE(owner.done());
    }
}

TEST(StepOwnerTest, AStepThatEndsTheCallOrMovesItToAWorkerLeavesNothingToTakeOver) {
    for (bool wanted : {false, true}) {
        for (bool ends : {false, true}) {
            SCOPED_TRACE(testing::Message() << "wanted " << wanted << ", ends " << ends);
            StepOwner owner;
            if (wanted) {
                EXPECT_FALSE(owner.take_over());
            }
            if (ends) {
                owner.finish();
            } else {
                owner.move_to_worker();
            }
            EXPECT_FALSE(owner.end_step());  // the step itself decided
            EXPECT_FALSE(owner.take_over());
            EXPECT_FALSE(owner.begin_step());
            EXPECT_EQ(owner.done(), ends);
        }
    }
}

// A loop stepping as fast as it can against a takeover at a random moment: the worker starts
// exactly once, from whichever side, and never while a step of the loop runs. Which side wins a
// round is up to the machine's scheduling: rounds go on past the first thousand, up to a bound,
// until each side has won one.
TEST(StepOwnerTest, RacingTheLoopExactlyOneSideRunsEachStep) {
    constexpr int kRounds = 1000;
    constexpr int kMostRounds = 5 * kRounds;
    std::mt19937 random(7);
    int taken_between_steps = 0;
    int round = 0;
    auto both_sides_won = [&] { return taken_between_steps > 0 && taken_between_steps < round; };
    for (; round < kMostRounds && (round < kRounds || !both_sides_won()); ++round) {
        StepOwner owner;
        std::atomic<int> running{0};  // steps running now, the loop's and the worker's
        std::atomic<int> workers{0};
        std::atomic<bool> overlap{false};
        auto run_step = [&] {
            if (running.fetch_add(1) != 0) overlap = true;
            std::this_thread::yield();
            running.fetch_sub(1);
        };
        auto start_worker = [&] {
            ++workers;
            run_step();
        };
        std::thread loop([&] {
            do {
                run_step();
                if (owner.end_step()) return start_worker();
                std::this_thread::yield();  // waiting for its next event
            } while (owner.begin_step());
        });
        std::this_thread::sleep_for(std::chrono::microseconds(random() % 200));
        if (owner.take_over()) {
            ++taken_between_steps;
            start_worker();
        }
        loop.join();
        ASSERT_EQ(workers.load(), 1) << "round " << round;
        ASSERT_FALSE(overlap.load()) << "round " << round;
    }
    EXPECT_TRUE(both_sides_won()) << taken_between_steps << " of " << round
                                  << " rounds taken over between steps";
}

// --- the watch of due times ---------------------------------------------------------------------

kx::rt::Runtime& pool() {
    static kx::rt::Runtime& rt = kx::rt::Runtime::create({"overdue-watch", "overdue", 1, 4});
    return rt;
}

struct Noted final : OverdueWatch::Call {
    void overdue() override {
        told_at = Clock::now();
        ++told;
    }
    std::atomic<int> told{0};
    std::atomic<Clock::time_point> told_at{};
};

constexpr OverdueWatch::Timing kTiming{10ms, 20ms, 150ms};

TEST(OverdueWatchTest, ACallIsToldOnceWhenItsDuePlusTheGracePasses) {
    OverdueWatch watch(pool(), kTiming);
    auto call = std::make_shared<Noted>();
    const auto due = Clock::now() + 40ms;
    call->set_due(due);
    watch.watch(call);
    ASSERT_TRUE(eventually([&] { return call->told.load() == 1; }));
    EXPECT_GE(ms(call->told_at.load() - due), ms(kTiming.grace))
        << "a call is told it is overdue only once its due time and the grace have passed (ms "
           "after its due time)";
    EXPECT_EQ(watch.watched(), 0u);
    std::this_thread::sleep_for(60ms);
    EXPECT_EQ(call->told.load(), 1);
}

TEST(OverdueWatchTest, ServedForgottenOrGoneCallsAreNeverTold) {
    OverdueWatch watch(pool(), kTiming);
    auto served = std::make_shared<Noted>();
    auto forgotten = std::make_shared<Noted>();
    auto gone = std::make_shared<Noted>();
    const auto first_due = Clock::now() + 150ms;
    for (const auto& call : {served, forgotten, gone}) {
        call->set_due(first_due);
        watch.watch(call);
    }
    const auto served_due = Clock::now() + 1s;
    served->set_due(served_due);  // its loop served it: its next bound is later
    watch.forget(forgotten);
    const std::weak_ptr<OverdueWatch::Call> gone_weak = gone;
    gone.reset();
    sleep_until_by(first_due + kTiming.grace + 3 * kTiming.tick, served_due + kTiming.grace,
                   "the look before the served call's next bound passed");
    EXPECT_EQ(served->told.load(), 0);
    EXPECT_EQ(forgotten->told.load(), 0);
    EXPECT_TRUE(gone_weak.expired());
    // The gone call is let go of at the watch's next look, whenever its task gets to run.
    EXPECT_TRUE(eventually([&] { return watch.watched() == 1u; })) << watch.watched();
    watch.forget(served);
}

TEST(OverdueWatchTest, TheTaskEndsWhenIdleAndStartsAgainForTheNextCall) {
    OverdueWatch watch(pool(), kTiming);
    auto first = std::make_shared<Noted>();
    first->set_due(Clock::now());
    watch.watch(first);
    EXPECT_TRUE(watch.running());
    ASSERT_TRUE(eventually([&] { return first->told.load() == 1; }));
    ASSERT_TRUE(eventually([&] { return !watch.running(); }));
    auto next = std::make_shared<Noted>();
    next->set_due(Clock::now());
    watch.watch(next);
    ASSERT_TRUE(eventually([&] { return next->told.load() == 1; }));
}

}  // namespace
