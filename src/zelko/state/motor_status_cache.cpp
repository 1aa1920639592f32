/*
 * Files each status read in the slave's state with a time and a number, and hands back a copy
 * while it is young enough. Neither step takes a lock, so the caller must keep other threads off
 * the state.
 */
#include "zelko/state/motor_status_cache.hpp"

#include <utility>

#include "zelko/device.hpp"

namespace kx::zelko {

void store_motor_status(DeviceState& state, std::uint8_t slave_id, Tavi3MotorStatusData status) {
    SlaveState* slave = state.slaves.mut(slave_id);
    if (slave == nullptr) return;
    state.status_sequence += 1;
    // After 2^64 - 1 the increment wraps to 0, so the number skips on to 1.
    if (state.status_sequence == 0) state.status_sequence = 1;
    slave->motor_status_cache =
        MotorStatusCacheEntry{std::move(status), rt::Clock::now(), state.status_sequence};
}

std::optional<MotorStatusCacheEntry> cached_motor_status(const DeviceState& state,
                                                         std::uint8_t slave_id,
                                                         rt::Clock::duration max_age) {
    return cached_motor_status(state, slave_id, max_age, rt::Clock::now());
}

std::optional<MotorStatusCacheEntry> cached_motor_status(const DeviceState& state,
                                                         std::uint8_t slave_id,
                                                         rt::Clock::duration max_age, Instant now) {
    const auto& entry = state.slaves.at(slave_id).motor_status_cache;
    if (!entry) return std::nullopt;
    // A read_at later than now counts as age zero. With a max_age of 50 ms, an age of 50 ms still
    // passes and 51 ms does not.
    const rt::Clock::duration age =
        now > entry->read_at ? now - entry->read_at : rt::Clock::duration::zero();
    if (age > max_age) return std::nullopt;
    return entry;
}

}  // namespace kx::zelko
