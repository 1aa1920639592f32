/*
 * Keeps per-slave collision entries, auto-clear times and drag targets for use from several
 * threads, each table behind its own mutex, with single values copied in and out. The two tables
 * of fixed size check the slave id (and joint) before locking, as the check reads no shared data.
 * The drag targets are a map and need no range check. The row helpers take no lock themselves, so
 * their callers lock first.
 */
#include "zelko/shared_state.hpp"

namespace kx::zelko {

namespace {
bool in_table(std::uint8_t slave_id, std::size_t joint) {
    return slave_id < kSlaveTableSize && joint < kJointCount;
}
}  // namespace

const SnapshotRow& CollisionSnapshot::row_locked(std::uint8_t slave_id) const {
    static const SnapshotRow kUnwritten{};
    // Reading an unwritten row yields one shared constant row, so a reader under the shared lock
    // never changes rows_.
    return rows_[slave_id] ? *rows_[slave_id] : kUnwritten;
}

// Needs the exclusive lock, since it may fill in the row's pointer, and a slave_id already below
// kSlaveTableSize.
SnapshotRow& CollisionSnapshot::row_for_writing(std::uint8_t slave_id) {
    std::unique_ptr<SnapshotRow>& row = rows_[slave_id];
    if (!row) row = std::make_unique<SnapshotRow>();
    return *row;
}

SnapshotEntry CollisionSnapshot::get(std::uint8_t slave_id, std::size_t joint) const {
    if (!in_table(slave_id, joint)) return {};
    std::shared_lock lock(mutex_);
    return row_locked(slave_id)[joint];
}

SnapshotRow CollisionSnapshot::row(std::uint8_t slave_id) const {
    if (slave_id >= kSlaveTableSize) return {};
    std::shared_lock lock(mutex_);
    return row_locked(slave_id);
}

void CollisionSnapshot::set(std::uint8_t slave_id, std::size_t joint, SnapshotEntry entry) {
    if (!in_table(slave_id, joint)) return;
    std::unique_lock lock(mutex_);
    row_for_writing(slave_id)[joint] = entry;
}

void CollisionSnapshot::reset_slave(std::uint8_t slave_id) {
    if (slave_id >= kSlaveTableSize) return;
    std::unique_lock lock(mutex_);
    // A row never written already reads as the construction value, so none is made for it.
    if (rows_[slave_id]) *rows_[slave_id] = SnapshotRow{};
}

std::uint32_t AutoClearTimes::get(std::uint8_t slave_id) const {
    if (slave_id >= kSlaveTableSize) return kDefaultMs;
    std::shared_lock lock(mutex_);
    return values_[slave_id];
}

void AutoClearTimes::set(std::uint8_t slave_id, std::uint32_t ms) {
    if (slave_id >= kSlaveTableSize) return;
    std::unique_lock lock(mutex_);
    values_[slave_id] = ms;
}

std::optional<DragTarget> ServoDragTargets::get(SlaveJointKey key) const {
    std::lock_guard lock(mutex_);
    auto it = targets_.find(key);
    if (it == targets_.end()) return std::nullopt;
    return it->second;
}

void ServoDragTargets::set(SlaveJointKey key, DragTarget target) {
    std::lock_guard lock(mutex_);
    targets_[key] = target;
}

// Lookup and write share one lock, so an update arriving after erase cannot bring the entry back,
// as set would.
bool ServoDragTargets::update(SlaveJointKey key, DragTarget target) {
    std::lock_guard lock(mutex_);
    auto it = targets_.find(key);
    if (it == targets_.end()) return false;
    it->second = target;
    return true;
}

void ServoDragTargets::erase(SlaveJointKey key) {
    std::lock_guard lock(mutex_);
    targets_.erase(key);
}

void clear_snapshot_collision(CollisionSnapshot& snapshot, std::uint8_t slave_id,
                              std::size_t joint) {
    snapshot.set(slave_id, joint, SnapshotEntry{});
}

std::uint32_t snapshot_auto_clear_time_ms(const AutoClearTimes& times, std::uint8_t slave_id) {
    return times.get(slave_id);
}

}  // namespace kx::zelko
