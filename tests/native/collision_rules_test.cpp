// The pure rules of collision detection, each against a table: violations by source, the
// debounce window, the sampling-period estimate, the auto-clear expiry and the protection
// command of each strategy.
#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <vector>

#include "zelko/api/collision/tavi3_collision_rules.hpp"

namespace {

using namespace kx::zelko;
using namespace std::chrono_literals;
using kx::rt::Clock;

// A comparison with NaN is false, whichever side it stands on, so this value shows which way each
// rule falls when a reading or a limit is not a number.
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();

// The limits stay at the configuration's defaults, and the tables below place their boundary rows
// on them. Changing those defaults moves the boundaries at 15 and 800 away from the rows that test
// them.
CollisionProtectionConfig config_for(CollisionDetectionSource source) {
    CollisionProtectionConfig c;
    c.enable = true;
    c.source = source;
    return c;  // max_position_error 15, max_current 800
}

TEST(CollisionRules, ViolationBySource) {
    using S = CollisionDetectionSource;
    struct Case {
        S source;
        float error;
        float current;
        bool stall;
        bool violates;
    };
    // Floats near 15 lie about 0.00000095 apart, so 15.000001f rounds to the first value above the
    // limit. Together with the row at exactly 15 it pins a strict comparison.
    const Case cases[] = {
        // The hardware source looks at the stall flag only.
        {S::HardwareOnly, 0.0f, 0.0f, true, true},
        {S::HardwareOnly, 90.0f, 5000.0f, false, false},
        // The software source: strictly above either limit, by magnitude; never the flag.
        {S::SoftwareOnly, 15.0f, 0.0f, false, false},
        {S::SoftwareOnly, 15.000001f, 0.0f, false, true},
        {S::SoftwareOnly, 0.0f, 800.0f, false, false},
        {S::SoftwareOnly, 0.0f, -800.0f, false, false},
        {S::SoftwareOnly, 0.0f, -801.0f, false, true},
        {S::SoftwareOnly, 0.0f, 0.0f, true, false},
        {S::SoftwareOnly, kNaN, kNaN, false, false},
        // Hybrid: any of them.
        {S::Hybrid, 0.0f, 0.0f, true, true},
        {S::Hybrid, 16.0f, 0.0f, false, true},
        {S::Hybrid, 0.0f, 900.0f, false, true},
        {S::Hybrid, kNaN, kNaN, false, false},
        {S::Hybrid, kNaN, kNaN, true, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << static_cast<int>(c.source) << " error " << c.error
                                        << " current " << c.current << " stall " << c.stall);
        EXPECT_EQ(sample_violates(config_for(c.source), c.error, c.current, c.stall), c.violates);
    }
}

// A limit of NaN switches its check off, because neither 1000 nor 1e6 compares greater than NaN.
// Rewriting the rule as "not within the limit" would turn this into a permanent violation.
TEST(CollisionRules, NaNLimitsNeverViolate) {
    CollisionProtectionConfig c = config_for(CollisionDetectionSource::SoftwareOnly);
    c.max_position_error = kNaN;
    c.max_current = kNaN;
    EXPECT_FALSE(sample_violates(c, 1000.0f, 1e6f, false));
}

// Bits are counted from zero, so the mask is 0x0100. The value 0xFEFF sets the other fifteen bits
// and must still read as no stall, while 0x0001 catches a test of the wrong byte.
TEST(CollisionRules, StallIsBitEight) {
    EXPECT_TRUE(stall_flag(0x0100));
    EXPECT_TRUE(stall_flag(0xFFFF));
    EXPECT_FALSE(stall_flag(0x0001));
    EXPECT_FALSE(stall_flag(0xFEFF));
}

TEST(CollisionRules, DebounceWindow) {
    struct Case {
        std::uint32_t debounce_ms;
        float period_ms;
        DebounceWindow window;
    };
    // The first number is the debounce time over the period, rounded and at least 2; the second is
    // twice that, at most 32; the third is the first capped by the second. 1000 ms at 16.7 ms
    // gives 59.88, so 60, then 120 held at 32, then 32. Doubling 2147483648 in 32 bits would wrap
    // to 0, so the cap has to take effect without that overflow. A zero period saturates the count
    // instead of falling back to the minimum.
    const Case cases[] = {
        {100, 16.7f, {6, 12, 6}},
        {10, 16.7f, {2, 4, 2}},
        {1000, 16.7f, {60, 32, 32}},
        {25, 10.0f, {3, 6, 3}},  // 2.5 rounds away from zero
        {15, 10.0f, {2, 4, 2}},  // 1.5 rounds to 2
        {1, 500.0f, {2, 4, 2}},  // at least two samples
        {100, kNaN, {2, 4, 2}},  // a period that makes no sense gives the minimum
        {std::numeric_limits<std::uint32_t>::max(), 2.0f, {2147483648u, 32, 32}},
        {std::numeric_limits<std::uint32_t>::max(), 0.0f, {4294967295u, 32, 32}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.debounce_ms << " ms at " << c.period_ms);
        EXPECT_EQ(debounce_window(c.debounce_ms, c.period_ms), c.window);
    }
}

TEST(CollisionRules, HistoryAndWindowCount) {
    // The newest sample enters at bit 0 and the older ones move up: 0b101 becomes 0b1010, and the
    // violation sets the lowest bit, giving 0b1011.
    EXPECT_EQ(push_violation(0b101, true), 0b1011u);
    EXPECT_EQ(push_violation(0x80000000u, false), 0u) << "the oldest bit falls off";
    EXPECT_EQ(violations_in_window(0xFFFFFFFFu, 4), 4u);
    // A full window needs care in the code under test: shifting a 32-bit value by 32 is undefined
    // in C++, so a mask of the form (1 << n) - 1 cannot cover this case.
    EXPECT_EQ(violations_in_window(0xFFFFFFFFu, 32), 32u);
    EXPECT_EQ(violations_in_window(0b1111'0000u, 4), 0u) << "only the newest samples count";
    EXPECT_EQ(violations_in_window(0b1010'1010'1010u, 12), 6u);
}

TEST(CollisionRules, SamplePeriodEstimate) {
    struct Case {
        float period;
        Clock::duration since;
        float expected;
    };
    // The estimate keeps 0.8 of the old period and adds 0.2 of the new gap, held between 2 and 500
    // ms. From 16.7 ms and a gap of 10 ms it becomes 13.36 + 2 = 15.36 ms.
    const Case cases[] = {
        {16.7f, 10ms, 16.7f * 0.8f + 10.0f * 0.2f},
        {16.7f, 1500us, 16.7f * 0.8f + 2.0f * 0.2f},  // held at 2 ms
        {16.7f, -5ms, 16.7f * 0.8f + 2.0f * 0.2f},    // a clock reading earlier counts as 0
        {16.7f, 2s, 16.7f * 0.8f + 500.0f * 0.2f},    // held at 500 ms
        {10.0f, 1s + 250ms, 10.0f * 0.8f + 500.0f * 0.2f},
        {10.0f, 12345us, 10.0f * 0.8f + (12345000.0f / 1e9f * 1000.0f) * 0.2f},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.period << " after " << c.since.count() << "ns");
        // The comparison is exact, so the expected values repeat the rule's arithmetic in float.
        // Reordering that arithmetic, even into an equivalent formula, can change the last bit and
        // fail here.
        EXPECT_EQ(next_sample_period_ms(c.period, c.since), c.expected);
    }
}

TEST(CollisionRules, ActivationExpiry) {
    const Instant at = Clock::now();
    struct Case {
        std::optional<Instant> activated_at;
        std::uint32_t auto_clear_ms;
        Instant now;
        bool expired;
    };
    // Expiry includes its boundary: one microsecond short of 1000 ms is still active, and 1000 ms
    // exactly is expired. A window of 0 and a missing instant both mean that time alone never ends
    // the activation.
    const Case cases[] = {
        {at, 1000, at + 999ms, false},
        {at, 1000, at + 999999us, false},
        {at, 1000, at + 1000ms, true},
        {at, 1000, at + 1200ms, true},
        {at, 1000, at - 5s, false},  // the clock reads earlier: no time has passed
        {at, 0, at + std::chrono::hours(24), false},
        {std::nullopt, 1000, at + 5s, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message()
                     << c.auto_clear_ms << " ms, now - at = " << (c.now - at).count() << "ns");
        EXPECT_EQ(activation_expired(c.activated_at, c.auto_clear_ms, c.now), c.expired);
    }
}

std::array<float, kJointCount> positions_0_to_20() {
    std::array<float, kJointCount> p{};
    // Each joint gets a different value that a float holds exactly, so a command that shifts or
    // swaps joints cannot match by chance.
    for (std::size_t k = 0; k < kJointCount; ++k) p[k] = static_cast<float>(k) + 0.5f;
    return p;
}

TEST(CollisionRules, ProtectionCommandOfEachStrategy) {
    using St = CollisionProtectionStrategy;
    const auto measured = positions_0_to_20();
    // The gains run parallel to this list: joint 13 stands at index 1 and takes kp[1] and kd[1].
    // Joint 40 is beyond the joint range, so its gains of 9 must be ignored and must not be
    // written past the arrays.
    const std::vector<std::uint16_t> driven = {12, 13, 14, 15, 40};
    const std::vector<float> kp = {2.0f, 2.0f, 2.0f, 2.0f, 9.0f};
    const std::vector<float> kd = {0.3f, 0.3f, 0.3f, 0.3f, 9.0f};
    struct Case {
        St strategy;
        float kp_driven, kd_driven, kp_other, kd_other;
    };
    // Only HoldActual uses the gains of the interrupted command, 2.0 and 0.3 on the driven joints,
    // and falls back to 1.0 and 0.1 on the rest. The other two strategies treat driven and
    // undriven joints alike.
    const Case cases[] = {
        {St::SoftStop, 1.0f, 0.2f, 1.0f, 0.2f},
        {St::ZeroForce, 0.0f, 0.0f, 0.0f, 0.0f},
        {St::HoldActual, 2.0f, 0.3f, 1.0f, 0.1f},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(static_cast<int>(c.strategy));
        const ProtectionCommand cmd = protection_command(c.strategy, measured, driven, kp, kd);
        for (std::size_t k = 0; k < kJointCount; ++k) {
            SCOPED_TRACE(k);
            const bool is_driven = k >= 12 && k <= 15;
            EXPECT_EQ(cmd.kp[k], is_driven ? c.kp_driven : c.kp_other);
            EXPECT_EQ(cmd.kd[k], is_driven ? c.kd_driven : c.kd_other);
            // Whatever the strategy, the target is the measured position with no velocity or
            // torque, so the strategies differ in their gains alone.
            EXPECT_EQ(cmd.positions[k], measured[k]);
            EXPECT_EQ(cmd.velocities[k], 0.0f);
            EXPECT_EQ(cmd.torques[k], 0.0f);
        }
    }
}

// The joint list arrives as finished text and is inserted unchanged, so these strings fix the
// wording around it to the letter.
TEST(CollisionRules, StrategyRecords) {
    using St = CollisionProtectionStrategy;
    EXPECT_EQ(protection_strategy_record(St::SoftStop, "[3, 7]"),
              "Collision strategy: SoftStop. Setting low stiffness stabilizing hold on [3, 7].");
    EXPECT_EQ(protection_strategy_record(St::ZeroForce, "[3]"),
              "Collision strategy: ZeroForce. Relaxing joints after collision on [3].");
    EXPECT_EQ(protection_strategy_record(St::HoldActual, "[13]"),
              "Collision strategy: HoldActual. Holding current positions after collision on "
              "[13].");
}

}  // namespace
