// How the 21 joints group into digits: four fingers of four joints and the thumb of five, and
// the order in which the thumb's values go into its command blocks.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

#include "utils/result.hpp"
#include "zelko/structs.hpp"

namespace kx::zelko {

inline constexpr std::uint16_t kMaxJointId = static_cast<std::uint16_t>(kJointCount - 1);
inline constexpr std::size_t kFingerJointCount = 4;
inline constexpr std::size_t kThumbJointCount = 5;

// Joints first, first + 1, ..., end - 1.
struct JointRange {
    std::uint16_t first = 0;
    std::uint16_t end = 0;
    friend bool operator==(const JointRange&, const JointRange&) = default;
};

inline constexpr JointRange kAllJoints{0, static_cast<std::uint16_t>(kJointCount)};
inline constexpr JointRange kThumbJoints{16, 21};

// A caller's thumb values are in joint order 16..20; the thumb blocks take them as the caller's
// values 4, 3, 0, 1, 2 (joints 20, 19, 16, 17, 18).
inline constexpr std::array<std::size_t, kThumbJointCount> kThumbBlockOrder = {4, 3, 0, 1, 2};

// "joint_id must be 0..20" for an id past the last joint.
Status check_joint_id(std::uint16_t joint_id);

// The joints of finger 1 (index, 12..15), 2 (middle, 8..11), 3 (ring, 4..7) or 4 (pinky, 0..3);
// any other index fails with "finger_index must be 1..4".
Result<JointRange> finger_joints(std::uint16_t finger_index);

}  // namespace kx::zelko
