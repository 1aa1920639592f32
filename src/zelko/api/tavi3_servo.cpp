/*
 * Turns servo targets into MIT block writes for one joint, a finger, the thumb or the whole hand.
 * Every command begins a motion, then takes its positions through the shared guard, clamp and
 * smoothing, and packs the result with the gains, the velocities as given and a torque of 0. The
 * smoothing keeps its state per slave in the device state and may read the hand before the command
 * is built, which is why the builders take a stop token. Only servo_joint sends; the others return
 * the request.
 */
#include "zelko/api/tavi3_servo.hpp"

#include <array>
#include <cstddef>
#include <utility>
#include <vector>

#include "zelko/api/collision_guard.hpp"
#include "zelko/api/motor_scaling.hpp"
#include "zelko/api/tavi3_mit_blocks.hpp"
#include "zelko/api/tavi3_motor.hpp"
#include "zelko/api/tavi3_servo_filter.hpp"
#include "zelko/api/tavi3_servo_smoothing.hpp"

namespace kx::zelko {

namespace {

// With the torque fixed at 0, the gains alone turn position and velocity errors into force, so
// targets play no part in this test. Both lists must count as zero.
bool gains_apply_no_force(std::span<const float> kp, std::span<const float> kd) {
    return all_count_as_zero(kp) && all_count_as_zero(kd);
}

// The guard, the clamp and the smoothing shared by every command: `targets` (one per joint of
// `joints`) in, what the command sends out.
Result<std::vector<float>> servo_positions(DeviceState& state, std::uint8_t slave_id,
                                           JointRange joints, std::span<const float> targets,
                                           bool no_force, ServoCommandKind kind,
                                           const rt::StopToken& token) {
    // The guard runs before the smoothing, so a refused command neither reads the hand nor moves
    // the filter state on.
    if (!no_force) KX_TRY(ensure_no_active_collision(state, slave_id, joints));
    const JointLimitRow* limits = joint_limit_row(state, slave_id);
    if (!limits) return no_joint_limits_error(slave_id);
    std::vector<float> positions(targets.size());
    for (std::size_t i = 0; i < targets.size(); ++i) {
        // Targets count from the start of the range while the row counts from joint 0: for a range
        // starting at joint 8, targets[1] is clamped to the limits of joint 9.
        positions[i] = clamp_to_limit_pair(targets[i], (*limits)[joints.first + i]);
    }
    // Smoothing follows the clamp, so the filter moves toward a target already held to the limits.
    // It overwrites positions in place, and a failed first read of the hand ends the command here.
    KX_TRY(smooth_servo_targets(state, slave_id, joints, positions, kind, *limits, token));
    return positions;
}

// Groups of (kp, kd, position, velocity, torque 0) for the finger and thumb blocks.
template <std::size_t N>
std::array<float, N * kMitSetWords> mit_groups(std::span<const float, N> kp,
                                               std::span<const float, N> kd,
                                               const std::vector<float>& positions,
                                               std::span<const float, N> velocities) {
    std::array<float, N * kMitSetWords> values{};
    // Values are grouped by joint, not by kind: with five values a group, k = 2 fills entries 10
    // to 14, its torque last. The positions vector must hold at least N entries; its size is not
    // checked.
    for (std::size_t k = 0; k < N; ++k) {
        values[kMitSetWords * k + 0] = kp[k];
        values[kMitSetWords * k + 1] = kd[k];
        values[kMitSetWords * k + 2] = positions[k];
        values[kMitSetWords * k + 3] = velocities[k];
        values[kMitSetWords * k + 4] = 0.0f;
    }
    return values;
}

}  // namespace

modbus::CommandCall servo_joint_call(DeviceState& state, std::uint8_t slave_id,
                                     std::uint16_t joint_id, float target_pos, float target_vel,
                                     float kp, float kd, const rt::StopToken& token) {
    state.motion.begin_motion();
    // The id must be checked before it is used, because it forms the range and indexes the limit
    // row inside servo_positions.
    KX_TRY(check_joint_id(joint_id));
    const float gains[] = {kp, kd};
    const float targets[] = {target_pos};
    // The end of the range is exclusive, so joint 5 becomes {5, 6} and covers the single target.
    auto positions = servo_positions(
        state, slave_id, JointRange{joint_id, static_cast<std::uint16_t>(joint_id + 1)}, targets,
        all_count_as_zero(gains), ServoCommandKind::Joint, token);
    if (!positions.ok()) return std::move(positions).error();
    // Only the position was clamped and smoothed; the velocity goes out as the caller gave it.
    return joint_mit_block_call(slave_id, joint_id, {kp, kd, (*positions)[0], target_vel, 0.0f});
}

// The same token covers both the read that smoothing may make while the request is built and the
// send after it.
Status servo_joint(DeviceState& state, std::uint8_t slave_id, std::uint16_t joint_id,
                   float target_pos, float target_vel, float kp, float kd,
                   const rt::StopToken& token) {
    return modbus::send_command(
        state.bus,
        servo_joint_call(state, slave_id, joint_id, target_pos, target_vel, kp, kd, token), token);
}

modbus::CommandCall servo_hand_call(DeviceState& state, std::uint8_t slave_id,
                                    std::span<const float> target_positions,
                                    std::span<const float> target_velocities, float kp, float kd,
                                    const rt::StopToken& token) {
    state.motion.begin_motion();
    // Both lists must cover the hand exactly: the positions are matched one by one with the limit
    // row, and a short velocity list would leave joints without a value.
    if (target_positions.size() != kJointCount) {
        return Error::runtime("target_positions must have 21 elements");
    }
    if (target_velocities.size() != kJointCount) {
        return Error::runtime("target_velocities must have 21 elements");
    }
    const float gains[] = {kp, kd};
    auto positions = servo_positions(state, slave_id, kAllJoints, target_positions,
                                     all_count_as_zero(gains), ServoCommandKind::Group, token);
    if (!positions.ok()) return std::move(positions).error();
    // One kp and one kd serve the whole hand and are repeated for each joint. The lists are built
    // over these vectors, so they must live until the block is encoded.
    const std::vector<float> kp_values(kJointCount, kp);
    const std::vector<float> kd_values(kJointCount, kd);
    const std::vector<float> torques(kJointCount, 0.0f);
    return hand_mit_block_call(slave_id,
                               {kp_values, kd_values, *positions, target_velocities, torques},
                               /*retry=*/false);
}

modbus::CommandCall servo_finger_call(DeviceState& state, std::uint8_t slave_id,
                                      std::uint16_t finger_index, FingerSpan target_positions,
                                      FingerSpan target_velocities, FingerSpan kp, FingerSpan kd,
                                      const rt::StopToken& token) {
    // The index is resolved before begin_motion, so a bad finger index begins no motion.
    auto joints = finger_joints(finger_index);
    if (!joints.ok()) return std::move(joints).error();
    state.motion.begin_motion();
    auto positions = servo_positions(state, slave_id, *joints, target_positions,
                                     gains_apply_no_force(kp, kd), ServoCommandKind::Group, token);
    if (!positions.ok()) return std::move(positions).error();
    // The smoothed positions have one entry for each target, and the target span has a fixed size,
    // so the packing stays within the vector.
    const auto values = mit_groups<kFingerJointCount>(kp, kd, *positions, target_velocities);
    return finger_mit_block_call(slave_id, finger_index, values);
}

modbus::CommandCall servo_thumb_call(DeviceState& state, std::uint8_t slave_id,
                                     ThumbSpan target_positions, ThumbSpan target_velocities,
                                     ThumbSpan kp, ThumbSpan kd, const rt::StopToken& token) {
    state.motion.begin_motion();
    auto positions = servo_positions(state, slave_id, kThumbJoints, target_positions,
                                     gains_apply_no_force(kp, kd), ServoCommandKind::Group, token);
    if (!positions.ok()) return std::move(positions).error();
    const auto values = mit_groups<kThumbJointCount>(kp, kd, *positions, target_velocities);
    return thumb_mit_block_call(slave_id, values);
}

// Tells whether smoothing would have to read the hand before a joint command, without changing any
// state. The answer holds only until a command or a filter change alters the servo state.
bool servo_joint_reads_first(const DeviceState& state, std::uint8_t slave_id) {
    return smoothing_reads_first(state, slave_id, ServoCommandKind::Joint);
}

// Asked separately from the joint case because the filter choice takes the command kind into
// account. Finger, thumb and whole-hand commands all count as a group.
bool servo_group_reads_first(const DeviceState& state, std::uint8_t slave_id) {
    return smoothing_reads_first(state, slave_id, ServoCommandKind::Group);
}

}  // namespace kx::zelko
