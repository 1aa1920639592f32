// The smoothing of servo targets on a slave's filter state: the device-wide settings pick the
// filter (tavi3_servo_filter.hpp), the slave's state of that filter is made from one bulk status
// read the first time it is needed, and each commanded joint's target is replaced by the
// filter's output. Runs under the caller's hold of the context's lock.
#pragma once

#include <cstdint>
#include <span>

#include "utils/result.hpp"
#include "utils/runtime/stop_token.hpp"
#include "zelko/api/tavi3_digits.hpp"
#include "zelko/api/tavi3_servo_filter.hpp"
#include "zelko/device.hpp"

namespace kx::zelko {

// `targets[i]` belongs to joint `joints.first + i` and holds its target clamped to `limits`; it
// is replaced by what the command sends. A second-order call records its time for the slave
// before anything can fail. A failed seeding read fails the call with the read's error and
// leaves that filter without state for the slave, so the next call reads again.
Status smooth_servo_targets(DeviceState& state, std::uint8_t slave_id, JointRange joints,
                            std::span<float> targets, ServoCommandKind kind,
                            const JointLimitRow& limits, const rt::StopToken& token);

// Whether smoothing a command of `kind` for the slave begins with the seeding read: its filter
// has no state for the slave yet.
bool smoothing_reads_first(const DeviceState& state, std::uint8_t slave_id, ServoCommandKind kind);

}  // namespace kx::zelko
