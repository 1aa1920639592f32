// The synchronous collision queries: answered from the context's collision snapshot alone, so a
// host can poll them while a trajectory or another long operation holds the context's lock.
//
// They apply the auto-clear rule to the snapshot's entries with the snapshot's copy of the
// slave's auto-clear time, and clear an expired entry themselves; the slave's detection state
// follows when the next operation under the lock asks about that joint. One lock at a time, each
// held for a few field accesses: the auto-clear time's, then the entries' read lock, and the
// write lock only when an entry has expired (and the entry is judged again under it, as another
// thread may have changed it in between).
#pragma once

#include <array>
#include <cstdint>

#include "zelko/shared_state.hpp"
#include "zelko/structs.hpp"

namespace kx::zelko {

// False for a slave id above 247 or a joint id above 20.
bool snapshot_collision_active(CollisionSnapshot& snapshot, const AutoClearTimes& auto_clear,
                               std::uint8_t slave_id, std::uint16_t joint_id, Instant now);

// Joint 0 first; all false for a slave id above 247.
std::array<bool, kJointCount> snapshot_all_collision_active(CollisionSnapshot& snapshot,
                                                            const AutoClearTimes& auto_clear,
                                                            std::uint8_t slave_id, Instant now);

}  // namespace kx::zelko
