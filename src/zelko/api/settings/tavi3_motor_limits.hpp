// The joint position limits a hand reports, and the per-slave cache of them that the joint
// commands and trajectory checks clamp to.
#pragma once

#include <cstdint>
#include <vector>

#include "utils/result.hpp"
#include "utils/runtime/stop_token.hpp"
#include "zelko/device.hpp"

namespace kx::zelko {

inline constexpr std::uint16_t kJointMinPositionBase = 240;
inline constexpr std::uint16_t kJointMaxPositionBase = 270;

// Limits as read, in degrees. Each list holds what the transport delivered (up to 21 entries; a
// host callable may deliver fewer), and a hand may report a minimum above its maximum.
struct JointLimitLists {
    std::vector<float> minimums;
    std::vector<float> maximums;
};

// Reads 21 holding registers at 240 (minimums), then 21 at 270 (maximums), one attempt each
// (degrees x 100, signed). The first failure ends the read with its own error and no cache
// change; the second read is not made when the first failed. Then each joint that both lists
// hold (at most 21) whose cached pair differs is overwritten with the pair as read, unordered
// or not, and one Info record "Updated joint position limits cache for slave {}" tells that the
// row changed. Slave ids above 247 have no row: the values are read and nothing is stored.
Result<JointLimitLists> read_joint_position_limits(DeviceState& state, std::uint8_t slave_id,
                                                   const rt::StopToken& token);

// read_joint_position_limits without its values: keeps the cache in step with the hand.
Status refresh_joint_position_limits(DeviceState& state, std::uint8_t slave_id,
                                     const rt::StopToken& token);

}  // namespace kx::zelko
