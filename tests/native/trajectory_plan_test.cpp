// Trajectory planning: the effective duration, blend or fallback per joint, the target clamp and
// the shared timing checks.
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "log_capture.hpp"
#include "zelko/api/trajectory/tavi3_trajectory_plan.hpp"

namespace {

using namespace kx::zelko;
using kx::ErrorKind;
using kx::log::Level;
using kx::test::LogCapture;

// Captured records are looked up under this log target, so output logged under other targets does
// not affect the checks.
constexpr const char* kTarget = "kx_tavi3_sdk::zelko::api::tavi3_trajectory";
constexpr float kNan = std::numeric_limits<float>::quiet_NaN();
constexpr float kInf = std::numeric_limits<float>::infinity();

class TrajectoryPlan : public ::testing::Test {
protected:
    void SetUp() override {
        // A fatal failure in SetUp makes GoogleTest skip the test body, so no test runs without a
        // working capture.
        ASSERT_TRUE(LogCapture::install());
        // The capture is shared by all tests, and records left by an earlier one would break the
        // checks for an empty log.
        LogCapture::clear();
    }

    // One joint per entry, joint ids as given.
    kx::Result<QuinticPlan> plan(std::vector<float> starts, std::vector<float> velocities,
                                 float duration, std::vector<float> targets,
                                 std::vector<std::uint16_t> ids, const JointLimitRow* row) {
        // The slave id is fixed at 3, which reappears in the error texts. The row is passed as a
        // pointer so that a test can leave it out with nullptr.
        return plan_quintic_trajectory(row, 3, starts, velocities, duration, targets, ids);
    }

    static bool logged(const std::string& message) {
        return LogCapture::contains(Level::Debug, kTarget, message);
    }

