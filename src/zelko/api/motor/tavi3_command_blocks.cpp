/*
 * Turns joint targets into the register words of position, speed, current and other mode commands.
 * The mode word chosen for a block also picks the scaling of its parameters, so both have to come
 * from the same value. The whole-hand builders share one helper that puts the mode in front of the
 * joint values, while the digit builders fill fixed arrays of six words. Nothing is sent or
 * clamped to joint limits here.
 */
#include "zelko/api/motor/tavi3_command_blocks.hpp"

#include <algorithm>

#include "zelko/api/motor/motor_scaling.hpp"

namespace kx::zelko {

namespace {

// [mode, values of joints 0..n-1] with n at most 21.
std::vector<std::uint16_t> mode_block_of_first_joints(std::uint16_t mode,
                                                      std::span<const float> values) {
    // The min keeps first() within the span, where a larger count would be undefined: 25 values
    // are cut to 21, 3 stay 3.
    const std::span<const float> used = values.first(std::min(values.size(), kJointCount));
    std::vector<std::uint16_t> block;
    block.reserve(1 + used.size());
    block.push_back(mode);
    // The encoder appends, so the mode has to be pushed before this call to end up as word 0.
    to_mode_scaled_registers(block, used, mode);
    return block;
}

}  // namespace

SingleJointBlock single_joint_position_block(std::uint16_t motor_id, float position_deg) {
    return {motor_id, kPositionModeWord, centi_i16_word(position_deg)};
}

SingleJointBlock single_joint_current_block(std::uint16_t motor_id, float current_ma) {
    return {motor_id, kCurrentModeWord, i16_word(current_ma)};
}

SingleJointBlock single_joint_mode_block(std::uint16_t joint_id, std::uint16_t mode, float param) {
    return {joint_id, mode, mode_scaled_word(param, mode)};
}

Result<std::vector<std::uint16_t>> multi_joint_mode_block(std::uint16_t mode,
                                                          std::span<const float> params) {
    // The helper would quietly cut a long list and shorten a short one, so the exact length is
    // enforced before it runs.
    if (params.size() != kJointCount) return Error::runtime("params must have 21 elements");
    return mode_block_of_first_joints(mode, params);
}

std::vector<std::uint16_t> all_motor_positions_block(std::span<const float> positions_deg) {
    return mode_block_of_first_joints(kPositionModeWord, positions_deg);
}

std::vector<std::uint16_t> all_motor_currents_block(std::span<const float> currents_ma) {
    return mode_block_of_first_joints(kCurrentModeWord, currents_ma);
}

std::vector<std::uint16_t> all_motor_velocities_block(std::span<const float> velocities_rpm) {
    return mode_block_of_first_joints(kSpeedModeWord, velocities_rpm);
}

Result<DigitCommandBlock> finger_command_block(std::uint16_t finger_index, std::uint16_t mode,
                                               std::span<const float, kFingerJointCount> params) {
    // Called only for its range check; the joints it returns are not needed for the layout.
    KX_TRY(finger_joints(finger_index));
    DigitCommandBlock block{finger_index, mode};
    for (std::size_t i = 0; i < kFingerJointCount; ++i) {
        // Words 0 and 1 hold index and mode, so parameter 3 lands in word 5, the last one.
        block[2 + i] = mode_scaled_word(params[i], mode);
    }
    return block;
}

DigitCommandBlock thumb_command_block(std::uint16_t mode,
                                      std::span<const float, kThumbJointCount> params) {
    DigitCommandBlock block{mode};
    for (std::size_t slot = 0; slot < kThumbJointCount; ++slot) {
        // Slot 0 reads params[4], so word 1 carries joint 20; slot 2 reads params[0], so word 3
        // carries joint 16.
        block[1 + slot] = mode_scaled_word(params[kThumbBlockOrder[slot]], mode);
    }
    return block;
}

}  // namespace kx::zelko
