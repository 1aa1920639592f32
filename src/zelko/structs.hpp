// Plain records of the device core: per-slave settings, collision protection settings, the motor
// status record and its cache entry, and the servo-drag stream records.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

#include "utils/runtime/clock.hpp"
#include "zelko/structs/collision_enums.hpp"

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

// TouchVendor codes.
inline constexpr std::uint8_t kTouchVendorUnknown = 0;
inline constexpr std::uint8_t kTouchVendorPressure = 1;
inline constexpr std::uint8_t kTouchVendorMatrix = 2;
// touch_data_mode: 0 TactileArray, 1 ForceSummary, 2 not read from the hand yet.
inline constexpr std::uint8_t kTouchDataModeUnknown = 2;
// ZelkoHardwareType Tavi3Vexar, what a hand is taken for until it says otherwise.
inline constexpr std::uint8_t kDefaultHardwareType = 20;

struct SlaveSettings {
    std::optional<std::vector<std::uint16_t>> matrix_point_counts;  // 11 modules once read
    std::optional<std::uint16_t> matrix_enabled_mask;
    std::uint8_t touch_vendor = kTouchVendorUnknown;
    std::uint8_t touch_data_mode = kTouchDataModeUnknown;
    std::uint8_t hw_type = kDefaultHardwareType;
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

struct MotorStatusCacheEntry {
    Tavi3MotorStatusData status;
    Instant read_at;
    std::uint64_t sequence = 0;  // never 0 once stored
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

// One active servo-drag stream, keyed by (slave id, joint id).
struct ServoDragStream {
    std::uint8_t slave_id = 0;
    std::uint16_t joint_id = 0;
    float target_pos = 0.0f;     // degrees, newest target merged into the stream
    float last_sent_pos = 0.0f;  // degrees, target of the previous command
    float kp = 0.0f;
    float kd = 0.0f;
    float vel_cap_rpm = 0.0f;  // absolute value; commands carry velocity 0
    std::uint64_t interval_ms = 0;
    std::uint64_t idle_timeout_ms = 0;
    Instant target_updated_at{};
    bool hold_sent = false;
};

// The newest drag target of one stream, written without the device lock.
struct DragTarget {
    float target_pos = 0.0f;
    Instant updated_at{};
};

using SlaveJointKey = std::pair<std::uint8_t, std::uint16_t>;

}  // namespace kx::zelko
