/*
 * Checks the collector's timing and logging rules with tables of plain values: how long a cycle
 * lasts for a pair of rates, which cycles also read touch data, which errors are quiet, and at
 * which counts errors and statistics are due. The tests pass values to free functions and compare
 * what comes back. Nothing is timed on a real clock, so the results do not depend on the speed of
 * the machine.
 */
#include "zelko/collector_schedule.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <vector>

namespace kx::zelko {
namespace {

using std::chrono::microseconds;

struct PeriodCase {
    std::uint32_t motor_hz;
    std::uint32_t touch_hz;
    microseconds period;
};

TEST(CollectorScheduleTest, CyclePeriodByTable) {
    // The period is in whole microseconds, rounded down: 1'000'000 / 60 gives 16'666. Two zero
    // rates give the same full second as 1 Hz, and a rate above 1'000'000 Hz gives a period of 0.
    const PeriodCase cases[] = {
        {60, 5, microseconds(16'666)},
        {10, 50, microseconds(20'000)},  // the faster of the two sets the pace
        {0, 5, microseconds(200'000)},
        {0, 0, microseconds(1'000'000)},
        {1, 0, microseconds(1'000'000)},
        {0, 1, microseconds(1'000'000)},
        {2, 0, microseconds(500'000)},
        {3, 0, microseconds(333'333)},
        {1'000'000, 0, microseconds(1)},
        {1'000'001, 0, microseconds(0)},
        {0, 4'294'967'295u, microseconds(0)},
    };
    for (const PeriodCase& c : cases) {
        EXPECT_EQ(collector_cycle_period(c.motor_hz, c.touch_hz), c.period)
            << c.motor_hz << " Hz / " << c.touch_hz << " Hz";
    }
}

// The cycles among 0..count-1 that read the tactile data.
std::vector<std::uint64_t> touch_cycles(std::uint32_t motor_hz, std::uint32_t touch_hz,
                                        std::uint64_t count) {
    std::vector<std::uint64_t> out;
    for (std::uint64_t c = 0; c < count; ++c) {
        if (touch_read_due(c, motor_hz, touch_hz)) out.push_back(c);
    }
    return out;
}

struct TouchCase {
    std::uint32_t motor_hz;
    std::uint32_t touch_hz;
    std::vector<std::uint64_t> cycles;  // of the first 30
};

TEST(CollectorScheduleTest, TouchCyclesByTable) {
    const TouchCase cases[] = {
        {60, 5, {0, 12, 24}}, {60, 7, {0, 8, 16, 24}},  // 60 / 7 = 8: 7.5 Hz
        {60, 60, {}},                                   // filled below: every cycle
        {10, 50, {}},                                   // M / T = 0: every cycle
        {0, 5, {}},                                     // no motor reads: every cycle
        {60, 0, {}},          {0, 0, {}},
    };
    std::vector<std::uint64_t> every(30);
    for (std::uint64_t c = 0; c < 30; ++c) every[c] = c;
    for (const TouchCase& c : cases) {
        std::vector<std::uint64_t> expected = c.cycles;
        // A motor rate of 0, or one no higher than the touch rate, makes every cycle due. A touch
        // rate of 0 keeps the table's empty list, so no cycle may read.
        if (c.touch_hz != 0 && (c.motor_hz == 0 || c.motor_hz <= c.touch_hz)) expected = every;
        EXPECT_EQ(touch_cycles(c.motor_hz, c.touch_hz, 30), expected)
            << c.motor_hz << " Hz / " << c.touch_hz << " Hz";
    }
}

TEST(CollectorScheduleTest, QuietErrorsAreSkipsAndStops) {
    // The match finds its text anywhere in the message and minds case: "context busy" counts in
    // mid-sentence, while "collector stopped" with a small c does not.
    EXPECT_TRUE(is_quiet_collector_error(Error::runtime("Collector stopped")));
    EXPECT_TRUE(is_quiet_collector_error(Error::runtime("Collector skipped: context busy")));
    EXPECT_TRUE(is_quiet_collector_error(Error::runtime("read failed: context busy here")));
    EXPECT_TRUE(is_quiet_collector_error(Error::cancelled()));
    EXPECT_FALSE(is_quiet_collector_error(
        Error::runtime("CommError: Failed to perform bulk read for motor status")));
    EXPECT_FALSE(is_quiet_collector_error(Error::runtime("collector stopped")));
}

TEST(CollectorScheduleTest, ErrorsAndStatisticsAreLoggedEveryHundredAndThousand) {
    std::vector<std::uint64_t> logged;
    // Count 0 is logged too, not only the later multiples of 100.
    for (std::uint64_t n = 0; n < 250; ++n) {
        if (collector_error_logged(n)) logged.push_back(n);
    }
    EXPECT_EQ(logged, (std::vector<std::uint64_t>{0, 100, 200}));
    EXPECT_FALSE(collector_stats_due(999));
    EXPECT_TRUE(collector_stats_due(1000));
    EXPECT_FALSE(collector_stats_due(1001));
    EXPECT_TRUE(collector_stats_due(2000));
}

}  // namespace
}  // namespace kx::zelko
