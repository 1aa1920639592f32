// Body slots: no more bodies run at once than the width while slots move, a kept start gets a
// freed slot in the order starts came, and slots that stand still let a kept start past them
// (a body may wait for a call kept behind it).
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <vector>

#include "eventually.hpp"
#include "utils/runtime/start_slots.hpp"

namespace kx::rt {
namespace {

using namespace std::chrono_literals;

TEST(StartSlotsTest, KeptStartsTakeFreedSlotsInOrderAndNeverRunPastTheWidthWhileSlotsMove) {
    auto slots = std::make_shared<StartSlots>(2, 60s);
    std::vector<int> started;
    EXPECT_TRUE(slots->enter_or_park([] { FAIL() << "ran a start that had a slot"; }));
    EXPECT_TRUE(slots->enter_or_park([] { FAIL() << "ran a start that had a slot"; }));
    for (int i = 0; i < 3; ++i) {
        EXPECT_FALSE(slots->enter_or_park([&started, i] { started.push_back(i); }))
            << "a start took a slot past the width";
    }
    EXPECT_EQ(slots->running(), 2u);
    EXPECT_EQ(slots->parked(), 3u);
    // Each freed slot goes to the first start kept, on the thread that frees it.
    slots->leave();
    EXPECT_EQ(started, (std::vector<int>{0}));
    slots->leave();
    slots->leave();
    EXPECT_EQ(started, (std::vector<int>{0, 1, 2}));
    EXPECT_EQ(slots->running(), 2u) << "a handed slot was counted twice";
    slots->leave();
    slots->leave();
    EXPECT_EQ(slots->running(), 0u);
    EXPECT_TRUE(slots->enter_or_park([] {}));
    slots->leave();
}

TEST(StartSlotsTest, SlotsThatStandStillLetOneKeptStartPastThemPerStall) {
    auto slots = std::make_shared<StartSlots>(1, 200ms);
    std::atomic<int> started = 0;
    ASSERT_TRUE(slots->enter_or_park([] {}));
    // The slot's holder waits for what is kept behind it: nothing frees the slot.
    ASSERT_FALSE(slots->enter_or_park([&] { ++started; }));
    ASSERT_FALSE(slots->enter_or_park([&] { ++started; }));
    EXPECT_TRUE(test::eventually([&] { return started == 2; }))
        << "kept starts waited for ever on a slot that never moved";
    EXPECT_EQ(slots->running(), 3u);
    EXPECT_EQ(slots->parked(), 0u);
    for (int i = 0; i < 3; ++i) slots->leave();
    EXPECT_EQ(slots->running(), 0u);
}

}  // namespace
}  // namespace kx::rt
