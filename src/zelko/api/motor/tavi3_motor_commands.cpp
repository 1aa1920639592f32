/*
 * Turns each plain joint command into a guarded write of one register block. Every function passes
 * command_call the joints the command drives, the block's start register and a lambda that builds
 * the words; two local helpers fix the first two for the single-joint and all-motor blocks.
 * Clamping and length checks sit inside the lambda, so their errors come after the collision
 * guard, while a finger index is resolved before it. The lambdas capture arguments by reference,
 * so they must run before command_call returns and must not be kept in the call.
 */
#include "zelko/api/motor/tavi3_motor_commands.hpp"

#include <algorithm>
#include <utility>
#include <vector>

#include "zelko/api/motor/command_writer.hpp"
#include "zelko/api/motor/motor_scaling.hpp"
#include "zelko/api/motor/tavi3_block_addresses.hpp"
#include "zelko/api/motor/tavi3_command_blocks.hpp"

namespace kx::zelko {

namespace {

// The id given here decides which joint is guarded, while the lambda writes the id into the block
// itself. Both must be the same id, or one joint would be guarded and another moved.
template <class Build>
modbus::CommandCall single_joint_call(DeviceState& state, std::uint8_t slave_id,
                                      std::uint16_t joint_id, Build&& build) {
    return command_call(state, slave_id, DrivenJoints::joint(joint_id),
                        CommandBlock::once(kSingleJointCommandRegister),
                        std::forward<Build>(build));
}

// The guard covers all 21 joints however many values the block carries: a list of 3 velocities is
// still refused when joint 20 is held.
template <class Build>
modbus::CommandCall all_motors_call(DeviceState& state, std::uint8_t slave_id, Build&& build) {
    return command_call(state, slave_id, DrivenJoints::joints(kAllJoints),
                        CommandBlock::once(kMultiJointCommandRegister), std::forward<Build>(build));
}

}  // namespace

Result<float> clamp_to_joint_limits_of(const DeviceState& state, std::uint8_t slave_id,
                                       std::uint16_t joint_id, float position_deg) {
    const JointLimitRow* row = joint_limit_row(state, slave_id);
    // Without a limits row the target is refused instead of going out unclamped.
    if (row == nullptr) return no_joint_limits_error(slave_id);
    // The id indexes the row unchecked, so callers must rule out ids above 20 first, as
    // set_motor_position_call does.
    return clamp_to_joint_limit(position_deg, (*row)[joint_id]);
}

modbus::CommandCall set_motor_position_call(DeviceState& state, std::uint8_t slave_id,
                                            std::uint16_t motor_id, float position_deg) {
    // The return type is spelled out because the lambda returns both an error and a block, from
    // which no single type could be deduced.
    return single_joint_call(state, slave_id, motor_id, [&]() -> Result<SingleJointBlock> {
        // This test has to precede the clamp, since ids above 20 have no entry in the limits row.
        // Such a target goes out as given, even for a slave that has no row.
        if (motor_id > kMaxJointId) return single_joint_position_block(motor_id, position_deg);
        auto clamped = clamp_to_joint_limits_of(state, slave_id, motor_id, position_deg);
        if (!clamped.ok()) return std::move(clamped).error();
        return single_joint_position_block(motor_id, *clamped);
    });
}

modbus::CommandCall set_motor_current_call(DeviceState& state, std::uint8_t slave_id,
                                           std::uint16_t motor_id, float current_ma) {
    // Currents have no limit table here: the value reaches the block builder as the caller gave
    // it.
    return single_joint_call(state, slave_id, motor_id,
                             [&] { return single_joint_current_block(motor_id, current_ma); });
}

modbus::CommandCall set_motor_velocity_call(DeviceState& state, std::uint8_t slave_id,
                                            std::uint16_t motor_id, float velocity_rpm) {
    return single_joint_call(state, slave_id, motor_id, [&] {
        // Velocity has no block builder of its own; it uses the general mode block, which scales
        // every mode but current by 100, so 12.5 rpm goes out as 1250.
        return single_joint_mode_block(motor_id, kSpeedModeWord, velocity_rpm);
    });
}

modbus::CommandCall single_joint_control_call(DeviceState& state, std::uint8_t slave_id,
                                              std::uint16_t joint_id, std::uint16_t mode,
                                              float param) {
    return single_joint_call(state, slave_id, joint_id,
                             [&] { return single_joint_mode_block(joint_id, mode, param); });
}

modbus::CommandCall multi_joint_control_call(DeviceState& state, std::uint8_t slave_id,
                                             std::uint16_t mode, std::span<const float> params) {
    // The check for 21 parameters happens while the block is built, so a held joint is reported
    // before a wrong length.
    return all_motors_call(state, slave_id, [&] { return multi_joint_mode_block(mode, params); });
}

modbus::CommandCall set_all_motor_positions_call(DeviceState& state, std::uint8_t slave_id,
                                                 std::span<const float> positions_deg) {
    return all_motors_call(state, slave_id, [&]() -> Result<std::vector<std::uint16_t>> {
        // The cut comes before the clamp because the limits are matched to values by index, and
        // first() must not be asked for more than the list holds. With 25 values the first 21 are
        // used; with 3 values all 3 are, for joints 0 to 2.
        const std::span<const float> used =
            positions_deg.first(std::min(positions_deg.size(), kJointCount));
        // The row may be null here; clamp_to_joint_limits takes the slave id as well and decides
        // whether that is an error, which an empty list is not.
        auto clamped = clamp_to_joint_limits(joint_limit_row(state, slave_id), slave_id, used);
        if (!clamped.ok()) return std::move(clamped).error();
        return all_motor_positions_block(*clamped);
    });
}

modbus::CommandCall set_all_motor_velocities_call(DeviceState& state, std::uint8_t slave_id,
                                                  std::span<const float> velocities_rpm) {
    return all_motors_call(state, slave_id,
                           [&] { return all_motor_velocities_block(velocities_rpm); });
}

modbus::CommandCall set_all_motor_currents_call(DeviceState& state, std::uint8_t slave_id,
                                                std::span<const float> currents_ma) {
    return all_motors_call(state, slave_id, [&] { return all_motor_currents_block(currents_ma); });
}

modbus::CommandCall finger_control_call(DeviceState& state, std::uint8_t slave_id,
                                        std::uint16_t finger_index, std::uint16_t mode,
                                        std::span<const float, kFingerJointCount> params) {
    // The finger's joints are needed to build the guard's argument, so a bad index has to fail
    // here, before command_call.
    auto joints = finger_joints(finger_index);
    if (!joints.ok()) return std::move(joints).error();
    return command_call(state, slave_id, DrivenJoints::joints(*joints),
                        CommandBlock::once(kFingerCommandRegister),
                        [&] { return finger_command_block(finger_index, mode, params); });
}

modbus::CommandCall thumb_control_call(DeviceState& state, std::uint8_t slave_id,
                                       std::uint16_t mode,
                                       std::span<const float, kThumbJointCount> params) {
    // The joint set is fixed, so nothing can fail ahead of the guard. The parameters arrive in the
    // order of joints 16 to 20, and thumb_command_block puts them in the block's order.
    return command_call(state, slave_id, DrivenJoints::joints(kThumbJoints),
                        CommandBlock::once(kThumbCommandRegister),
                        [&] { return thumb_command_block(mode, params); });
}

}  // namespace kx::zelko
