// The three small tables a DeviceContext shares with its Python handle, each behind its own lock
// so that the synchronous collision queries and the drag-target updates never wait for the bus:
// the collision snapshot, the auto-clear times and the servo-drag targets.
//
// Lock order: the device mutex first, then one of these locks, held only for a few field
// accesses. Never wait for anything (and never log) while holding one.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <vector>

#include "zelko/structs.hpp"

namespace kx::zelko {

struct SnapshotEntry {
    std::optional<Instant> activated_at;
    bool collision_active = false;
};
using SnapshotRow = std::array<SnapshotEntry, kJointCount>;

// Copy of each slave's collision_active / collision_activated_at for the synchronous queries. A
// slave's row is made the first time it is written (until then it reads as the construction
// value): a context costs the rows of the hands it drives, not 248.
class CollisionSnapshot {
public:
    CollisionSnapshot() = default;

    // A joint's entry; the construction value for a slave id above 247 or a joint above 20.
    SnapshotEntry get(std::uint8_t slave_id, std::size_t joint) const;
    SnapshotRow row(std::uint8_t slave_id) const;
    // Dropped for a slave id above 247 or a joint above 20.
    void set(std::uint8_t slave_id, std::size_t joint, SnapshotEntry entry);
    void reset_slave(std::uint8_t slave_id);

    // Runs `f(row)` on the slave's row (slave id 0..247) under the read lock.
    template <class F>
    auto read_row(std::uint8_t slave_id, F&& f) const {
        std::shared_lock lock(mutex_);
        return f(row_locked(slave_id));
    }
    // Runs `f(row)` on the slave's row (slave id 0..247) under the write lock, for a
    // check-and-clear that must not race.
    template <class F>
    auto write_row(std::uint8_t slave_id, F&& f) {
        std::unique_lock lock(mutex_);
        return f(row_for_writing(slave_id));
    }

private:
    const SnapshotRow& row_locked(std::uint8_t slave_id) const;
    SnapshotRow& row_for_writing(std::uint8_t slave_id);

    mutable std::shared_mutex mutex_;
    std::array<std::unique_ptr<SnapshotRow>, kSlaveTableSize> rows_{};
};

// Each slave's auto_clear_time_ms, kept equal to its collision configuration by the setter.
class AutoClearTimes {
public:
    static constexpr std::uint32_t kDefaultMs = 1000;

    AutoClearTimes() : values_(kSlaveTableSize, kDefaultMs) {}

    // kDefaultMs for a slave id above 247.
    std::uint32_t get(std::uint8_t slave_id) const;
    // Dropped for a slave id above 247.
    void set(std::uint8_t slave_id, std::uint32_t ms);

private:
    mutable std::shared_mutex mutex_;
    std::vector<std::uint32_t> values_;
};

// The newest drag target of one stream, written without the device lock.
struct DragTarget {
    float target_pos = 0.0f;
    Instant updated_at{};
};

// The newest target of every active drag stream; an entry exists exactly while its stream does.
class ServoDragTargets {
public:
    // Runs `f(map)` under the lock.
    template <class F>
    auto with(F&& f) {
        std::lock_guard lock(mutex_);
        return f(targets_);
    }
    std::optional<DragTarget> get(SlaveJointKey key) const;
    void set(SlaveJointKey key, DragTarget target);
    // Overwrites an existing entry only; false when there is none.
    bool update(SlaveJointKey key, DragTarget target);
    void erase(SlaveJointKey key);

private:
    mutable std::mutex mutex_;
    std::map<SlaveJointKey, DragTarget> targets_;
};

// The three tables of one context. A default value makes fresh tables; a copy shares them.
struct SharedTables {
    std::shared_ptr<CollisionSnapshot> collision_snapshot = std::make_shared<CollisionSnapshot>();
    std::shared_ptr<AutoClearTimes> auto_clear_times = std::make_shared<AutoClearTimes>();
    std::shared_ptr<ServoDragTargets> servo_drag_targets = std::make_shared<ServoDragTargets>();
};

// Sets the joint's snapshot entry to {no activation instant, not active} under the write lock.
void clear_snapshot_collision(CollisionSnapshot& snapshot, std::uint8_t slave_id,
                              std::size_t joint);

// 1000 for a slave id above 247 (the table is not touched), else the slave's value.
std::uint32_t snapshot_auto_clear_time_ms(const AutoClearTimes& times, std::uint8_t slave_id);

}  // namespace kx::zelko
