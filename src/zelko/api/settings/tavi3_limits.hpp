// A hand's joint position and speed ranges: writing one joint's range, reading every joint's. The
// kit keeps its own copy of the position ranges (the slave's joint limits row, against which
// position targets are clamped), so writing a position range reads all of them back into that
// row; speed ranges have no copy.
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
