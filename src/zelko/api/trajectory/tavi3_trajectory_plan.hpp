// Planning of a trajectory: the targets checked against the slave's joint position limits, one
// quintic segment per joint sharing one effective duration, and the timing checks the trajectory
// tasks share. Pure computations: the caller holds the device lock while it reads the limits row
// it passes in.
//
// `limits` is the slave's row of joint position limits, null for a slave id without one
// (248..255); `slave_id` only names the slave in that refusal.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "algo/quintic.hpp"
#include "utils/result.hpp"
#include "zelko/structs.hpp"

namespace kx::zelko {

// The log target of the motions, teaching and replay.
inline constexpr const char* kTrajectoryLogTarget = "kx_tavi3_sdk::zelko::api::tavi3_trajectory";

// The motors count velocities in rpm, the planner in degrees per second.
inline constexpr float kDegreesPerSecondPerRpm = 6.0f;
// The shortest motion a speed gives, seconds.
inline constexpr float kMinSpeedDuration = 0.05f;

// A joint already moving faster than this (degrees per second) continues its motion in a blend.
inline constexpr float kBlendSpeedThreshold = 1.0f;
// A blend may leave the joint's limits by this much (degrees) before it is replaced.
inline constexpr float kBlendLimitMargin = 1.0f;
// A target at most this far (degrees) beyond a limit is pulled onto it instead of refused.
inline constexpr float kTargetClampTolerance = 5.0f;
// The smallest time step a trajectory accepts, seconds: the step is paced in whole microseconds.
inline constexpr float kMinTimeStep = 1e-6f;

struct QuinticPlan {
    std::vector<algo::QuinticSegment> segments;  // one per joint, in input order
    float effective_duration = 0.0f;             // carried by every segment
};

// The effective duration T is the requested one unless some joint moves faster than
// kBlendSpeedThreshold: then at least 0.1 s and at least 2 |v0| / 500 s for the fastest such
// joint. Per joint: from rest when |v0| <= kBlendSpeedThreshold; else the blend, kept when the
// entry's joint id is above 20 (no limits to test) or when it stays within the joint's limits
// widened by kBlendLimitMargin, and otherwise replaced by the form from rest with the same T.
// `joint_ids[i]` selects the limits of entry i and nothing else. Fails with the invariant
// failure "Duration must be positive, got {}" when T is not finite and positive (the tasks'
// timing checks prevent it), with a panic when a list is shorter than `start_positions`, and
// with the no-row refusal when a blend needs the limits of a slave without a row.
Result<QuinticPlan> plan_quintic_trajectory(const JointLimitRow* limits, std::uint8_t slave_id,
                                            std::span<const float> start_positions,
                                            std::span<const float> start_velocities, float duration,
                                            std::span<const float> targets,
                                            std::span<const std::uint16_t> joint_ids);

// The target to command for `joint_id`: as given within the joint's limits, pulled onto the
// limit within kTargetClampTolerance of it (Debug record), refused beyond that with "Joint {}
// target {:.2}° out of range [{:.1}°, {:.1}°]". A NaN target is refused with the same text: a
// trajectory is never planned towards an unknown position. Joint ids above 20 are refused with
// "Invalid joint_id {}: must be 0..20" before the row is looked at; an unordered or NaN pair
// with "min > max, or either was NaN. min = {}, max = {}" when the target needs clamping.
Result<float> clamp_joint_target(const JointLimitRow* limits, std::uint8_t slave_id,
                                 std::uint16_t joint_id, float target);

// clamp_joint_target for entries 0..20 as joints 0..20, in order; later entries are copied
// unchanged (the callers check the length). The first refusal is returned at once.
Result<std::vector<float>> clamp_joint_targets(const JointLimitRow* limits, std::uint8_t slave_id,
                                               std::span<const float> targets);

// Timing of a trajectory given a duration: "Duration must be positive" unless the duration is
// finite and positive, then check_time_step.
Status check_duration_and_time_step(float duration, float dt);

// "dt must be in (0, duration]" unless dt is at least kMinTimeStep and at most a finite duration.
// A speed-timed trajectory computes its duration and checks only this.
Status check_time_step(float dt, float duration);

// The duration of a motion timed by a speed (rpm): `distance` (degrees) over speed x 6, at least
// kMinSpeedDuration. fmaxf: a NaN quotient (an infinite speed over an infinite distance) takes
// the minimum.
float speed_timed_duration(float distance, float speed);

// dt in whole microseconds, dt x 1,000,000 in single precision truncated toward zero
// (saturating; NaN gives 0). At least 1 for every dt that check_time_step accepts.
std::uint64_t time_step_us(float dt);

}  // namespace kx::zelko
