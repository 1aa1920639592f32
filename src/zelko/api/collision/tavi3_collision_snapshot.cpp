/*
 * Answers collision queries for one joint or for a whole hand from the shared snapshot, releasing
 * expired activations on the way. Both queries look for an expired entry through read_row first,
 * then either clear it through write_row or read the flags as they stand. Expiry is judged against
 * the single `now` passed in, so all joints of one call are measured at the same instant.
 */
#include "zelko/api/collision/tavi3_collision_snapshot.hpp"

#include <vector>

#include "zelko/api/collision/tavi3_collision_rules.hpp"

namespace kx::zelko {

namespace {

bool expired(const SnapshotEntry& entry, std::uint32_t auto_clear_time_ms, Instant now) {
    return entry.collision_active &&
           activation_expired(entry.activated_at, auto_clear_time_ms, now);
}

// Clears the entry when it has expired; its activity afterwards.
bool clear_if_expired(SnapshotEntry& entry, std::uint32_t auto_clear_time_ms, Instant now) {
    // Replacing the whole entry drops the activation instant together with the flag.
    if (expired(entry, auto_clear_time_ms, now)) entry = SnapshotEntry{};
    return entry.collision_active;
}

}  // namespace

bool snapshot_collision_active(CollisionSnapshot& snapshot, const AutoClearTimes& auto_clear,
                               std::uint8_t slave_id, std::uint16_t joint_id, Instant now) {
    // Fetched before the row is read, so this lock and the row's lock are never nested.
    const std::uint32_t clear_ms = snapshot_auto_clear_time_ms(auto_clear, slave_id);
    if (slave_id >= kSlaveTableSize || joint_id >= kJointCount) return false;
    const bool has_expired = snapshot.read_row(
        slave_id, [&](const SnapshotRow& row) { return expired(row[joint_id], clear_ms, now); });
    if (has_expired) {
        // With a 500 ms auto-clear time and `now` at 500, an activation from 0 has expired; if
        // another thread has renewed it at 490 by now, it stays and the answer is true.
        return snapshot.write_row(slave_id, [&](SnapshotRow& row) {
            return clear_if_expired(row[joint_id], clear_ms, now);
        });
    }
    // The flag is read itself, since has_expired is false both for an idle joint and for one still
    // held.
    return snapshot.read_row(
        slave_id, [&](const SnapshotRow& row) { return row[joint_id].collision_active; });
}

std::array<bool, kJointCount> snapshot_all_collision_active(CollisionSnapshot& snapshot,
                                                            const AutoClearTimes& auto_clear,
                                                            std::uint8_t slave_id, Instant now) {
    const std::uint32_t clear_ms = snapshot_auto_clear_time_ms(auto_clear, slave_id);
    std::array<bool, kJointCount> answers{};
    if (slave_id >= kSlaveTableSize) return answers;
    const bool any_expired = snapshot.read_row(slave_id, [&](const SnapshotRow& row) {
        for (const SnapshotEntry& entry : row) {
            if (expired(entry, clear_ms, now)) return true;
        }
        return false;
    });
    if (any_expired) {
        snapshot.write_row(slave_id, [&](SnapshotRow& row) {
            // Every joint is judged and answered under the one write lock, so the answers describe
            // a single state of the row.
            for (std::size_t j = 0; j < kJointCount; ++j) {
                answers[j] = clear_if_expired(row[j], clear_ms, now);
            }
        });
        return answers;
    }
    snapshot.read_row(slave_id, [&](const SnapshotRow& row) {
        for (std::size_t j = 0; j < kJointCount; ++j) {
            answers[j] = row[j].collision_active;
        }
    });
    return answers;
}

}  // namespace kx::zelko
