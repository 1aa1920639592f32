// A slave's collision protection as the operations under the context's lock see it: its
// configuration, and which joints protection holds. A joint becomes collision-active when the
// detection step (tavi3_collision_detection.hpp) confirms a collision or stall on it, and stays
// so until its auto-clear time has passed (noticed by is_joint_collision_active, never by a
// timer) or the slave is reset. Every activation and clearing is mirrored in the context's
// collision snapshot, which the synchronous queries read without the lock
// (tavi3_collision_snapshot.hpp).
//
// The caller holds the context's lock. Slave ids 248..255 have no entry: they read as the
// defaults and as never active, and writes to them are dropped.
#pragma once

#include <cstdint>

#include "zelko/device.hpp"
#include "zelko/structs.hpp"

namespace kx::zelko {

// Whether protection holds the joint. An activation whose auto-clear time has passed is cleared
// here (the joint's state and its snapshot entry; its violation history stays) and answers
// false. False for a joint id above 20.
bool is_joint_collision_active(DeviceState& state, std::uint8_t slave_id, std::uint16_t joint_id);
bool is_joint_collision_active(DeviceState& state, std::uint8_t slave_id, std::uint16_t joint_id,
                               Instant now);

// Marks the joint confirmed at `now`, in the state first and then in the snapshot. A joint
// confirmed again gets the new instant.
void mark_collision_active(DeviceState& state, std::uint8_t slave_id, std::uint16_t joint_id,
                           Instant now);

// Forgets everything detection knows of the slave: no joint active, nothing examined, no
// violation history, the sampling period back at its initial estimate; then the slave's 21
// snapshot entries. The configuration stays.
void reset_collision_state(DeviceState& state, std::uint8_t slave_id);

// A copy of the slave's configuration (the defaults for a slave id above 247).
CollisionProtectionConfig collision_protection_config(const DeviceState& state,
                                                      std::uint8_t slave_id);

// Replaces the slave's configuration and the snapshot's copy of its auto-clear time. A
// configuration that disables protection also resets the slave; one that enables it leaves the
// active joints active under the new settings.
void set_collision_protection_config(DeviceState& state, std::uint8_t slave_id,
                                     const CollisionProtectionConfig& config);

}  // namespace kx::zelko
