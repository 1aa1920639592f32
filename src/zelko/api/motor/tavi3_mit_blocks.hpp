// Register blocks of MIT impedance commands: per joint a stiffness gain kp, a damping gain kd, a
// target position (degrees), a target velocity (rpm) and a feed-forward torque (mA).
//
// kp and kd travel as value x 100 in an unsigned word, position and velocity as value x 100 in a
// signed word, the torque unscaled in a signed word (the encoders of motor_scaling). Nothing is
// clamped to the joint limits here. The builders only lay words out; the command writer
// (command_writer.hpp) sends them, with the collision guard over the joints a command drives.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

#include "utils/result.hpp"
#include "zelko/api/motor/tavi3_digits.hpp"

namespace kx::zelko {

// The five values of one joint's command, in the order they go on the wire.
struct MitParamSet {
    float kp = 0.0f;
    float kd = 0.0f;
    float position = 0.0f;
    float velocity = 0.0f;
    float torque = 0.0f;
};

// One of the five values; also the position of a value inside a set of five.
enum class MitColumn : std::uint8_t { Kp = 0, Kd = 1, Position = 2, Velocity = 3, Torque = 4 };

inline constexpr std::size_t kMitSetWords = 5;
inline constexpr std::size_t kFingerMitValues = kFingerJointCount * kMitSetWords;  // 20
inline constexpr std::size_t kThumbMitValues = kThumbJointCount * kMitSetWords;    // 25
inline constexpr std::size_t kHandMitWords = kJointCount * kMitSetWords;           // 105

using MitSetWords = std::array<std::uint16_t, kMitSetWords>;
using JointMitBlock = std::array<std::uint16_t, 1 + kMitSetWords>;
using HandMitBlock = std::array<std::uint16_t, kHandMitWords>;
using FingerMitBlock = std::array<std::uint16_t, 1 + kFingerMitValues>;
using ThumbMitBlock = std::array<std::uint16_t, kThumbMitValues>;
using GroupedMitArray = std::array<std::uint16_t, kJointCount>;

// The word of one value by its column: the one place that knows which column is scaled how.
std::uint16_t mit_word(MitColumn column, float value);

// kp, kd, position, velocity, torque words of one set.
MitSetWords mit_set_words(const MitParamSet& set);

// The single-joint command at kJointMitCommandRegister: the joint id as given (no range check;
// the hand decides what an id above 20 means), then the set's five words.
JointMitBlock joint_mit_block(std::uint16_t joint_id, const MitParamSet& set);

// Where one joint's five words start inside the interleaved hand block; the joint id itself is
// not written there. Fails with "joint_id must be 0..20".
Result<std::uint16_t> hand_mit_slot_register(std::uint16_t joint_id);

// The finger command at kFingerMitCommandRegister: the finger index, then four sets of five
// values for the finger's joints in ascending order, in the caller's order. Fails with
// "finger_index must be 1..4".
Result<FingerMitBlock> finger_mit_block(std::uint16_t finger_index,
                                        std::span<const float, kFingerMitValues> values);

// The thumb command at kThumbMitCommandRegister: the caller's five sets (joints 16..20) placed in
// kThumbBlockOrder, so the block starts with the set of joint 20.
ThumbMitBlock thumb_mit_block(std::span<const float, kThumbMitValues> values);

// Five per-joint lists, as a host passes them: any length until checked.
struct MitLists {
    std::span<const float> kp;
    std::span<const float> kd;
    std::span<const float> positions;
    std::span<const float> velocities;
    std::span<const float> torques;
};

// The name of a column's list in the length messages: "kp", "kd", "positions", "velocities",
// "torques".
std::string_view mit_list_name(MitColumn column);

// "{list} must have 21 elements" for the first list, in column order, that does not hold 21.
Status check_mit_list_lengths(const MitLists& lists);

// The interleaved hand block at kHandMitBlockRegister: joint j's five words at 5 j .. 5 j + 4.
// Fails as check_mit_list_lengths.
Result<HandMitBlock> hand_mit_block(const MitLists& lists);

// The grouped block at kGroupedMitKpRegister: five arrays of 21 words, column after column (all
// kp, then all kd, ...). Fails as check_mit_list_lengths.
Result<HandMitBlock> grouped_mit_block(const MitLists& lists);

// First register of one array of the grouped block.
std::uint16_t grouped_mit_array_register(MitColumn column);

// One array of the grouped block, word k for joint k. Fails with "{list} must have 21 elements".
Result<GroupedMitArray> grouped_mit_array(MitColumn column, std::span<const float> values);

// True when every value counts as zero (an empty list too): such a list applies no force.
bool all_count_as_zero(std::span<const float> values);

// True when the set's kp, kd and torque all count as zero: the command holds no stiffness, no
// damping and no current, whatever its position and velocity.
bool applies_no_force(const MitParamSet& set);

// applies_no_force over consecutive sets of five values (a finger's or the thumb's list).
bool mit_sets_apply_no_force(std::span<const float> values);

// applies_no_force over every joint of five per-joint lists: all kp, kd and torques zero.
bool mit_lists_apply_no_force(const MitLists& lists);

}  // namespace kx::zelko
