/*
 * Turns the stored collision state into a pass or a refusal for regular commands. The range check
 * does the work and stops at the first held joint, and the single-joint check hands it a range of
 * one. A refusal comes back as a runtime error naming the slave and the joint.
 */
#include "zelko/api/collision/collision_guard.hpp"

#include <fmt/format.h>

namespace kx::zelko {

Error collision_active_error(std::uint8_t slave_id, std::uint16_t joint_id) {
    return Error::runtime(
        fmt::format("collision protection is active on slave {} joint {}; reset collision state "
                    "before sending regular control commands",
                    slave_id, joint_id));
}

Status ensure_no_active_collision(DeviceState& state, std::uint8_t slave_id, JointRange joints) {
    const SlaveState* slave = state.slaves.find(slave_id);
    if (slave == nullptr || joints.first >= joints.end) return {};
    if (!slave->collision_config.enable) return {};
    for (std::uint32_t j = joints.first; j < joints.end && j <= kMaxJointId; ++j) {
        const auto joint = static_cast<std::uint16_t>(j);
        if (is_joint_collision_active(state, slave_id, joint)) {
            return collision_active_error(slave_id, joint);
        }
    }
    return {};
}

Status ensure_joint_not_held(DeviceState& state, std::uint8_t slave_id, std::uint16_t joint_id) {
    // Also keeps the sum below in range: 65535 + 1 would narrow to 0 and give an empty range.
    if (joint_id > kMaxJointId) return {};
    return ensure_no_active_collision(
        state, slave_id, JointRange{joint_id, static_cast<std::uint16_t>(joint_id + 1)});
}

}  // namespace kx::zelko
