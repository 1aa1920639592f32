// Everything a context keeps for one slave id, and the bounded table of these records. A
// subsystem that keeps per-slave state adds its own structure, in a file of its own, as one
// member here.
#pragma once

#include <array>
#include <cstdint>
#include <optional>

#include "zelko/state/collision_state.hpp"
#include "zelko/state/motor_status_cache.hpp"
#include "zelko/state/per_slave.hpp"
#include "zelko/state/slave_settings.hpp"
#include "zelko/state/touch_cache.hpp"
#include "zelko/structs.hpp"

namespace kx::zelko {

struct SlaveState {
    SlaveSettings slave_settings;
    TouchCache touch;
    // What joint commands and trajectory targets are clamped to; the identity read replaces it
    // with the limits the hand reports.
    JointLimitRow joint_position_limits = default_joint_position_limits();
    CollisionProtectionConfig collision_config;
    CollisionState collision_state;
    std::optional<MotorStatusCacheEntry> motor_status_cache;
    // Degrees the last trajectory tick planned; a motion whose first status read fails starts
    // from them.
    std::array<float, kJointCount> commanded_positions{};
};

using SlaveTable = PerSlave<SlaveState>;

}  // namespace kx::zelko
