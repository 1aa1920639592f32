/*
 * Refuses control commands for joints whose collision protection is active, judged from the
 * slave's detection state. The ensure functions ask is_joint_collision_active about each joint and
 * turn the first active one into an error. That query is not read-only: it releases an expired
 * joint in the detection state and in the shared snapshot.
 */
#include "zelko/api/collision_guard.hpp"

#include <fmt/format.h>

#include <chrono>

namespace kx::zelko {

bool is_joint_collision_active(DeviceState& state, std::uint8_t slave_id, std::uint16_t joint_id) {
    return is_joint_collision_active(state, slave_id, joint_id, rt::Clock::now());
}

bool is_joint_collision_active(DeviceState& state, std::uint8_t slave_id, std::uint16_t joint_id,
                               Instant now) {
    SlaveState* slave = state.slaves.mut(slave_id);
    if (slave == nullptr || joint_id > kMaxJointId) return false;
    CollisionState& collision = slave->collision_state;
    if (!collision.collision_active[joint_id]) return false;

    const std::uint32_t auto_clear_ms = slave->collision_config.auto_clear_time_ms;
    const std::optional<Instant>& since = collision.collision_activated_at[joint_id];
    // Without an auto-clear time or an activation instant nothing can expire here, so the joint
    // stays held.
    if (auto_clear_ms == 0 || !since) return true;
    // Same boundary as activation_expired, which the snapshot queries use: with 500 ms, 499 still
    // holds and 500 releases. Change both together.
    if (now - *since < std::chrono::milliseconds(auto_clear_ms)) return true;

    // Expired: the joint is free again, and the next detection step examines it afresh.
    collision.collision_active[joint_id] = false;
    collision.collision_activated_at[joint_id].reset();
    collision.last_examined_sequence[joint_id] = 0;
    // Keeps the snapshot in step with the state just cleared, so that polling queries agree.
    clear_snapshot_collision(*state.shared.collision_snapshot, slave_id, joint_id);
    return false;
}

Error collision_active_error(std::uint8_t slave_id, std::uint16_t joint_id) {
    return Error::runtime(
        fmt::format("collision protection is active on slave {} joint {}; reset collision state "
                    "before sending regular control commands",
                    slave_id, joint_id));
}

Status ensure_no_active_collision(DeviceState& state, std::uint8_t slave_id, JointRange joints) {
    const SlaveState* slave = state.slaves.find(slave_id);
    if (slave == nullptr || joints.first >= joints.end) return {};
    // With protection disabled, flags still set no longer block commands, and they are left as
    // they are.
    if (!slave->collision_config.enable) return {};
    // Stops at the first active joint, so later joints are not queried and their expired
    // activations stay until asked about.
    for (std::uint32_t j = joints.first; j < joints.end && j <= kMaxJointId; ++j) {
        const auto joint = static_cast<std::uint16_t>(j);
        if (is_joint_collision_active(state, slave_id, joint)) {
            return collision_active_error(slave_id, joint);
        }
    }
    return {};
}

Status ensure_joint_not_held(DeviceState& state, std::uint8_t slave_id, std::uint16_t joint_id) {
    // Ids out of range pass, and joint_id + 1 below cannot wrap to 0.
    if (joint_id > kMaxJointId) return {};
    return ensure_no_active_collision(
        state, slave_id, JointRange{joint_id, static_cast<std::uint16_t>(joint_id + 1)});
}

}  // namespace kx::zelko
