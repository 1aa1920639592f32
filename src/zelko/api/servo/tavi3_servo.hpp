// The real-time servo commands: one MIT impedance command per call, for one joint, all 21
// joints, one non-thumb finger or the thumb, sent once without retry with feed-forward torque 0.
//
// Every call marks a new motion (`motion_session`), so that a trajectory running on the same
// context ends at its next step, also when the call then fails; only a finger index outside 1..4 is
// refused before that. Then, in order: the call's own checks, the collision guard over the driven
// joints (skipped when every gain of the command counts as zero), the clamp of each target to its
// joint's limit pair, the device-wide smoothing (a filter of tavi3_servo_filter.hpp on the slave's
// filter state, which one bulk status read seeds the first time it is needed) and the write. A
// slave id without joint limits (248..255) is refused before anything is sent. Velocities are sent
// as given.
//
// Each command is made while its caller holds the context's lock, as the command's call
// (modbus::CommandCall) that the caller sends with modbus::send_command.
#pragma once

#include <cstdint>
#include <span>

#include "modbus/device_ctx.hpp"
#include "utils/result.hpp"
#include "utils/runtime/stop_token.hpp"
#include "zelko/api/motor/tavi3_digits.hpp"
#include "zelko/device.hpp"

namespace kx::zelko {

// The gains of the servo methods without gain parameters.
inline constexpr float kDefaultServoKp = 1.0f;
inline constexpr float kDefaultServoKd = 0.1f;

// Views of the caller's lists: a command is sent before it returns, unlike a trajectory task,
// which keeps its own copies (FingerValues, ThumbValues).
using FingerSpan = std::span<const float, kFingerJointCount>;
using ThumbSpan = std::span<const float, kThumbJointCount>;

// "joint_id must be 0..20".
modbus::CommandCall servo_joint_call(DeviceState& state, std::uint8_t slave_id,
                                     std::uint16_t joint_id, float target_pos, float target_vel,
                                     float kp, float kd, const rt::StopToken& token);

// The joint command sent (the servo-drag worker's).
Status servo_joint(DeviceState& state, std::uint8_t slave_id, std::uint16_t joint_id,
                   float target_pos, float target_vel, float kp, float kd,
                   const rt::StopToken& token);

// "target_positions must have 21 elements", then "target_velocities must have 21 elements";
// kp and kd go to every joint.
modbus::CommandCall servo_hand_call(DeviceState& state, std::uint8_t slave_id,
                                    std::span<const float> target_positions,
                                    std::span<const float> target_velocities, float kp, float kd,
                                    const rt::StopToken& token);

// Finger 1 (index) drives joints 12..15 ... finger 4 (pinky) joints 0..3; element k of each list
// belongs to the finger's k-th joint. "finger_index must be 1..4" before anything else.
modbus::CommandCall servo_finger_call(DeviceState& state, std::uint8_t slave_id,
                                      std::uint16_t finger_index, FingerSpan target_positions,
                                      FingerSpan target_velocities, FingerSpan kp, FingerSpan kd,
                                      const rt::StopToken& token);

// Element k of each list belongs to joint 16 + k.
modbus::CommandCall servo_thumb_call(DeviceState& state, std::uint8_t slave_id,
                                     ThumbSpan target_positions, ThumbSpan target_velocities,
                                     ThumbSpan kp, ThumbSpan kd, const rt::StopToken& token);

// Whether the slave's next command of the joint form, or of a group form (hand, finger, thumb),
// reads from the hand before its write: the first smoothed command seeds the filter from the
// hand's positions. Every other command is its one write.
bool servo_joint_reads_first(const DeviceState& state, std::uint8_t slave_id);
bool servo_group_reads_first(const DeviceState& state, std::uint8_t slave_id);

}  // namespace kx::zelko
