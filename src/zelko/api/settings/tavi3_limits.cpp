/*
 * Reads and writes the joint ranges over the bus and keeps the cached position row in step with
 * the hand. Position reads all pass through read_joint_position_limits, which fetches both blocks
 * before it touches the row. Setting a position range sends the pair and then runs that same read,
 * so the row takes what the hand reports and not the arguments. Speed ranges use the same two-step
 * exchanges but leave the slave state alone.
 */
#include "zelko/api/settings/tavi3_limits.hpp"

#include <algorithm>

#include "modbus/device_ctx.hpp"
#include "utils/logging/log.hpp"
#include "zelko/api/motor/motor_scaling.hpp"
#include "zelko/api/motor/tavi3_block_addresses.hpp"
#include "zelko/api/settings/tavi3_limit_blocks.hpp"

namespace kx::zelko {

namespace {

constexpr const char* kLogTarget = "kx_tavi3_sdk::zelko::api::tavi3_motor";

constexpr auto kLimitCount = static_cast<std::uint16_t>(kJointCount);

// The two writes in order; the first failure ends them.
Status write_pair(DeviceState& state, std::uint8_t slave_id, const LimitPairWrites& writes,
                  const rt::StopToken& token) {
    // Array order is minimum, then maximum. If the second write fails, the first has already been
    // sent and is not undone.
    for (const RegisterWrite& w : writes) {
        KX_TRY(modbus::write_single_register(state.bus, slave_id, w.address, w.word,
                                             /*retry=*/false, token));
    }
    return {};
}

// Stores the pairs that differ from the cache; true when any did.
bool update_cached_row(DeviceState& state, std::uint8_t slave_id, const JointLimitLists& read) {
    SlaveState* slave = state.slaves.mut(slave_id);
    // An id without a slave entry counts as unchanged, so the caller logs nothing and still
    // returns the values.
    if (!slave) return false;
    JointLimitRow& row = slave->joint_position_limits;
    // A transport may deliver fewer words than asked: compare only joints both lists hold.
    const std::size_t joints = std::min({kJointCount, read.minimums.size(), read.maximums.size()});
    bool changed = false;
    // Joints past the shorter list keep their cached pair: with 21 minimums and 15 maximums,
    // joints 15 to 20 stay as they were.
    for (std::size_t j = 0; j < joints; ++j) {
        const JointLimit fresh{read.minimums[j], read.maximums[j]};
        JointLimit& cached = row[j];
        // Exact float comparison works because equal register words decode to equal floats; a
        // repeated read of the same limits therefore reports no change and writes no log record.
        if (cached.min != fresh.min || cached.max != fresh.max) {
            // Both ends are replaced together, so a cached pair never mixes a fresh minimum with
            // an old maximum.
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

    // Reached only after both reads succeeded, so a failed second read can't leave the row half
    // updated.
    JointLimitLists read{centi_i16_registers_to_f32(*mins), centi_i16_registers_to_f32(*maxs)};
    if (update_cached_row(state, slave_id, read)) {
        KX_INFO(kLogTarget, "Updated joint position limits cache for slave {}", slave_id);
    }
    return read;
}

Status refresh_joint_position_limits(DeviceState& state, std::uint8_t slave_id,
                                     const rt::StopToken& token) {
    // The values are dropped on purpose; updating the row is a side effect of the read.
    auto read = read_joint_position_limits(state, slave_id, token);
    if (!read.ok()) return std::move(read).error();
    return {};
}

Result<MinMaxLists> get_all_joint_position_limits(DeviceState& state, std::uint8_t slave_id,
                                                  const rt::StopToken& token) {
    Result<JointLimitLists> read = read_joint_position_limits(state, slave_id, token);
    if (!read.ok()) return std::move(read).error();
    // Moves the two lists into a pair, minimums first. The row was already updated during the
    // read.
    return MinMaxLists{std::move(read->minimums), std::move(read->maximums)};
}

Status set_joint_position_limits(DeviceState& state, std::uint8_t slave_id, std::uint16_t joint_id,
                                 float min_deg, float max_deg, const rt::StopToken& token) {
    // The id is checked here, before the first request. The conversion to hundredths happens here
    // too: a minimum of -10 degrees travels as -1000.
    Result<LimitPairWrites> writes = joint_position_limit_writes(joint_id, min_deg, max_deg);
    if (!writes.ok()) return std::move(writes).error();
    // A failed write returns before the re-read, so the row keeps its previous pair until a later
    // read, even if the minimum was already sent.
    KX_TRY(write_pair(state, slave_id, *writes, token));
    // Reads all joints, not just the one written, so changes to other joints' limits also reach
    // the row.
    Status refreshed = refresh_joint_position_limits(state, slave_id, token);
    // A cancelled call ends as cancelled; any other failure of the re-read only leaves the row.
    if (!refreshed.ok() && refreshed.error().is_cancelled()) return refreshed;
    return {};
}

// Ends with the writes: there is no cached speed row to bring up to date, so no read follows.
Status set_joint_speed_limits(DeviceState& state, std::uint8_t slave_id, std::uint16_t joint_id,
                              float min_rpm, float max_rpm, const rt::StopToken& token) {
    Result<LimitPairWrites> writes = joint_speed_limit_writes(joint_id, min_rpm, max_rpm);
    if (!writes.ok()) return std::move(writes).error();
    return write_pair(state, slave_id, *writes, token);
}

Result<MinMaxLists> get_all_joint_speed_limits(DeviceState& state, std::uint8_t slave_id,
                                               const rt::StopToken& token) {
    auto mins = modbus::read_holding_registers(state.bus, slave_id, kJointMinSpeedBaseRegister,
                                               kLimitCount, token);
    if (!mins.ok()) return std::move(mins).error();
    auto maxs = modbus::read_holding_registers(state.bus, slave_id, kJointMaxSpeedBaseRegister,
                                               kLimitCount, token);
    if (!maxs.ok()) return std::move(maxs).error();
    // Decoding waits for both replies, so a failure of either read gives an error and never a
    // single list.
    JointSpeedLimitLists lists = decode_joint_speed_limits(*mins, *maxs);
    return MinMaxLists{std::move(lists.minimums), std::move(lists.maximums)};
}

}  // namespace kx::zelko
