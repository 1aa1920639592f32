// Plain records of the device core, the ones Python sees among them: collision protection
// settings, the bulk motor status and joint position limits; and the sizes of the per-slave
// tables.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

#include "proto/zelko/collision_enums.hpp"
#include "utils/runtime/clock.hpp"

namespace kx::zelko {

using Instant = rt::Clock::time_point;

inline constexpr std::size_t kJointCount = 21;
// Per-slave tables cover slave ids 0..247; 248..255 have no entry.
inline constexpr std::size_t kSlaveTableSize = 248;

struct CollisionProtectionConfig {
    bool enable = false;
    CollisionDetectionSource source = CollisionDetectionSource::HardwareOnly;
    float max_position_error = 15.0f;  // degrees
    float max_current = 800.0f;        // mA
    std::uint32_t debounce_time_ms = 100;
    std::uint32_t max_cached_status_age_ms = 50;
    CollisionProtectionStrategy strategy = CollisionProtectionStrategy::SoftStop;
    std::uint32_t auto_clear_time_ms = 1000;
};

// The bulk status of the motors, indexed by joint. The lists are not length-checked: a record
// built from elsewhere may hold fewer than 21 entries.
struct Tavi3MotorStatusData {
    std::vector<std::uint16_t> statuses;
    std::vector<float> velocities;  // rpm
    std::vector<float> positions;   // degrees
    std::vector<float> currents;    // mA
    std::vector<std::uint16_t> errors;
};

// Joint position limits in degrees.
struct JointLimit {
    float min = 0.0f;
    float max = 0.0f;
    friend bool operator==(const JointLimit&, const JointLimit&) = default;
};
using JointLimitRow = std::array<JointLimit, kJointCount>;

// The row every slave starts with: the finger abduction joints ±15, the flexion joints 0..85, the
// thumb 0..50, 0..85, 0..85, 0..110, 0..115.
const JointLimitRow& default_joint_position_limits();

// A servo-drag stream's key: (slave id, joint id).
using SlaveJointKey = std::pair<std::uint8_t, std::uint16_t>;

}  // namespace kx::zelko
