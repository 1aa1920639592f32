/*
 * Records, expires and clears joint activations, changing the slave's state first and the shared
 * snapshot after it. An activation is a flag plus the instant it was set; the two are written
 * together because expiry is worked out from that instant. Configuration and collision state are
 * separate parts of a slave, so a reset can replace the second whole and leave the first alone.
 */
#include "zelko/api/collision/tavi3_collision.hpp"

#include "zelko/api/collision/tavi3_collision_rules.hpp"
#include "zelko/shared_state.hpp"

namespace kx::zelko {

bool is_joint_collision_active(DeviceState& state, std::uint8_t slave_id, std::uint16_t joint_id) {
    return is_joint_collision_active(state, slave_id, joint_id, rt::Clock::now());
}

bool is_joint_collision_active(DeviceState& state, std::uint8_t slave_id, std::uint16_t joint_id,
                               Instant now) {
    SlaveState* slave = state.slaves.mut(slave_id);
    if (slave == nullptr || joint_id >= kJointCount) return false;
    CollisionState& cs = slave->collision_state;
    if (!cs.collision_active[joint_id]) return false;
    // The auto-clear time is read at each query, so a changed setting also applies to activations
    // that are already running.
    if (!activation_expired(cs.collision_activated_at[joint_id],
                            slave->collision_config.auto_clear_time_ms, now)) {
        return true;
    }
    cs.collision_active[joint_id] = false;
    cs.collision_activated_at[joint_id].reset();
    // Lets detection judge the joint again on a sample it has already examined: if sample 7 is
    // still the cached one, it no longer equals the stored number and is evaluated once more.
    cs.last_examined_sequence[joint_id] = 0;
    clear_snapshot_collision(*state.shared.collision_snapshot, slave_id, joint_id);
    return false;
}

void mark_collision_active(DeviceState& state, std::uint8_t slave_id, std::uint16_t joint_id,
                           Instant now) {
    SlaveState* slave = state.slaves.mut(slave_id);
    if (slave == nullptr || joint_id >= kJointCount) return;
    slave->collision_state.collision_active[joint_id] = true;
    slave->collision_state.collision_activated_at[joint_id] = now;
    state.shared.collision_snapshot->set(slave_id, joint_id, SnapshotEntry{now, true});
}

void reset_collision_state(DeviceState& state, std::uint8_t slave_id) {
    SlaveState* slave = state.slaves.mut(slave_id);
    if (slave == nullptr) return;
    slave->collision_state = CollisionState{};
    state.shared.collision_snapshot->reset_slave(slave_id);
}

CollisionProtectionConfig collision_protection_config(const DeviceState& state,
                                                      std::uint8_t slave_id) {
    return state.slaves.at(slave_id).collision_config;
}

void set_collision_protection_config(DeviceState& state, std::uint8_t slave_id,
                                     const CollisionProtectionConfig& config) {
    SlaveState* slave = state.slaves.mut(slave_id);
    if (slave == nullptr) return;
    slave->collision_config = config;
    state.shared.auto_clear_times->set(slave_id, config.auto_clear_time_ms);
    // The reset touches only the collision state, so the configuration stored above survives it.
    if (!config.enable) reset_collision_state(state, slave_id);
}

}  // namespace kx::zelko
