// Quintic segments: coefficients of both forms, their boundary conditions, evaluation outside the
// segment, the duration invariant and the band test.
#include "algo/quintic.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace {

using kx::ErrorKind;
using kx::algo::PositionBand;
using kx::algo::QuinticSegment;

constexpr float kNan = std::numeric_limits<float>::quiet_NaN();
constexpr float kInf = std::numeric_limits<float>::infinity();

// Reference derivatives in double precision, straight from the coefficients, so the check does
// not share the evaluation code under test.
struct Reference {
    const QuinticSegment& s;
    double pos(double t) const {
        return s.c0() + s.c1() * t + s.c2() * t * t + s.c3() * t * t * t + s.c4() * t * t * t * t +
               s.c5() * t * t * t * t * t;
    }
    double vel(double t) const {
        return s.c1() + 2 * s.c2() * t + 3 * s.c3() * t * t + 4 * s.c4() * t * t * t +
               5 * s.c5() * t * t * t * t;
    }
    double acc(double t) const {
        return 2 * s.c2() + 6 * s.c3() * t + 12 * s.c4() * t * t + 20 * s.c5() * t * t * t;
    }
};

struct SegmentCase {
    float start, start_velocity, target, duration;
    float c3, c4, c5;  // computed by hand
};

void expect_coefficients(const QuinticSegment& s, const SegmentCase& c) {
    EXPECT_EQ(s.c0(), c.start);
    EXPECT_EQ(s.c1(), c.start_velocity);
    EXPECT_EQ(s.c2(), 0.0f);
    EXPECT_NEAR(s.c3(), c.c3, 1e-5 * std::fabs(c.c3) + 1e-6);
    EXPECT_NEAR(s.c4(), c.c4, 1e-5 * std::fabs(c.c4) + 1e-6);
    EXPECT_NEAR(s.c5(), c.c5, 1e-5 * std::fabs(c.c5) + 1e-6);
    EXPECT_EQ(s.duration(), c.duration);
}

// Starts where and how it was asked to, ends at rest on the target, accelerations zero at both
// ends. The tolerance is relative to the largest term a float product carries.
void expect_boundary_conditions(const QuinticSegment& s, const SegmentCase& c) {
    const Reference r{s};
    const double T = c.duration;
    const double scale = std::fabs(c.target - c.start) + std::fabs(c.start_velocity) * T + 1.0;
    EXPECT_NEAR(r.pos(0), c.start, 1e-6 * scale);
    EXPECT_NEAR(r.vel(0), c.start_velocity, 1e-6 * scale);
    EXPECT_NEAR(r.acc(0), 0.0, 1e-6 * scale);
    EXPECT_NEAR(r.pos(T), c.target, 1e-5 * scale);
    EXPECT_NEAR(r.vel(T) * T, 0.0, 1e-5 * scale);
    EXPECT_NEAR(r.acc(T) * T * T, 0.0, 1e-4 * scale);
    // The float evaluation lands on the same ends.
    EXPECT_NEAR(s.position(c.duration), c.target, 1e-5 * scale);
    EXPECT_NEAR(s.velocity(c.duration) * T, 0.0, 1e-5 * scale);
}

TEST(QuinticFromRest, TabulatedSegmentsMeetTheirBoundaryConditions) {
    const SegmentCase cases[] = {
        {10.0f, 0.0f, 40.0f, 1.0f, 300.0f, -450.0f, 180.0f},
        {40.0f, 0.0f, 10.0f, 1.0f, -300.0f, 450.0f, -180.0f},
        {0.0f, 0.0f, 85.0f, 2.0f, 106.25f, -79.6875f, 15.9375f},
        {-15.0f, 0.0f, 15.0f, 0.05f, 2.4e6f, -7.2e7f, 5.76e8f},
        {7.0f, 0.0f, 7.0f, 0.3f, 0.0f, 0.0f, 0.0f},
    };
    for (const SegmentCase& c : cases) {
        SCOPED_TRACE(testing::Message() << c.start << " -> " << c.target << " in " << c.duration);
        auto s = QuinticSegment::from_rest(c.start, c.target, c.duration);
        ASSERT_TRUE(s.ok()) << s.error().message;
        expect_coefficients(*s, c);
        expect_boundary_conditions(*s, c);
    }
}

TEST(QuinticBlend, TabulatedSegmentsKeepTheStartVelocityAndEndAtRest) {
    const SegmentCase cases[] = {
        {0.0f, 30.0f, 20.0f, 1.0f, 20.0f, -60.0f, 30.0f},
        {5.0f, -10.0f, -5.0f, 2.0f, 2.5f, -0.625f, 0.0f},
        // Moving away from the target: the segment turns around.
        {50.0f, -100.0f, 60.0f, 0.4f, 5312.5f, -18359.375f, 17578.125f},
    };
    for (const SegmentCase& c : cases) {
        SCOPED_TRACE(testing::Message() << c.start << " at " << c.start_velocity << " -> "
                                        << c.target << " in " << c.duration);
        auto s = QuinticSegment::blend(c.start, c.start_velocity, c.target, c.duration);
        ASSERT_TRUE(s.ok()) << s.error().message;
        expect_coefficients(*s, c);
        expect_boundary_conditions(*s, c);
    }
}

