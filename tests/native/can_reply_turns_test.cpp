// The turns of a CAN FD link: two exchanges whose replies could pass for each other's never
// overlap, first come first served; the others go at once.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <optional>
#include <thread>

#include "modbus/reply_marks.hpp"
#include "utils/runtime/stop_token.hpp"

namespace {

using kx::modbus::MasterBytes;
using kx::modbus::ReplyMarks;
using kx::rt::StopToken;

// Packs the slave into bits 16 to 23 and the master into bits 8 to 15 over a fixed low byte of 8,
// so id(0x7E, 1) is 0x7E0108.
constexpr std::uint32_t id(std::uint8_t slave, std::uint8_t master) {
    return (std::uint32_t{slave} << 16) | (std::uint32_t{master} << 8) | 8;
}

TEST(CanReplyTurns, ExchangesThatCouldTakeEachOthersRepliesNeverOverlap) {
    struct Case {
        const char* name;
        MasterBytes masters;
        std::uint32_t first;
        std::uint32_t second;
        bool waits;
    };
    // Under Exact, 0x7E0108 and 0x7E0208 differ in the master byte and run together; under Any the
    // same pair must wait. Slave 0 clashes with any slave of its own master, in either order.
    const Case cases[] = {
        {"one identifier", MasterBytes::Exact, id(0x7E, 1), id(0x7E, 1), true},
        {"another slave", MasterBytes::Exact, id(0x7E, 1), id(0x7F, 1), false},
        {"another master", MasterBytes::Exact, id(0x7E, 1), id(0x7E, 2), false},
        {"another master, taken under any", MasterBytes::Any, id(0x7E, 1), id(0x7E, 2), true},
        {"the broadcast, then a slave", MasterBytes::Exact, id(0, 1), id(0x7F, 1), true},
        {"a slave, then the broadcast", MasterBytes::Exact, id(0x7F, 1), id(0, 1), true},
        {"the broadcast of another master", MasterBytes::Exact, id(0, 1), id(0x7F, 2), false},
        {"another slave, taken under any", MasterBytes::Any, id(0x7E, 1), id(0x7F, 2), false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Fresh marks for each case, declared before the turns so that they outlive them.
        ReplyMarks marks(c.masters);
        // The shift gets the slave back from the identifier: 0x7E0108 >> 16 is 0x7E.
        auto held =
            marks.take(static_cast<std::uint8_t>(c.first >> 16), c.first, StopToken::root());
        ASSERT_TRUE(held.ok());
        // A stopped token makes the second take a try: a turn that must wait is refused at once.
        const StopToken stopped = StopToken::root();
        stopped.request_stop();
        auto second = marks.take(static_cast<std::uint8_t>(c.second >> 16), c.second, stopped);
        EXPECT_EQ(!second.ok(), c.waits);
        if (!second.ok()) {
            EXPECT_TRUE(second.error().is_cancelled());
        }
    }
}

TEST(CanReplyTurns, AWaiterGoesOnceTheTurnBeforeItEnds) {
    ReplyMarks marks;
    // Outlives the block below, so the test decides when the turn ends.
    std::optional<ReplyMarks::Turn> first;
    {
        auto taken = marks.take(0x7E, id(0x7E, 1), StopToken::root());
        ASSERT_TRUE(taken.ok());
        first.emplace(std::move(*taken));
    }
    // Atomic because the second thread writes it while this one reads it.
    std::atomic<bool> went{false};
    std::thread second([&] {
        // This token is not stopped, so take blocks here until the first turn ends.
        auto taken = marks.take(0x7E, id(0x7E, 1), StopToken::root());
        EXPECT_TRUE(taken.ok());
        went = true;
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_FALSE(went) << "two exchanges of one reply identifier overlapped";
    // Ending the turn must come before the join, which would otherwise wait for a thread still
    // blocked in take.
    first.reset();
    second.join();
    EXPECT_TRUE(went);
}

}  // namespace
