// The refusal of regular commands on joints that collision protection holds.
//
// Once detection has confirmed a collision or stall on a joint, the joint is marked
// collision-active and held by the protection command. Until the activation expires (the slave's
// auto-clear time) or the slave's collision state is reset, every regular command that would
// drive the joint is refused here. The command writer (motor/command_writer.hpp) asks, after the
// caller took the context's lock and before the command is built and written, so the answer
// holds for the write.
//
// The guard asks tavi3_collision's is_joint_collision_active, which notices an elapsed auto-clear
// window and clears the joint: asking releases the expired joints it visits.
#pragma once

#include <cstdint>

#include "utils/result.hpp"
#include "zelko/api/collision/tavi3_collision.hpp"
#include "zelko/api/motor/tavi3_digits.hpp"
#include "zelko/device.hpp"

namespace kx::zelko {

// "collision protection is active on slave {} joint {}; reset collision state before sending
// regular control commands".
Error collision_active_error(std::uint8_t slave_id, std::uint16_t joint_id);

// Refuses with collision_active_error for the lowest collision-active joint of `joints`; the
// joints after it are not asked. Passes without asking for a slave id above 247, an empty range,
// or a slave whose protection is disabled; joints above 20 are skipped. Asking clears expired
// activations on the way.
Status ensure_no_active_collision(DeviceState& state, std::uint8_t slave_id, JointRange joints);

// The guard of a command on one joint (an id above 20 is not guarded).
Status ensure_joint_not_held(DeviceState& state, std::uint8_t slave_id, std::uint16_t joint_id);

}  // namespace kx::zelko
