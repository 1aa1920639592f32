/*
 * Fetches a hand's joint position limits and mirrors them into the slave's cached row. The
 * minimums are read first, then the maximums, and the row is touched only when both have arrived.
 * The refresh function runs the same read for its effect on the row and passes on just success or
 * the error.
 */
#include "zelko/api/settings/tavi3_motor_limits.hpp"

#include <algorithm>

#include "modbus/device_ctx.hpp"
#include "utils/logging/log.hpp"
#include "zelko/api/motor/motor_scaling.hpp"

namespace kx::zelko {

namespace {

constexpr const char* kLogTarget = "kx_tavi3_sdk::zelko::api::tavi3_motor";

constexpr std::uint16_t kLimitCount = static_cast<std::uint16_t>(kJointCount);

// Stores the pairs that differ from the cache; true when any did.
bool update_cached_row(DeviceState& state, std::uint8_t slave_id, const JointLimitLists& read) {
    SlaveState* slave = state.slaves.mut(slave_id);
    // Without a slave entry there is nothing to update; false keeps the caller from logging a
    // change.
    if (!slave) return false;
    JointLimitRow& row = slave->joint_position_limits;
    // A transport may deliver fewer words than asked: compare only joints both lists hold.
    const std::size_t joints = std::min({kJointCount, read.minimums.size(), read.maximums.size()});
    bool changed = false;
    // An empty list makes this loop run zero times, which leaves the row as it is.
    for (std::size_t j = 0; j < joints; ++j) {
        const JointLimit fresh{read.minimums[j], read.maximums[j]};
        JointLimit& cached = row[j];
        // One differing end is enough to replace the pair: a cached -10 to 90 read back as -10 to
        // 80 is stored whole and reported.
        if (cached.min != fresh.min || cached.max != fresh.max) {
            cached = fresh;
            changed = true;
        }
    }
    return changed;
}

}  // namespace

Result<JointLimitLists> read_joint_position_limits(DeviceState& state, std::uint8_t slave_id,
                                                   const rt::StopToken& token) {
    auto mins = modbus::read_holding_registers(state.bus, slave_id, kJointMinPositionBase,
                                               kLimitCount, token);
    if (!mins.ok()) return std::move(mins).error();
    auto maxs = modbus::read_holding_registers(state.bus, slave_id, kJointMaxPositionBase,
                                               kLimitCount, token);
    if (!maxs.ok()) return std::move(maxs).error();

    // Signed hundredths become degrees here, so a word of 0xFC18 (-1000) is cached as -10.
    JointLimitLists read{centi_i16_registers_to_f32(*mins), centi_i16_registers_to_f32(*maxs)};
    if (update_cached_row(state, slave_id, read)) {
        KX_INFO(kLogTarget, "Updated joint position limits cache for slave {}", slave_id);
    }
    return read;
}

Status refresh_joint_position_limits(DeviceState& state, std::uint8_t slave_id,
                                     const rt::StopToken& token) {
    auto read = read_joint_position_limits(state, slave_id, token);
    // The read's error is passed on unchanged, so a caller can still tell a cancelled call from a
    // failed one.
    if (!read.ok()) return std::move(read).error();
    return {};
}

}  // namespace kx::zelko
