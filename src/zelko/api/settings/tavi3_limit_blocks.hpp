// Register words of the joint limits and the current settings, and the decoding of their reads.
//
// Position limits travel as degrees x 100 and speed limits as rpm x 100, signed. Currents travel
// unscaled in a signed word, but the hand reports the protection currents back as unsigned words
// and the maximum continuous current as a signed one: -1 written to the global protection
// current reads back as 65535, -1 written to the maximum continuous current as -1.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <vector>

#include "utils/result.hpp"

namespace kx::zelko {

// One single-register write.
struct RegisterWrite {
    std::uint16_t address = 0;
    std::uint16_t word = 0;
    friend bool operator==(const RegisterWrite&, const RegisterWrite&) = default;
};

// The minimum first, then the maximum: when the first write fails the second is not made.
using LimitPairWrites = std::array<RegisterWrite, 2>;

// The position range of one joint: minimum at 240 + joint, maximum at 270 + joint. The pair is
// not compared; the hand keeps what it is given. Fails with "joint_id must be 0..20", so that no
// id reaches a register outside the limit blocks.
Result<LimitPairWrites> joint_position_limit_writes(std::uint16_t joint_id, float min_deg,
                                                    float max_deg);

// The speed range of one joint: minimum at 300 + joint, maximum at 321 + joint. Fails with
// "joint_id must be 0..20".
Result<LimitPairWrites> joint_speed_limit_writes(std::uint16_t joint_id, float min_rpm,
                                                 float max_rpm);

// Speed ranges as read: one value per word of each reply, in joint order.
struct JointSpeedLimitLists {
    std::vector<float> minimums;  // rpm
    std::vector<float> maximums;  // rpm
};
JointSpeedLimitLists decode_joint_speed_limits(std::span<const std::uint16_t> min_reply,
                                               std::span<const std::uint16_t> max_reply);

// Current settings, mA.
RegisterWrite global_protect_current_write(float current_ma);
RegisterWrite max_continuous_current_write(float current_ma);
RegisterWrite calibration_current_write(float current_ma);
// At 201 + joint; fails with "joint_id must be 0..20".
Result<RegisterWrite> joint_protect_current_write(std::uint16_t joint_id, float current_ma);

// The global protection current: the reply's first word, unsigned. An empty reply fails with
// "No values returned when reading register at address 200 from slave {}".
Result<float> decode_global_protect_current(std::span<const std::uint16_t> reply,
                                            std::uint8_t slave_id);
// The joints' protection currents: one unsigned value per word received.
std::vector<float> decode_joint_protect_currents(std::span<const std::uint16_t> reply);
// The maximum continuous current: the word read as signed.
float decode_max_continuous_current(std::uint16_t word);

}  // namespace kx::zelko
