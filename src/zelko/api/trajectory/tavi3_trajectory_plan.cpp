/*
 * Checks joint targets and timing, then plans the motion as one quintic segment per joint. A
 * caller first passes its targets through the clamping functions and its timing through the
 * checks, because the planner itself tests neither targets nor the time step. The planner settles
 * one duration for the whole group, stretched for joints already in motion, and then builds each
 * segment as a blend from the current velocity or as a start from rest. Nothing here keeps state,
 * and an error ends the work without a partial result.
 */
#include "zelko/api/trajectory/tavi3_trajectory_plan.hpp"

#include <fmt/format.h>

#include <cmath>

#include "utils/logging/log.hpp"
#include "utils/saturating_cast.hpp"
#include "utils/text_render.hpp"
#include "zelko/api/motor/motor_scaling.hpp"
#include "zelko/api/motor/tavi3_digits.hpp"

namespace kx::zelko {

namespace {

// Seconds. This floor decides for joints below 25°/s, where 2 |v0| / 500 is less than 0.1 s; above
// that speed the stretch is the larger of the two.
constexpr float kMinBlendDuration = 0.1f;
// A joint at v0 is given at least 2 |v0| / 500 s to turn around and reach its target.
constexpr float kStretchDivisor = 500.0f;

// fmaxf throughout: a NaN requested duration yields to the stretch, as a larger value would.
float effective_duration(float duration, std::span<const float> start_velocities) {
    // Without a fast joint the request is returned untouched, even when it is NaN, and is then
    // refused when the first segment is built.
    float effective = duration;
    for (float v0 : start_velocities) {
        const float speed = std::fabs(v0);
        // The negated comparison also skips a NaN velocity. plan_joint uses the same test, so a
        // joint that stretches the duration is one for which a blend is tried.
        if (!(speed > kBlendSpeedThreshold)) continue;
        // At v0 = -100°/s the stretch is 2 x 100 / 500 = 0.4 s: a request of 0.2 s becomes 0.4 s
        // for the whole group, while a request of 1 s stays as it is.
        float candidate = std::fmaxf(duration, 2.0f * speed / kStretchDivisor);
        candidate = std::fmaxf(candidate, kMinBlendDuration);
        effective = std::fmaxf(effective, candidate);
    }
    return effective;
}

// Whether the blend may stand: untested above joint 20, else within the joint's limits widened
// by the margin.
Result<bool> blend_stands(const algo::QuinticSegment& blend, const JointLimitRow* limits,
                          std::uint8_t slave_id, std::uint16_t joint_id) {
    // This test comes before the null check, so a joint id above 20 needs no limits row, and it
    // also keeps the index below inside the row.
    if (joint_id > kMaxJointId) return true;
    if (!limits) return no_joint_limits_error(slave_id);
    // With limits of 0° to 90° the blend may travel between -1° and 91°. A moving joint may need
    // this room to brake near a limit.
    const JointLimit pair = (*limits)[joint_id];
    return blend.stays_within({pair.min - kBlendLimitMargin, pair.max + kBlendLimitMargin});
}

Result<algo::QuinticSegment> plan_joint(const JointLimitRow* limits, std::uint8_t slave_id,
                                        std::uint16_t joint_id, float start, float v0, float target,
                                        float duration) {
    // Joints at rest, slow joints and those with a NaN velocity start from rest; this path does
    // not look at the limits, so it works for a slave without a row.
    if (!(std::fabs(v0) > kBlendSpeedThreshold)) {
        return algo::QuinticSegment::from_rest(start, target, duration);
    }
    auto blend = algo::QuinticSegment::blend(start, v0, target, duration);
    if (!blend) return std::move(blend).error();
    auto stands = blend_stands(*blend, limits, slave_id, joint_id);
    if (!stands) return std::move(stands).error();
    if (*stands) {
        KX_DEBUG(kTrajectoryLogTarget, "J{}: blend trajectory (v0={}°/s, T={}s)", joint_id,
                 text::fixed_f32(v0, 1), text::fixed_f32(duration, 2));
        return blend;
    }
    // The fallback gives up the start velocity but keeps the duration, stretch included, so this
    // joint still finishes together with the others.
    KX_DEBUG(kTrajectoryLogTarget,
             "J{}: blend would violate limits (v0={}°/s), using standard fallback", joint_id,
             text::fixed_f32(v0, 1));
    return algo::QuinticSegment::from_rest(start, target, duration);
}

Error out_of_range_error(std::uint16_t joint_id, float target, JointLimit pair) {
    return Error::runtime(fmt::format("Joint {} target {}° out of range [{}°, {}°]", joint_id,
                                      text::fixed_f32(target, 2), text::fixed_f32(pair.min, 1),
                                      text::fixed_f32(pair.max, 1)));
}

}  // namespace

Result<QuinticPlan> plan_quintic_trajectory(const JointLimitRow* limits, std::uint8_t slave_id,
                                            std::span<const float> start_positions,
                                            std::span<const float> start_velocities, float duration,
                                            std::span<const float> targets,
                                            std::span<const std::uint16_t> joint_ids) {
    const std::size_t n = start_positions.size();
    // Longer lists are accepted and their surplus entries ignored. The check must come before
    // first(n) and the indexing below, which are undefined on a shorter list.
    if (start_velocities.size() < n || targets.size() < n || joint_ids.size() < n) {
        return Error::panic(fmt::format(
            "plan_quintic_trajectory: {} start positions but {} start velocities, {} targets "
            "and {} joint ids",
            n, start_velocities.size(), targets.size(), joint_ids.size()));
    }
    QuinticPlan plan;
    // The duration has to be known over all joints before any segment is built. If one joint needs
    // 0.4 s, segments made earlier with 0.2 s would end too soon.
    plan.effective_duration = effective_duration(duration, start_velocities.first(n));
    plan.segments.reserve(n);
    for (std::size_t i = 0; i < n; ++i) {
        auto segment = plan_joint(limits, slave_id, joint_ids[i], start_positions[i],
                                  start_velocities[i], targets[i], plan.effective_duration);
        if (!segment) return std::move(segment).error();
        plan.segments.push_back(*segment);
    }
    return plan;
}

Result<float> clamp_joint_target(const JointLimitRow* limits, std::uint8_t slave_id,
                                 std::uint16_t joint_id, float target) {
    if (joint_id > kMaxJointId) {
        return Error::runtime(fmt::format("Invalid joint_id {}: must be 0..20", joint_id));
    }
    if (!limits) return no_joint_limits_error(slave_id);
    const JointLimit pair = (*limits)[joint_id];
    // Both limits are inclusive. A NaN in the target or in either limit makes this test fail, so
    // such values go on to the checks below.
    if (pair.min <= target && target <= pair.max) return target;
    // With a maximum of 90°, 93° and 95° are pulled to 90° and 96° is refused. NaN needs its own
    // test because it compares false on both sides and would otherwise reach the clamp.
    if (std::isnan(target) || target < pair.min - kTargetClampTolerance ||
        target > pair.max + kTargetClampTolerance) {
        return out_of_range_error(joint_id, target, pair);
    }
    auto clamped = clamp_to_joint_limit(target, pair);
    if (!clamped) return std::move(clamped).error();
    KX_DEBUG(kTrajectoryLogTarget, "Joint {} target {}° out of range [{}°, {}°], clamped to {}°",
             joint_id, text::fixed_f32(target, 2), text::fixed_f32(pair.min, 1),
             text::fixed_f32(pair.max, 1), text::fixed_f32(*clamped, 2));
    return clamped;
}

Result<std::vector<float>> clamp_joint_targets(const JointLimitRow* limits, std::uint8_t slave_id,
                                               std::span<const float> targets) {
    std::vector<float> out;
    out.reserve(targets.size());
    for (std::size_t i = 0; i < targets.size(); ++i) {
        // Without this branch an entry past joint 20 would be refused as an invalid joint id. It
        // also keeps the cast below lossless, since i stays under 21 there.
        if (i >= kJointCount) {
            out.push_back(targets[i]);
            continue;
        }
        auto clamped =
            clamp_joint_target(limits, slave_id, static_cast<std::uint16_t>(i), targets[i]);
        if (!clamped) return std::move(clamped).error();
        out.push_back(*clamped);
    }
    return out;
}

Status check_duration_and_time_step(float duration, float dt) {
    // The duration is tested first, so when both values are bad the caller gets the message about
    // the duration.
    if (!(std::isfinite(duration) && duration > 0.0f)) {
        return Error::runtime("Duration must be positive");
    }
    return check_time_step(dt, duration);
}

Status check_time_step(float dt, float duration) {
    // A NaN dt fails the comparisons and an infinite one exceeds any finite duration. The duration
    // is tested again for callers that computed it from a speed: 30° at speed 0 gives an infinite
    // duration, which is refused here.
    if (std::isfinite(duration) && dt >= kMinTimeStep && dt <= duration) return {};
    return Error::runtime("dt must be in (0, duration]");
}

float speed_timed_duration(float distance, float speed) {
    // 90° at 10 rpm is 90 / 60 = 1.5 s; 1° at the same speed would take 0.017 s and is raised to
    // 0.05 s. A negative quotient also ends at the minimum.
    return std::fmaxf(distance / (speed * kDegreesPerSecondPerRpm), kMinSpeedDuration);
}

std::uint64_t time_step_us(float dt) {
    // A dt of 0.0000025 s gives 2 µs: the fraction is dropped, so pacing may run slightly faster
    // than dt asks.
    return saturating_cast<std::uint64_t>(dt * 1000000.0f);
}

}  // namespace kx::zelko