TEST(QuinticEvaluation, MidpointAndTimesOutsideTheSegment) {
    auto s = QuinticSegment::from_rest(10.0f, 40.0f, 1.0f);
    ASSERT_TRUE(s.ok());
    EXPECT_FLOAT_EQ(s->position(0.5f), 25.0f);
    EXPECT_FLOAT_EQ(s->velocity(0.5f), 56.25f);
    EXPECT_FLOAT_EQ(s->position(1.0f), 40.0f);
    EXPECT_FLOAT_EQ(s->velocity(1.0f), 0.0f);
    // Past the end it holds the target; before the start, and at an unknown time, the start.
    for (float late : {1.3f, 1e30f, kInf}) {
        EXPECT_FLOAT_EQ(s->position(late), 40.0f) << late;
        EXPECT_FLOAT_EQ(s->velocity(late), 0.0f) << late;
    }
    for (float early : {-0.5f, -kInf, kNan}) {
        EXPECT_EQ(s->position(early), 10.0f) << early;
        EXPECT_EQ(s->velocity(early), 0.0f) << early;
    }
}

TEST(QuinticDuration, OnlyAFinitePositiveDurationBuildsASegment) {
    struct BadDuration {
        float duration;
        const char* message;
    };
    const BadDuration cases[] = {
        {0.0f, "Duration must be positive, got 0"},
        {-0.0f, "Duration must be positive, got -0"},
        {-1.5f, "Duration must be positive, got -1.5"},
        {kNan, "Duration must be positive, got NaN"},
        {kInf, "Duration must be positive, got inf"},
    };
    for (const BadDuration& c : cases) {
        for (auto built : {QuinticSegment::from_rest(0.0f, 1.0f, c.duration),
                           QuinticSegment::blend(0.0f, 5.0f, 1.0f, c.duration)}) {
            ASSERT_FALSE(built.ok());
            EXPECT_EQ(built.error().kind, ErrorKind::Panic);
            EXPECT_EQ(built.error().message, c.message);
        }
    }
    EXPECT_TRUE(QuinticSegment::from_rest(0.0f, 1.0f, 1e-30f).ok());
}

TEST(QuinticBand, EverySampleCountsTheLastOneIncluded) {
    auto s = QuinticSegment::from_rest(0.0f, 10.0f, 1.0f);
    ASSERT_TRUE(s.ok());
    EXPECT_TRUE(s->stays_within({0.0f, 10.0f}));   // both bounds included
    EXPECT_FALSE(s->stays_within({0.5f, 10.0f}));  // the first sample
    // Only the sample at the very end, 10, lies above 9.99999.
    EXPECT_FALSE(s->stays_within({0.0f, 9.99999f}));

    // A duration off the sampling grid still samples its end: t = 0, 5, 10 ms, then 12.3 ms.
    auto short_one = QuinticSegment::from_rest(0.0f, 10.0f, 0.0123f);
    ASSERT_TRUE(short_one.ok());
    EXPECT_GT(short_one->position(0.01f), 9.0f);
    EXPECT_LT(short_one->position(0.01f), 9.99f);
    EXPECT_TRUE(short_one->stays_within({0.0f, 10.0f}));
    EXPECT_FALSE(short_one->stays_within({0.0f, 9.99f}));
}

TEST(QuinticBand, UnorderedBandAndUntrustworthySegmentFailAtOnce) {
    auto s = QuinticSegment::from_rest(0.0f, 10.0f, 1.0f);
    ASSERT_TRUE(s.ok());
    EXPECT_FALSE(s->stays_within({10.0f, 0.0f}));
    EXPECT_FALSE(s->stays_within({kNan, 10.0f}));
    EXPECT_FALSE(s->stays_within({0.0f, kNan}));

    // 12 * v0 * T overflows: every coefficient above c1 is NaN. Sampling its 2e38 grid points
    // would never end; the first NaN sample ends the test instead.
    auto overflowing = QuinticSegment::blend(0.0f, 1000.0f, 0.0f, 1e36f);
    ASSERT_TRUE(overflowing.ok());
    EXPECT_TRUE(std::isnan(overflowing->c3()));
    EXPECT_FALSE(overflowing->stays_within({-1e30f, 1e30f}));
}

TEST(QuinticBand, AVeryLongSegmentIsTestedOnABoundedGrid) {
    // At the 5 ms grid a segment of 1e7 s takes 2e9 samples, long seconds under the device
    // lock; the widened grid still finds an excursion past the band and passes one within it.
    auto overshoot = QuinticSegment::blend(0.0f, 0.5f, 0.0f, 1e7f);
    ASSERT_TRUE(overshoot.ok());
    const float peak = overshoot->position(0.5e7f);
    EXPECT_GT(peak, 1e5f);
    EXPECT_TRUE(overshoot->stays_within({-1e3f, 1e7f}));  // float cancellation near the end
    EXPECT_FALSE(overshoot->stays_within({-1e3f, peak * 0.9f}));
}

}  // namespace
