// The pure steps of servo smoothing: the filter a command uses, the clamp to any limit pair, the
// time step, and both filter steps, with the second-order one stable at any omega and time step.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstdint>
#include <limits>

#include "zelko/api/servo/tavi3_servo_filter.hpp"

namespace {

using namespace kx::zelko;
using std::chrono::microseconds;
using std::chrono::milliseconds;

constexpr float kNan = std::numeric_limits<float>::quiet_NaN();
constexpr float kInf = std::numeric_limits<float>::infinity();
constexpr JointLimit kWide{-1000.0f, 1000.0f};

TEST(ServoFilterChoice, StoredModeThenAlphaThenKindOfCommand) {
    struct Case {
        std::uint8_t mode;
        float alpha;
        ServoCommandKind kind;
        ServoFilter filter;
    };
    const Case cases[] = {
        {0, 1.0f, ServoCommandKind::Joint, ServoFilter::None},
        {0, 0.5f, ServoCommandKind::Group, ServoFilter::FirstOrderLpf},
        {1, 1.0f, ServoCommandKind::Group, ServoFilter::FirstOrderLpf},
        {2, 0.5f, ServoCommandKind::Joint, ServoFilter::SecondOrderCriticallyDamped},
        {3, 1.0f, ServoCommandKind::Joint, ServoFilter::FirstOrderLpf},
        {7, 1.0f, ServoCommandKind::Group, ServoFilter::SecondOrderCriticallyDamped},
        {255, 0.2f, ServoCommandKind::Group, ServoFilter::SecondOrderCriticallyDamped},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(effective_servo_filter(c.mode, c.alpha, c.kind), c.filter) << int(c.mode);
    }
    EXPECT_EQ(stored_servo_filter_mode(1), 1);
    EXPECT_EQ(stored_servo_filter_mode(2), 2);
    for (std::uint8_t m : {0, 3, 7, 255}) EXPECT_EQ(stored_servo_filter_mode(m), 0) << int(m);
}

TEST(ServoFilterSettings, ClampLandsInfinitiesOnTheBounds) {
    EXPECT_EQ(clamp_servo_setting(5.0f, kMinServoLpfAlpha, kMaxServoLpfAlpha), 1.0f);
    EXPECT_EQ(clamp_servo_setting(-3.0f, kMinServoLpfAlpha, kMaxServoLpfAlpha), 0.0001f);
    EXPECT_EQ(clamp_servo_setting(0.25f, kMinServoLpfAlpha, kMaxServoLpfAlpha), 0.25f);
    EXPECT_EQ(clamp_servo_setting(kInf, kMinServoDampingOmega, kMaxServoDampingOmega), 1000.0f);
    EXPECT_EQ(clamp_servo_setting(-kInf, kMinServoDampingOmega, kMaxServoDampingOmega), 0.0001f);
}

TEST(ServoFilterClamp, DefinedForEveryPair) {
    struct Case {
        float target;
        JointLimit limit;
        float expected;
    };
    const Case cases[] = {
        {5.0f, {0.0f, 85.0f}, 5.0f},   {-3.0f, {0.0f, 85.0f}, 0.0f},
        {90.0f, {0.0f, 85.0f}, 85.0f}, {5.0f, {10.0f, 2.0f}, 2.0f},   // unordered: the max
        {50.0f, {10.0f, 2.0f}, 2.0f},  {-5.0f, {kNan, 2.0f}, -5.0f},  // a NaN bound is none
        {9.0f, {kNan, 2.0f}, 2.0f},    {-5.0f, {0.0f, kNan}, 0.0f},
        {kInf, {0.0f, 85.0f}, 85.0f},  {-kInf, {0.0f, 85.0f}, 0.0f},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(clamp_to_limit_pair(c.target, c.limit), c.expected)
            << c.target << " in [" << c.limit.min << ", " << c.limit.max << "]";
    }
    EXPECT_TRUE(std::isnan(clamp_to_limit_pair(kNan, {0.0f, 85.0f})));
}

TEST(ServoFilterTimeStep, FirstThenClampedElapsedSeconds) {
    const Instant t0{};
    EXPECT_EQ(servo_time_step(std::nullopt, t0), 0.005f);
    EXPECT_EQ(servo_time_step(t0, t0 + milliseconds(200)), 0.05f);
    EXPECT_EQ(servo_time_step(t0, t0 + microseconds(200)), 0.001f);
    EXPECT_FLOAT_EQ(servo_time_step(t0, t0 + milliseconds(20)), 0.02f);
    EXPECT_EQ(servo_time_step(t0 + milliseconds(5), t0), 0.001f);  // a clock that reads earlier
}

TEST(ServoFilterFirstOrder, MixesClampsAndKeepsItsStateOnNan) {
    EXPECT_EQ(first_order_step(10.0f, 20.0f, 0.5f, kWide), 15.0f);
    EXPECT_EQ(first_order_step(10.0f, 20.0f, 1.0f, kWide), 20.0f);
    // A measured seed outside the limits is not sent past them.
    EXPECT_EQ(first_order_step(-10.0f, 0.0f, 0.25f, {0.0f, 85.0f}), 0.0f);
    EXPECT_EQ(first_order_step(10.0f, kNan, 0.5f, kWide), 10.0f);
}

// Where omega dt <= 0.5 the sub-stepped filter is the plain one, bit for bit.
TEST(ServoFilterSecondOrder, EqualsThePlainStepWhileOmegaDtIsAtMostAHalf) {
    struct Case {
        float omega;
        float dt;
    };
    const Case cases[] = {{20.0f, 0.005f},  {20.0f, 0.025f},  {10.0f, 0.05f},
                          {500.0f, 0.001f}, {0.0001f, 0.05f}, {100.0f, 0.005f}};
    const DampedJoint starts[] = {{0.0f, 0.0f}, {12.5f, -40.0f}, {-3.0f, 250.0f}};
    for (const Case& c : cases) {
        for (const DampedJoint& start : starts) {
            const DampedJoint plain = plain_second_order_step(start, 30.0f, c.omega, c.dt);
            const DampedJoint sub = second_order_step(start, 30.0f, c.omega, c.dt, kWide);
            EXPECT_EQ(sub.position, plain.position) << c.omega << " " << c.dt;
            EXPECT_EQ(sub.velocity, plain.velocity) << c.omega << " " << c.dt;
        }
    }
}

TEST(ServoFilterSecondOrder, FirstStepFromRestMovesOnePercentAtOmega20) {
    const DampedJoint out = second_order_step({10.0f, 0.0f}, 20.0f, 20.0f, 0.005f, kWide);
    EXPECT_FLOAT_EQ(out.velocity, 20.0f);  // 2 (x - p) deg/s
    EXPECT_FLOAT_EQ(out.position, 10.1f);  // 1 % of the way
    const DampedJoint rest = second_order_step({7.0f, 0.0f}, 7.0f, 20.0f, 0.005f, kWide);
    EXPECT_EQ(rest.position, 7.0f);
    EXPECT_EQ(rest.velocity, 0.0f);
}

// The plain step grows without bound once omega dt passes about 0.83 (at the defaults, calls
// 42 ms or more apart); the sub-stepped one settles on the target for every omega and step.
TEST(ServoFilterSecondOrder, StaysBoundedAndConvergesAtLargeOmegaDt) {
    const float omegas[] = {20.0f, 40.0f, 200.0f, 1000.0f};
    for (float omega : omegas) {
        DampedJoint sub{0.0f, 0.0f};
        DampedJoint plain{0.0f, 0.0f};
        for (int call = 0; call < 200; ++call) {
            sub = second_order_step(sub, 10.0f, omega, 0.05f, kWide);
            plain = plain_second_order_step(plain, 10.0f, omega, 0.05f);
            ASSERT_LE(std::fabs(sub.position), 10.0f + 1e-3f) << omega << " call " << call;
        }
        EXPECT_NEAR(sub.position, 10.0f, 1e-3f) << omega;
        EXPECT_FALSE(std::fabs(plain.position) < 1e6f) << omega;  // what the sub-steps prevent
    }
}

TEST(ServoFilterSecondOrder, OutputNeverLeavesTheLimitsAndNanKeepsTheState) {
    // Moving fast toward the limit: the overshoot is cut at the limit and the joint stops there.
    const DampedJoint out =
        second_order_step({84.0f, 2000.0f}, 85.0f, 20.0f, 0.005f, {0.0f, 85.0f});
    EXPECT_EQ(out.position, 85.0f);
    EXPECT_EQ(out.velocity, 0.0f);
    const DampedJoint kept = second_order_step({3.0f, 4.0f}, kNan, 20.0f, 0.05f, kWide);
    EXPECT_EQ(kept.position, 3.0f);
    EXPECT_EQ(kept.velocity, 4.0f);
}

}  // namespace
