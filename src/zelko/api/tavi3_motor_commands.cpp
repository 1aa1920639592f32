/*
 * Builds the write requests for position, velocity, current and mode commands to one joint, a
 * finger, the thumb or all motors. Nothing is sent from here: a command gives back either a
 * request or the error that stopped it. Each command passes a guard before its request is made,
 * the held-joint check for one joint and the collision check for a group, and ends in the same
 * single-attempt write. The two position setters also clamp to the slave's cached limit row, while
 * the mode calls hand their values to the block builders as given.
 */
#include "zelko/api/tavi3_motor_commands.hpp"

#include <algorithm>
#include <utility>
#include <vector>

#include "modbus/device_ctx.hpp"
#include "zelko/api/collision_guard.hpp"
#include "zelko/api/motor_scaling.hpp"
#include "zelko/api/tavi3_block_addresses.hpp"
#include "zelko/api/tavi3_command_blocks.hpp"

namespace kx::zelko {

namespace {

// A command block goes out in one request and one attempt: a lost answer does not fail it.
modbus::RegisterCall command_call(std::uint8_t slave_id, std::uint16_t address,
                                  std::span<const std::uint16_t> words) {
    return modbus::write_multiple_call(slave_id, address, words, /*retry=*/false);
}

// The block is already encoded when it arrives, since building it cannot fail. The guard then
// decides whether it becomes a request.
modbus::CommandCall single_joint_call(DeviceState& state, std::uint8_t slave_id,
                                      std::uint16_t joint_id, const SingleJointBlock& block) {
    KX_TRY(ensure_joint_not_held(state, slave_id, joint_id));
    return command_call(slave_id, kSingleJointCommandRegister, block);
}

modbus::RegisterCall all_motors_call(std::uint8_t slave_id,
                                     const std::vector<std::uint16_t>& block) {
    return command_call(slave_id, kMultiJointCommandRegister, block);
}

}  // namespace

Result<float> clamp_to_joint_limits_of(const DeviceState& state, std::uint8_t slave_id,
                                       std::uint16_t joint_id, float position_deg) {
    const JointLimitRow* row = joint_limit_row(state, slave_id);
    // A slave without a limit row, such as id 248, gets an error rather than an unclamped
    // position.
    if (row == nullptr) return no_joint_limits_error(slave_id);
    // joint_id indexes the row without a check, so callers must keep it within the joint range, as
    // set_motor_position_call does.
    return clamp_to_joint_limit(position_deg, (*row)[joint_id]);
}

modbus::CommandCall set_motor_position_call(DeviceState& state, std::uint8_t slave_id,
                                            std::uint16_t motor_id, float position_deg) {
    KX_TRY(ensure_joint_not_held(state, slave_id, motor_id));
    float target = position_deg;
    // This bound keeps the row lookup in range, because the clamp helper does not test the id
    // itself.
    if (motor_id <= kMaxJointId) {
        auto clamped = clamp_to_joint_limits_of(state, slave_id, motor_id, position_deg);
        // A position that cannot be clamped is not sent at all; the missing row's error goes back
        // instead.
        if (!clamped.ok()) return std::move(clamped).error();
        target = *clamped;
    }
    return command_call(slave_id, kSingleJointCommandRegister,
                        single_joint_position_block(motor_id, target));
}

modbus::CommandCall set_motor_current_call(DeviceState& state, std::uint8_t slave_id,
                                           std::uint16_t motor_id, float current_ma) {
    return single_joint_call(state, slave_id, motor_id,
                             single_joint_current_block(motor_id, current_ma));
}

// This is a mode command with the mode fixed: it gives the same request as
// single_joint_control_call with kSpeedModeWord and the same value.
modbus::CommandCall set_motor_velocity_call(DeviceState& state, std::uint8_t slave_id,
                                            std::uint16_t motor_id, float velocity_rpm) {
    return single_joint_call(state, slave_id, motor_id,
                             single_joint_mode_block(motor_id, kSpeedModeWord, velocity_rpm));
}

// The mode word and its parameter go into the block without a check here, so the held-joint guard
// is the only thing in this function that can refuse the command.
modbus::CommandCall single_joint_control_call(DeviceState& state, std::uint8_t slave_id,
                                              std::uint16_t joint_id, std::uint16_t mode,
                                              float param) {
    return single_joint_call(state, slave_id, joint_id,
                             single_joint_mode_block(joint_id, mode, param));
}

modbus::CommandCall multi_joint_control_call(DeviceState& state, std::uint8_t slave_id,
                                             std::uint16_t mode, std::span<const float> params) {
    // One block drives every joint, so a collision on any of them has to stop it. The guard also
    // comes before the parameter check, so its error wins when both would fail.
    KX_TRY(ensure_no_active_collision(state, slave_id, kAllJoints));
    auto block = multi_joint_mode_block(mode, params);
    if (!block.ok()) return std::move(block).error();
    return all_motors_call(slave_id, *block);
}

modbus::CommandCall set_all_motor_positions_call(DeviceState& state, std::uint8_t slave_id,
                                                 std::span<const float> positions_deg) {
    KX_TRY(ensure_no_active_collision(state, slave_id, kAllJoints));
    // first() must not be asked for more than the span holds, hence the min. With 25 positions the
    // first 21 are used and the rest ignored; with 5, those 5 go on to the clamp.
    const std::span<const float> used =
        positions_deg.first(std::min(positions_deg.size(), kJointCount));
    // The row pointer can be null for a slave without a row. It is handed on as it is, with the
    // slave id, and a refusal comes back in the result.
    auto clamped = clamp_to_joint_limits(joint_limit_row(state, slave_id), slave_id, used);
    if (!clamped.ok()) return std::move(clamped).error();
    return all_motors_call(slave_id, all_motor_positions_block(*clamped));
}

// Velocities have no cached limits to clamp to, so the list goes to the block builder at the
// length given, and only the guard can fail here.
modbus::CommandCall set_all_motor_velocities_call(DeviceState& state, std::uint8_t slave_id,
                                                  std::span<const float> velocities_rpm) {
    KX_TRY(ensure_no_active_collision(state, slave_id, kAllJoints));
    return all_motors_call(slave_id, all_motor_velocities_block(velocities_rpm));
}

modbus::CommandCall set_all_motor_currents_call(DeviceState& state, std::uint8_t slave_id,
                                                std::span<const float> currents_ma) {
    KX_TRY(ensure_no_active_collision(state, slave_id, kAllJoints));
    return all_motors_call(slave_id, all_motor_currents_block(currents_ma));
}

modbus::CommandCall finger_control_call(DeviceState& state, std::uint8_t slave_id,
                                        std::uint16_t finger_index, std::uint16_t mode,
                                        std::span<const float, kFingerJointCount> params) {
    // The index is turned into a joint range first because the guard needs that range. A bad
    // finger index is therefore refused before the collision check, and a collision on another
    // finger's joints does not stop this command.
    auto joints = finger_joints(finger_index);
    if (!joints.ok()) return std::move(joints).error();
    KX_TRY(ensure_no_active_collision(state, slave_id, *joints));
    auto block = finger_command_block(finger_index, mode, params);
    if (!block.ok()) return std::move(block).error();
    return command_call(slave_id, kFingerCommandRegister, *block);
}

// The thumb's joint range is a constant, so there is no index to refuse, and encoding has no error
// path.
modbus::CommandCall thumb_control_call(DeviceState& state, std::uint8_t slave_id,
                                       std::uint16_t mode,
                                       std::span<const float, kThumbJointCount> params) {
    KX_TRY(ensure_no_active_collision(state, slave_id, kThumbJoints));
    return command_call(slave_id, kThumbCommandRegister, thumb_command_block(mode, params));
}

}  // namespace kx::zelko
