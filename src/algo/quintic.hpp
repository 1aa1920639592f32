// A fifth-order polynomial in time that moves one joint: the building block of every trajectory.
//
// position(t) = c0 + c1 t + c2 t^2 + c3 t^3 + c4 t^4 + c5 t^5 for t in [0, duration]; positions in
// degrees, velocities in degrees per second, times in seconds, all single precision. Both forms
// end at rest at their target with zero acceleration; they differ in how they start.
#pragma once

#include "utils/result.hpp"

namespace kx::algo {

// The closed interval a blended segment must stay within.
struct PositionBand {
    float lower = 0.0f;
    float upper = 0.0f;
};

class QuinticSegment {
public:
    // Time between two samples of stays_within.
    static constexpr float kSampleStep = 0.005f;
    // The most steps stays_within takes: beyond kMaxSampleSteps x kSampleStep (500 s) the steps
    // widen to duration / kMaxSampleSteps, so that the test of a very long segment, which runs
    // under the device lock before a motion starts, still ends in a bounded time.
    static constexpr float kMaxSampleSteps = 100000.0f;

    // From rest at `start` to rest at `target`, zero acceleration at both ends.
    static Result<QuinticSegment> from_rest(float start, float target, float duration);
    // From `start` moving at `start_velocity` (zero acceleration) to rest at `target`, zero
    // acceleration: continues a motion already under way instead of jerking it to a stop.
    static Result<QuinticSegment> blend(float start, float start_velocity, float target,
                                        float duration);
    // Both fail with the invariant failure "Duration must be positive, got {}" unless the
    // duration is finite and greater than zero: a segment that could not be evaluated is never
    // built.

    // At `elapsed` seconds limited to [0, duration]: before the start the segment is at its
    // start, after its end at its target (a NaN elapsed time reads as 0).
    float position(float elapsed) const;
    float velocity(float elapsed) const;

    // True when the position sampled every kSampleStep (wider for very long segments, see
    // kMaxSampleSteps) from 0 to the duration, both ends included, lies within `band`. A sample
    // that is NaN, or an unordered band, fails the test, so a segment that cannot be trusted is
    // never taken to be within its limits. Costs at most about kMaxSampleSteps + 1 evaluations;
    // it stops at the first sample outside.
    bool stays_within(PositionBand band) const;

    float c0() const { return c0_; }
    float c1() const { return c1_; }
    float c2() const { return c2_; }
    float c3() const { return c3_; }
    float c4() const { return c4_; }
    float c5() const { return c5_; }
    float duration() const { return duration_; }

private:
    QuinticSegment(float c0, float c1, float c3, float c4, float c5, float duration)
        : c0_(c0), c1_(c1), c3_(c3), c4_(c4), c5_(c5), duration_(duration) {}

    float clamp_time(float elapsed) const;

    float c0_;
    float c1_;
    float c2_ = 0.0f;  // both forms start without acceleration
    float c3_;
    float c4_;
    float c5_;
    float duration_;
};

}  // namespace kx::algo
