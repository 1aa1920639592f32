// A hand's joint position and speed ranges: the position limits it reports, writing one joint's
// range, reading every joint's. The kit keeps its own copy of the position ranges (the slave's
// joint limits row, against which the joint commands and the trajectory checks clamp position
// targets), so every read of the position ranges, and every write of one, brings that row up to
// date; speed ranges have no copy.
//
// Each operation runs while its caller holds the context's lock, for all its requests.
#pragma once

#include <cstdint>
#include <utility>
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

// (minimums, maximums), one value per word each read returned, in joint order.
using MinMaxLists = std::pair<std::vector<float>, std::vector<float>>;

// The position ranges as read_joint_position_limits reads them (which also brings the slave's
// row up to date), in degrees.
Result<MinMaxLists> get_all_joint_position_limits(DeviceState& state, std::uint8_t slave_id,
                                                  const rt::StopToken& token);

// Writes the minimum (240 + joint), then the maximum (270 + joint), one attempt each; a failed
// write ends the call with its error and nothing after it is sent. Then the row is refreshed from
// the hand: a failure of that re-read leaves the row as it was and does not fail the call, since
// the range was written. The pair is not compared. A joint id above 20 fails with "joint_id must
// be 0..20" before anything is sent.
Status set_joint_position_limits(DeviceState& state, std::uint8_t slave_id, std::uint16_t joint_id,
                                 float min_deg, float max_deg, const rt::StopToken& token);

// As set_joint_position_limits at 300 + joint and 321 + joint, in rpm, with no re-read.
Status set_joint_speed_limits(DeviceState& state, std::uint8_t slave_id, std::uint16_t joint_id,
                              float min_rpm, float max_rpm, const rt::StopToken& token);

// 21 words at 300, then 21 at 321, one attempt each (the second only after the first succeeded),
// in rpm.
Result<MinMaxLists> get_all_joint_speed_limits(DeviceState& state, std::uint8_t slave_id,
                                               const rt::StopToken& token);

}  // namespace kx::zelko
