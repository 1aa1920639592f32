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

template <class Build>
Status write_single_joint(DeviceState& state, std::uint8_t slave_id, std::uint16_t joint_id,
                          Build&& build, const rt::StopToken& token) {
    return write_command(state, slave_id, DrivenJoints::joint(joint_id),
                         CommandBlock::once(kSingleJointCommandRegister),
                         std::forward<Build>(build), token);
}

template <class Build>
Status write_all_motors(DeviceState& state, std::uint8_t slave_id, Build&& build,
                        const rt::StopToken& token) {
    return write_command(state, slave_id, DrivenJoints::joints(kAllJoints),
                         CommandBlock::once(kMultiJointCommandRegister), std::forward<Build>(build),
                         token);
}

}  // namespace

Result<float> clamp_to_joint_limits_of(const DeviceState& state, std::uint8_t slave_id,
                                       std::uint16_t joint_id, float position_deg) {
    const JointLimitRow* row = joint_limit_row(state, slave_id);
    if (row == nullptr) return no_joint_limits_error(slave_id);
    return clamp_to_joint_limit(position_deg, (*row)[joint_id]);
}

Status set_motor_position(DeviceState& state, std::uint8_t slave_id, std::uint16_t motor_id,
                          float position_deg, const rt::StopToken& token) {
    return write_single_joint(
        state, slave_id, motor_id,
        [&]() -> Result<SingleJointBlock> {
            if (motor_id > kMaxJointId) return single_joint_position_block(motor_id, position_deg);
            auto clamped = clamp_to_joint_limits_of(state, slave_id, motor_id, position_deg);
            if (!clamped.ok()) return std::move(clamped).error();
            return single_joint_position_block(motor_id, *clamped);
        },
        token);
}

Status set_motor_current(DeviceState& state, std::uint8_t slave_id, std::uint16_t motor_id,
                         float current_ma, const rt::StopToken& token) {
    return write_single_joint(
        state, slave_id, motor_id, [&] { return single_joint_current_block(motor_id, current_ma); },
        token);
}

Status set_motor_velocity(DeviceState& state, std::uint8_t slave_id, std::uint16_t motor_id,
                          float velocity_rpm, const rt::StopToken& token) {
    return write_single_joint(
        state, slave_id, motor_id,
        [&] { return single_joint_mode_block(motor_id, kSpeedModeWord, velocity_rpm); }, token);
}

Status single_joint_control(DeviceState& state, std::uint8_t slave_id, std::uint16_t joint_id,
                            std::uint16_t mode, float param, const rt::StopToken& token) {
    return write_single_joint(
        state, slave_id, joint_id, [&] { return single_joint_mode_block(joint_id, mode, param); },
        token);
}

Status multi_joint_control(DeviceState& state, std::uint8_t slave_id, std::uint16_t mode,
                           std::span<const float> params, const rt::StopToken& token) {
    return write_all_motors(
        state, slave_id, [&] { return multi_joint_mode_block(mode, params); }, token);
}

Status set_all_motor_positions(DeviceState& state, std::uint8_t slave_id,
                               std::span<const float> positions_deg, const rt::StopToken& token) {
    return write_all_motors(
        state, slave_id,
        [&]() -> Result<std::vector<std::uint16_t>> {
            const std::span<const float> used =
                positions_deg.first(std::min(positions_deg.size(), kJointCount));
            auto clamped = clamp_to_joint_limits(joint_limit_row(state, slave_id), slave_id, used);
            if (!clamped.ok()) return std::move(clamped).error();
            return all_motor_positions_block(*clamped);
        },
        token);
}

Status set_all_motor_velocities(DeviceState& state, std::uint8_t slave_id,
                                std::span<const float> velocities_rpm, const rt::StopToken& token) {
    return write_all_motors(
        state, slave_id, [&] { return all_motor_velocities_block(velocities_rpm); }, token);
}

Status set_all_motor_currents(DeviceState& state, std::uint8_t slave_id,
                              std::span<const float> currents_ma, const rt::StopToken& token) {
    return write_all_motors(
        state, slave_id, [&] { return all_motor_currents_block(currents_ma); }, token);
}

Status finger_control(DeviceState& state, std::uint8_t slave_id, std::uint16_t finger_index,
                      std::uint16_t mode, std::span<const float, kFingerJointCount> params,
                      const rt::StopToken& token) {
    auto joints = finger_joints(finger_index);
    if (!joints.ok()) return std::move(joints).error();
    return write_command(
        state, slave_id, DrivenJoints::joints(*joints), CommandBlock::once(kFingerCommandRegister),
        [&] { return finger_command_block(finger_index, mode, params); }, token);
}

Status thumb_control(DeviceState& state, std::uint8_t slave_id, std::uint16_t mode,
                     std::span<const float, kThumbJointCount> params, const rt::StopToken& token) {
    return write_command(
        state, slave_id, DrivenJoints::joints(kThumbJoints),
        CommandBlock::once(kThumbCommandRegister),
        [&] { return thumb_command_block(mode, params); }, token);
}

}  // namespace kx::zelko
