// The last bulk motor status read for each slave, so that collision detection and the drag
// worker can reuse a recent read instead of reading the bus again.
//
// One sequence counter serves the whole context: entries of different slaves never share a
// number, and an entry never carries 0, so 0 can stand for "nothing examined yet".
#pragma once

#include <cstdint>
#include <optional>

#include "utils/runtime/clock.hpp"
#include "zelko/structs.hpp"

namespace kx::zelko {

struct DeviceState;

struct MotorStatusCacheEntry {
    Tavi3MotorStatusData status;
    Instant read_at;
    std::uint64_t sequence = 0;
};

// Files a freshly read status for the slave with the next sequence number and the current
// time. Dropped for a slave id above 247, leaving the sequence unchanged.
void store_motor_status(DeviceState& state, std::uint8_t slave_id, Tavi3MotorStatusData status);

// A copy of the slave's cache entry when it is at most `max_age` old (the boundary counts as
// fresh; Clock::duration::max() means any age), else nothing. `now` is for tests.
std::optional<MotorStatusCacheEntry> cached_motor_status(const DeviceState& state,
                                                         std::uint8_t slave_id,
                                                         rt::Clock::duration max_age);
std::optional<MotorStatusCacheEntry> cached_motor_status(const DeviceState& state,
                                                         std::uint8_t slave_id,
                                                         rt::Clock::duration max_age, Instant now);

}  // namespace kx::zelko
