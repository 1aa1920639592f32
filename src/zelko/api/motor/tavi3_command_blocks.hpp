// Register blocks of the plain joint commands: one joint, all joints, one finger or the thumb in
// a control mode (position, speed, current, ...).
//
// A parameter travels unscaled when its mode word is the current mode (2), else as value x 100,
// in a signed word. A mode word goes out as given: the hand decides what an unknown mode means.
// Position targets must already be clamped to the joint limits by the sender.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "proto/zelko/enums.hpp"
#include "utils/result.hpp"
#include "zelko/api/motor/tavi3_digits.hpp"

namespace kx::zelko {

inline constexpr auto kPositionModeWord = static_cast<std::uint16_t>(proto::ControlMode::Position);
inline constexpr auto kSpeedModeWord = static_cast<std::uint16_t>(proto::ControlMode::Speed);

using SingleJointBlock = std::array<std::uint16_t, 3>;
using DigitCommandBlock = std::array<std::uint16_t, 6>;

// At kSingleJointCommandRegister: [motor id, position mode, position x 100]. The id goes out
// unchanged, also past joint 20.
SingleJointBlock single_joint_position_block(std::uint16_t motor_id, float position_deg);

// At kSingleJointCommandRegister: [motor id, current mode, current in mA].
SingleJointBlock single_joint_current_block(std::uint16_t motor_id, float current_ma);

// At kSingleJointCommandRegister: [joint id, mode, parameter scaled by the mode].
SingleJointBlock single_joint_mode_block(std::uint16_t joint_id, std::uint16_t mode, float param);

// At kMultiJointCommandRegister: [mode, one parameter per joint 0..20]. Fails with
// "params must have 21 elements".
Result<std::vector<std::uint16_t>> multi_joint_mode_block(std::uint16_t mode,
                                                          std::span<const float> params);

// At kMultiJointCommandRegister: [position mode, position x 100 of joints 0..n-1]. Only the
// first 21 values count; a shorter list makes a shorter block, an empty one the mode word alone.
std::vector<std::uint16_t> all_motor_positions_block(std::span<const float> positions_deg);

// At kMultiJointCommandRegister: [current mode, current of joints 0..n-1], cut to 21 like
// all_motor_positions_block.
std::vector<std::uint16_t> all_motor_currents_block(std::span<const float> currents_ma);

// At kMultiJointCommandRegister: [speed mode, velocity x 100 of joints 0..n-1], cut to 21 like
// all_motor_positions_block.
std::vector<std::uint16_t> all_motor_velocities_block(std::span<const float> velocities_rpm);

// At kFingerCommandRegister: [finger index, mode, the four parameters in the caller's order].
// Fails with "finger_index must be 1..4".
Result<DigitCommandBlock> finger_command_block(std::uint16_t finger_index, std::uint16_t mode,
                                               std::span<const float, kFingerJointCount> params);

// At kThumbCommandRegister: [mode, the five parameters placed in kThumbBlockOrder].
DigitCommandBlock thumb_command_block(std::uint16_t mode,
                                      std::span<const float, kThumbJointCount> params);

}  // namespace kx::zelko
