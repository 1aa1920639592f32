/*
 * Computes the coefficients of a motion segment from its end conditions, then evaluates or samples
 * it. Both factories check the duration before dividing by its powers, and every evaluation first
 * limits the time to the segment, so any elapsed time may be passed in.
 */
#include "algo/quintic.hpp"

#include <fmt/format.h>

#include <cmath>
#include <cstdint>

#include "utils/saturating_cast.hpp"
#include "utils/text_render.hpp"

namespace kx::algo {

namespace {

// Powers of the duration, each rounded to single precision like every other step.
struct Powers {
    explicit Powers(float t) : t1(t), t2(t * t), t3(t2 * t), t4(t3 * t), t5(t4 * t) {}
    float t1, t2, t3, t4, t5;
};

Status check_duration(float duration) {
    if (std::isfinite(duration) && duration > 0.0f) return {};
    return Error::panic(
        fmt::format("Duration must be positive, got {}", text::shortest_f32(duration)));
}

}  // namespace

Result<QuinticSegment> QuinticSegment::from_rest(float start, float target, float duration) {
    KX_TRY(check_duration(duration));
    const Powers T(duration);
    const float d = target - start;
    return QuinticSegment(start, 0.0f, 10.0f * d / T.t3, -15.0f * d / T.t4, 6.0f * d / T.t5,
                          duration);
}

Result<QuinticSegment> QuinticSegment::blend(float start, float start_velocity, float target,
                                             float duration) {
    KX_TRY(check_duration(duration));
    const Powers T(duration);
    const float d = target - start;
    const float v0 = start_velocity;
    // With start 0, velocity 10, target 10 and duration 1 the last three coefficients are 40, -70
    // and 30: the position ends at 10 + 40 - 70 + 30 = 10 and the velocity at 10 + 120 - 280 + 150
    // = 0.
    return QuinticSegment(start, v0, (20.0f * d - 12.0f * v0 * T.t1) / (2.0f * T.t3),
                          (16.0f * v0 * T.t1 - 30.0f * d) / (2.0f * T.t4),
                          (12.0f * d - 6.0f * v0 * T.t1) / (2.0f * T.t5), duration);
}

float QuinticSegment::clamp_time(float elapsed) const {
    // fmaxf first: it ignores a NaN elapsed time.
    return std::fminf(std::fmaxf(elapsed, 0.0f), duration_);
}

float QuinticSegment::position(float elapsed) const {
    const Powers t(clamp_time(elapsed));
    return c0_ + c1_ * t.t1 + c2_ * t.t2 + c3_ * t.t3 + c4_ * t.t4 + c5_ * t.t5;
}

float QuinticSegment::velocity(float elapsed) const {
    const Powers t(clamp_time(elapsed));
    return c1_ + 2.0f * c2_ * t.t1 + 3.0f * c3_ * t.t2 + 4.0f * c4_ * t.t3 + 5.0f * c5_ * t.t4;
}

bool QuinticSegment::stays_within(PositionBand band) const {
    const float step = std::fmaxf(kSampleStep, duration_ / kMaxSampleSteps);
    // Rounded up so that the last sample, limited to the duration, lands on the end: 0.012 s at a
    // step of 0.005 gives 3, hence samples at 0, 0.005, 0.01 and 0.012.
    const auto last = saturating_cast<std::uint64_t>(std::ceil(duration_ / step));
    for (std::uint64_t j = 0;; ++j) {
        const float t = std::fminf(static_cast<float>(j) * step, duration_);
        const float p = position(t);
        // Comparisons with NaN are false, so the negated form rejects a NaN; testing for p outside
        // the band would let it through.
        if (!(band.lower <= p && p <= band.upper)) return false;
        if (j == last) return true;
    }
}

}  // namespace kx::algo
