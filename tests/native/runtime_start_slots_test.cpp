// Body slots: no more bodies run at once than the width while slots move, a kept start gets a
// freed slot in the order starts came, a kept start whose token stops resumes without a slot and
// never with one, and slots that stand still let a kept start past them (a body may wait for a
// call kept behind it).
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "eventually.hpp"
#include "utils/runtime/runtime.hpp"
#include "utils/runtime/start_slots.hpp"

namespace kx::rt {
namespace {

using namespace std::chrono_literals;

Runtime& pool() {
    static Runtime& rt = Runtime::create({"start-slots", "start-slots", 2, 8});
    return rt;
}

// What the kept starts were resumed with, in the order they were.
struct Resumed {
    std::mutex mu;
    std::vector<std::pair<int, bool>> seen;
    std::function<void(bool)> start(int i) {
        return [this, i](bool granted) {
            std::lock_guard g(mu);
            seen.emplace_back(i, granted);
        };
    }
    std::vector<std::pair<int, bool>> now() {
        std::lock_guard g(mu);
        return seen;
    }
};

const auto kNever = [](bool) { ADD_FAILURE() << "resumed a start that had a slot at once"; };

TEST(StartSlotsTest, KeptStartsTakeFreedSlotsInOrderAndNeverRunPastTheWidthWhileSlotsMove) {
    auto slots = std::make_shared<StartSlots>(2, 60s, pool());
    Resumed resumed;
    EXPECT_TRUE(slots->enter_or_park(StopToken::root(), kNever));
    EXPECT_TRUE(slots->enter_or_park(StopToken::root(), kNever));
    for (int i = 0; i < 3; ++i) {
        EXPECT_FALSE(slots->enter_or_park(StopToken::root(), resumed.start(i)))
            << "a start took a slot past the width";
    }
    EXPECT_EQ(slots->running(), 2u);
    EXPECT_EQ(slots->parked(), 3u);
    // Each freed slot goes to the first start kept. (Each resumes as a task of the pool, whose
    // threads may run two of them in either order: one slot is freed at a time.)
    for (std::size_t freed = 1; freed <= 3; ++freed) {
        slots->leave();
        ASSERT_TRUE(test::eventually([&] { return resumed.now().size() == freed; }));
    }
    const std::vector<std::pair<int, bool>> in_order{{0, true}, {1, true}, {2, true}};
    EXPECT_EQ(resumed.now(), in_order);
    EXPECT_EQ(slots->running(), 2u) << "a handed slot was counted twice";
    slots->leave();
    slots->leave();
    EXPECT_EQ(slots->running(), 0u);
    EXPECT_TRUE(slots->enter_or_park(StopToken::root(), kNever));
    slots->leave();
}

TEST(StartSlotsTest, AKeptStartWhoseTokenStopsResumesWithoutASlotAndNeverWithOne) {
    auto slots = std::make_shared<StartSlots>(1, 60s, pool());
    Resumed resumed;
    ASSERT_TRUE(slots->enter_or_park(StopToken::root(), kNever));
    const StopToken first = StopToken::root(), second = StopToken::root();
    const StopToken stopped = StopToken::root();
    stopped.request_stop();
    ASSERT_FALSE(slots->enter_or_park(first, resumed.start(1)));
    ASSERT_FALSE(slots->enter_or_park(stopped, resumed.start(2)));
    ASSERT_FALSE(slots->enter_or_park(second, resumed.start(3)));
    first.request_stop();
    // Both leave the queue at once, without the slot, which nobody freed.
    ASSERT_TRUE(test::eventually([&] { return resumed.now().size() == 2; }));
    EXPECT_EQ(slots->parked(), 1u);
    EXPECT_EQ(slots->running(), 1u);
    slots->leave();
    ASSERT_TRUE(test::eventually([&] { return resumed.now().size() == 3; }));
    auto seen = resumed.now();
    std::sort(seen.begin(), seen.begin() + 2);
    const std::vector<std::pair<int, bool>> expected{{1, false}, {2, false}, {3, true}};
    EXPECT_EQ(seen, expected);
    // A stop after the slot was handed over withdraws nothing.
    second.request_stop();
    std::this_thread::sleep_for(20ms);
    EXPECT_EQ(resumed.now().size(), 3u) << "a start was resumed twice";
    slots->leave();
    EXPECT_EQ(slots->running(), 0u);
}

TEST(StartSlotsTest, AStartHandedAtABodysEndRunsOnThatThreadOnceTheBodyIsDone) {
    auto slots = std::make_shared<StartSlots>(1, 60s, pool());
    std::vector<std::thread::id> ran_on;
    ASSERT_TRUE(slots->enter_or_park(StopToken::root(), kNever));
    for (int i = 0; i < 2; ++i) {
        ASSERT_FALSE(slots->enter_or_park(StopToken::root(), [&](bool granted) {
            EXPECT_TRUE(granted);
            const bool outermost = StartSlots::begin_handing_here();
            EXPECT_FALSE(outermost) << "a chained start began a stretch inside another";
            ran_on.push_back(std::this_thread::get_id());
            slots->leave();  // its own end hands the next one on
        }));
    }
    ASSERT_TRUE(StartSlots::begin_handing_here());
    slots->leave();
    EXPECT_TRUE(ran_on.empty()) << "a handed start ran before the body that freed its slot ended";
    StartSlots::run_handed_here();
    const std::vector<std::thread::id> here(2, std::this_thread::get_id());
    EXPECT_EQ(ran_on, here);
    EXPECT_EQ(slots->running(), 0u);
    EXPECT_EQ(slots->parked(), 0u);
}

TEST(StartSlotsTest, SlotsThatStandStillLetOneKeptStartPastThemPerStall) {
    auto slots = std::make_shared<StartSlots>(1, 200ms, pool());
    std::atomic<int> started = 0;
    ASSERT_TRUE(slots->enter_or_park(StopToken::root(), kNever));
    // The slot's holder waits for what is kept behind it: nothing frees the slot.
    ASSERT_FALSE(slots->enter_or_park(StopToken::root(), [&](bool) { ++started; }));
    ASSERT_FALSE(slots->enter_or_park(StopToken::root(), [&](bool) { ++started; }));
    EXPECT_TRUE(test::eventually([&] { return started == 2; }))
        << "kept starts waited for ever on a slot that never moved";
    EXPECT_EQ(slots->running(), 3u);
    EXPECT_EQ(slots->parked(), 0u);
    for (int i = 0; i < 3; ++i) slots->leave();
    EXPECT_EQ(slots->running(), 0u);
}

}  // namespace
}  // namespace kx::rt