    // GoogleTest builds a new fixture for each test, so a test may change its limits without
    // affecting the others.
    JointLimitRow row = default_joint_position_limits();
};

TEST_F(TrajectoryPlan, SlowJointsKeepTheRequestedDurationAndStartAtRest) {
    // 1.0 itself is not faster than the threshold; a NaN velocity is not fast either.
    auto p = plan({0, 10, 20, 30}, {1.0f, -1.0f, 0.5f, kNan}, 0.05f, {5, 15, 25, 35}, {0, 1, 2, 3},
                  &row);
    ASSERT_TRUE(p.ok()) << p.error().message;
    // 0.05 s is kept although it is below the 0.1 s minimum of a stretch, because that minimum
    // applies only once a joint counts as fast.
    EXPECT_EQ(p->effective_duration, 0.05f);
    ASSERT_EQ(p->segments.size(), 4u);
    for (const auto& s : p->segments) {
        // c1 is the start velocity of the segment, so zero means that the measured velocity was
        // ignored and the joint starts from rest.
        EXPECT_EQ(s.c1(), 0.0f);
        EXPECT_EQ(s.duration(), 0.05f);
    }
    EXPECT_TRUE(LogCapture::records_for(kTarget).empty());
}

TEST_F(TrajectoryPlan, AFastJointStretchesEverySegment) {
    struct StretchCase {
        float velocity;
        float duration;
        float effective;
    };
    // The stretch is twice the speed divided by 500, but at least 0.1 s, and the longer of stretch
    // and requested duration wins. At 2 deg/s the quotient is only 0.008 s, so 0.1 s applies; at
    // 300 deg/s it is 1.2 s, which replaces 0.5 s but not 2 s.
    const StretchCase cases[] = {
        {300.0f, 0.5f, 1.2f},   // 2 * 300 / 500
        {-300.0f, 0.5f, 1.2f},  // either direction
        {2.0f, 0.05f, 0.1f},    // at least 0.1 s
        {300.0f, 2.0f, 2.0f},   // long enough already
        {300.0f, kNan, 1.2f},   // an unknown duration yields to the stretch
        {1.5f, kNan, 0.1f},
    };
    for (const StretchCase& c : cases) {
        SCOPED_TRACE(testing::Message() << c.velocity << " deg/s over " << c.duration);
        // Joint id 30 has no limits, so the blend stands whatever its shape.
        auto p = plan({0, 0}, {0.0f, c.velocity}, c.duration, {5, 5}, {1, 30}, &row);
        ASSERT_TRUE(p.ok()) << p.error().message;
        EXPECT_FLOAT_EQ(p->effective_duration, c.effective);
        // The resting joint gets the longer duration as well, so that all joints arrive together.
        EXPECT_EQ(p->segments[0].duration(), p->effective_duration);
        EXPECT_EQ(p->segments[1].duration(), p->effective_duration);
        EXPECT_EQ(p->segments[0].c1(), 0.0f);
        EXPECT_EQ(p->segments[1].c1(), c.velocity);
    }
}

TEST_F(TrajectoryPlan, BlendStandsWithinOneDegreeOfTheLimitsAndFallsBackBeyond) {
    // Joint 1 is limited to [0, 85]; from 80 towards 85 the blend overshoots by an amount that
    // grows with the start velocity: 0.63 degrees at 40 deg/s, 1.44 at 50 deg/s over 0.5 s.
    auto within = plan({80}, {40.0f}, 0.5f, {85}, {1}, &row);
    ASSERT_TRUE(within.ok());
    EXPECT_EQ(within->segments[0].c1(), 40.0f);
    // The curve really does pass the limit here, so the plan is accepted because of the one-degree
    // tolerance and not because it stays inside.
    EXPECT_GT(within->segments[0].position(0.35f), 85.0f);
    EXPECT_TRUE(logged("J1: blend trajectory (v0=40.0°/s, T=0.50s)"));

    auto beyond = plan({80}, {50.0f}, 0.5f, {85}, {1}, &row);
    ASSERT_TRUE(beyond.ok());
    // An overshoot of 1.44 degrees exceeds the tolerance. The plan still succeeds, but this
    // segment gives up the measured velocity and starts from rest.
    EXPECT_EQ(beyond->segments[0].c1(), 0.0f);
    EXPECT_TRUE(logged("J1: blend would violate limits (v0=50.0°/s), using standard fallback"));

    // The same motion for a joint id without limits is never tested.
    auto untested = plan({80}, {50.0f}, 0.5f, {85}, {21}, &row);
    ASSERT_TRUE(untested.ok());
    EXPECT_EQ(untested->segments[0].c1(), 50.0f);
    EXPECT_TRUE(logged("J21: blend trajectory (v0=50.0°/s, T=0.50s)"));
}

TEST_F(TrajectoryPlan, FallbackKeepsTheStretchedDuration) {
    // 2 * 150 / 500 gives 0.6 s. The duration is fixed before the limits are tested, so dropping
    // the blend for joint 1 does not bring back 0.5 s.
    auto p = plan({80, 10}, {150.0f, 0.0f}, 0.5f, {85, 20}, {1, 2}, &row);
    ASSERT_TRUE(p.ok());
    EXPECT_FLOAT_EQ(p->effective_duration, 0.6f);
    EXPECT_EQ(p->segments[0].c1(), 0.0f);
    EXPECT_EQ(p->segments[0].duration(), p->effective_duration);
    EXPECT_EQ(p->segments[1].duration(), p->effective_duration);
    // The fallback changes the start of the motion only; it still ends on the target at the
    // stretched duration.
    EXPECT_FLOAT_EQ(p->segments[0].position(0.6f), 85.0f);
}

TEST_F(TrajectoryPlan, LimitsOfTheEntrysJointIdDecide) {
    // The same blend fits joint 20 ([0, 115]) but not joint 16 ([0, 50]).
    auto p = plan({48, 48}, {60.0f, 60.0f}, 0.5f, {50, 50}, {20, 16}, &row);
    ASSERT_TRUE(p.ok());
    EXPECT_EQ(p->segments[0].c1(), 60.0f);
    EXPECT_EQ(p->segments[1].c1(), 0.0f);
}

TEST_F(TrajectoryPlan, SlaveWithoutARowIsRefusedOnlyWhenABlendNeedsItsLimits) {
    // With both joints at rest no blend has to be tested, so the missing row is never needed.
    auto at_rest = plan({0, 0}, {0.0f, 0.0f}, 1.0f, {5, 5}, {0, 1}, nullptr);
    ASSERT_TRUE(at_rest.ok());

    // 20 deg/s is above the threshold, so the blend needs the limits of joint 1 and the plan is
    // refused.
    auto blending = plan({0, 0}, {0.0f, 20.0f}, 1.0f, {5, 5}, {0, 1}, nullptr);
    ASSERT_FALSE(blending.ok());
    EXPECT_EQ(blending.error().message,
              "slave_id 3 has no joint position limits: joint commands need a slave id in 0..247");
}

TEST_F(TrajectoryPlan, BrokenPreconditionsAreInvariantFailures) {
    // No joint is fast, so there is no stretch to replace the zero duration. The refusal has the
    // kind Panic because the caller broke a precondition, unlike a target out of range, which is a
    // Runtime error.
    auto zero = plan({0}, {0.0f}, 0.0f, {5}, {0}, &row);
    ASSERT_FALSE(zero.ok());
    EXPECT_EQ(zero.error().kind, ErrorKind::Panic);
    EXPECT_EQ(zero.error().message, "Duration must be positive, got 0");

    // The same NaN is accepted above when a fast joint supplies a stretch; without one it reaches
    // the duration check.
    auto unknown = plan({0}, {0.0f}, kNan, {5}, {0}, &row);
    ASSERT_FALSE(unknown.ok());
    EXPECT_EQ(unknown.error().message, "Duration must be positive, got NaN");

    // A shorter list is never read past.
    for (auto shorter : {plan({0, 0}, {0.0f}, 1.0f, {5, 5}, {0, 1}, &row),
                         plan({0, 0}, {0.0f, 0.0f}, 1.0f, {5}, {0, 1}, &row),
                         plan({0, 0}, {0.0f, 0.0f}, 1.0f, {5, 5}, {0}, &row)}) {
        ASSERT_FALSE(shorter.ok());
        EXPECT_EQ(shorter.error().kind, ErrorKind::Panic);
    }
}

class TargetClamp : public TrajectoryPlan {
protected:
    // Joint 5 keeps its default limits [0, 85].
    kx::Result<float> clamp(float target) { return clamp_joint_target(&row, 3, 5, target); }
};

TEST_F(TargetClamp, WithinFiveDegreesIsPulledOntoTheLimitBeyondIsRefused) {
    struct ClampCase {
        float target;
        float result;
        // A clamped target has to leave a debug record, and a target already within the limits
        // must leave none.
        const char* debug_record;  // null: none expected
    };
    // The five-degree margin is inclusive: 90 is exactly 5 above 85 and is pulled back, and so is
    // -5 to 0. The limits themselves pass unchanged.
    const ClampCase kept[] = {
        {85.0f, 85.0f, nullptr},
        {0.0f, 0.0f, nullptr},
        {42.5f, 42.5f, nullptr},
        {89.9f, 85.0f, "Joint 5 target 89.90° out of range [0.0°, 85.0°], clamped to 85.00°"},
        {90.0f, 85.0f, "Joint 5 target 90.00° out of range [0.0°, 85.0°], clamped to 85.00°"},
        {-5.0f, 0.0f, "Joint 5 target -5.00° out of range [0.0°, 85.0°], clamped to 0.00°"},
    };
    for (const ClampCase& c : kept) {
        // Cleared for each row, or the record of one clamped target would still be there when the
        // next row is checked.
        LogCapture::clear();
        auto r = clamp(c.target);
        ASSERT_TRUE(r.ok()) << c.target << ": " << r.error().message;
        EXPECT_EQ(*r, c.result);
        const auto records = LogCapture::records_for(kTarget);
        if (c.debug_record) {
            EXPECT_TRUE(logged(c.debug_record)) << c.target;
        } else {
            EXPECT_TRUE(records.empty()) << c.target;
        }
    }

    struct RefusedCase {
        float target;
        const char* message;
    };
    // The first two rows lie 0.01 degrees beyond the margin. NaN needs its own row because
    // comparisons with it are false, so a test that only asks whether the target is too far out
    // would let it through.
    const RefusedCase refused[] = {
        {90.01f, "Joint 5 target 90.01° out of range [0.0°, 85.0°]"},
        {-5.01f, "Joint 5 target -5.01° out of range [0.0°, 85.0°]"},
        {kInf, "Joint 5 target inf° out of range [0.0°, 85.0°]"},
        {kNan, "Joint 5 target NaN° out of range [0.0°, 85.0°]"},
    };
    for (const RefusedCase& c : refused) {
        auto r = clamp(c.target);
        ASSERT_FALSE(r.ok()) << c.target;
        EXPECT_EQ(r.error().kind, ErrorKind::Runtime);
        EXPECT_EQ(r.error().message, c.message);
    }
}

TEST_F(TargetClamp, JointIdIsCheckedBeforeTheRowAndABrokenPairIsRefused) {
    // Both the row and the id are unusable here, and the message names the id, which shows the
    // order of the checks.
    auto invalid = clamp_joint_target(nullptr, 250, 21, 1.0f);
    ASSERT_FALSE(invalid.ok());
    EXPECT_EQ(invalid.error().message, "Invalid joint_id 21: must be 0..20");

    auto no_row = clamp_joint_target(nullptr, 250, 0, 1.0f);
    ASSERT_FALSE(no_row.ok());
    EXPECT_EQ(no_row.error().message,
              "slave_id 250 has no joint position limits: joint commands need a slave id in "
              "0..247");

    LogCapture::clear();
    // With a minimum above the maximum no value can satisfy the pair, so the target is refused
    // rather than moved to either end, and nothing is logged as clamped.
    row[5] = {10.0f, 5.0f};
    auto unordered = clamp(7.0f);
    ASSERT_FALSE(unordered.ok());
    EXPECT_EQ(unordered.error().message, "min > max, or either was NaN. min = 10, max = 5");
    EXPECT_TRUE(LogCapture::records_for(kTarget).empty());
}

TEST_F(TargetClamp, ListClampsByIndexAndStopsAtTheFirstRefusal) {
    // The index in the list is the joint id. There are 21 joints, so the 22nd entry has no limits
    // to be held to.
    std::vector<float> targets(22, 10.0f);
    // 88 is 3 degrees above the limit, inside the margin, and becomes 85.
    targets[1] = 88.0f;    // joint 1 [0, 85]
    targets[21] = 500.0f;  // beyond the joints: copied unchanged
    auto clamped = clamp_joint_targets(&row, 3, targets);
    ASSERT_TRUE(clamped.ok()) << clamped.error().message;
    ASSERT_EQ(clamped->size(), 22u);
    EXPECT_EQ((*clamped)[0], 10.0f);
    EXPECT_EQ((*clamped)[1], 85.0f);
    EXPECT_EQ((*clamped)[21], 500.0f);

    targets[3] = 200.0f;
    // Two targets are now out of range, and the error must name joint 3, the first of them.
    targets[7] = 200.0f;
    auto refused = clamp_joint_targets(&row, 3, targets);
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error().message, "Joint 3 target 200.00° out of range [0.0°, 85.0°]");

    // An empty list looks up no joint, so even a missing row is no error.
    auto nothing = clamp_joint_targets(nullptr, 250, {});
    ASSERT_TRUE(nothing.ok());
    EXPECT_TRUE(nothing->empty());
}

TEST(TrajectoryTiming, DurationAndTimeStepChecks) {
    constexpr const char* kDuration = "Duration must be positive";
    constexpr const char* kStep = "dt must be in (0, duration]";
    struct TimingCase {
        float duration;
        float dt;
        const char* message;  // null: accepted
    };
    // The step may equal the duration but not exceed it, and it has a lower bound of one
    // microsecond: 1e-6 passes and 9e-7 is refused, with the same text as zero. The duration must
    // be positive and also finite.
    const TimingCase cases[] = {
        {1.0f, 0.01f, nullptr},   {1.0f, 1.0f, nullptr},     {1.0f, 1e-6f, nullptr},
        {0.0f, 0.01f, kDuration}, {-1.0f, 0.01f, kDuration}, {kNan, 0.01f, kDuration},
        {kInf, 0.01f, kDuration}, {-kInf, 0.01f, kDuration}, {1.0f, 0.0f, kStep},
        {1.0f, -0.01f, kStep},    {1.0f, kNan, kStep},       {1.0f, kInf, kStep},
        {1.0f, 1.0001f, kStep},   {1.0f, 9e-7f, kStep},
    };
    for (const TimingCase& c : cases) {
        const kx::Status s = check_duration_and_time_step(c.duration, c.dt);
        if (c.message) {
            ASSERT_FALSE(s.ok()) << c.duration << ", " << c.dt;
            EXPECT_EQ(s.error().message, c.message) << c.duration << ", " << c.dt;
        } else {
            EXPECT_TRUE(s.ok()) << c.duration << ", " << c.dt << ": " << s.error().message;
        }
    }
    // A duration computed from a tiny speed can overflow: the time step check refuses it.
    EXPECT_FALSE(check_time_step(0.01f, kInf).ok());
    EXPECT_TRUE(check_time_step(0.05f, 0.05f).ok());
}

TEST(TrajectoryTiming, TimeStepInWholeMicrosecondsSaturates) {
    // 0.01f is slightly less than 0.01, so the exact product is about 9999.9998 microseconds.
    // Merely cutting off its fraction would give 9999.
    EXPECT_EQ(time_step_us(0.01f), 10000u);
    EXPECT_EQ(time_step_us(kMinTimeStep), 1u);
    EXPECT_EQ(time_step_us(1.0f), 1000000u);
    // 1e14 s are 1e20 microseconds, more than the 1.8e19 a 64-bit integer can hold. Converting a
    // float outside the integer's range is undefined in C++, so such values have to be caught
    // before the cast.
    EXPECT_EQ(time_step_us(1e14f), std::numeric_limits<std::uint64_t>::max());
    EXPECT_EQ(time_step_us(kInf), std::numeric_limits<std::uint64_t>::max());
    EXPECT_EQ(time_step_us(-1.0f), 0u);
    // NaN has no integer value either and is mapped to 0, like a negative step.
    EXPECT_EQ(time_step_us(kNan), 0u);
}

}  // namespace
