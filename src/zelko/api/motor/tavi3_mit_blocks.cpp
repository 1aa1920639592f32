/*
 * Lays out MIT parameters as register words for one joint, a finger, the thumb or the whole hand,
 * and tells whether a command would apply any force. Each value passes through mit_word, which
 * picks the scaling by column, so the layouts differ only in where a word goes. Builders that take
 * per-joint lists check the lengths before they index them. The force tests work on the caller's
 * floats, not on the encoded words.
 */
#include "zelko/api/motor/tavi3_mit_blocks.hpp"

#include <fmt/format.h>

#include "zelko/api/motor/motor_scaling.hpp"
#include "zelko/api/motor/tavi3_block_addresses.hpp"

namespace kx::zelko {

namespace {

// Entry c must be the column whose enum value is c: the loops below use the index as the word's
// place in a set, while grouped_mit_array_register uses the enum value.
constexpr std::array<MitColumn, kMitSetWords> kColumns = {
    MitColumn::Kp, MitColumn::Kd, MitColumn::Position, MitColumn::Velocity, MitColumn::Torque};

std::span<const float> list_of(const MitLists& lists, MitColumn column) {
    switch (column) {
        case MitColumn::Kp:
            return lists.kp;
        case MitColumn::Kd:
            return lists.kd;
        case MitColumn::Position:
            return lists.positions;
        case MitColumn::Velocity:
            return lists.velocities;
        case MitColumn::Torque:
            break;
    }
    // Torque leaves the switch by break and ends here, so the function has a return on every path;
    // mit_word and mit_list_name are built the same way.
    return lists.torques;
}

MitColumn column_at(std::size_t index_in_sets) {
    // Index 7 gives 7 % 5 = 2, the position of the second set. This holds only when the list
    // starts at a set boundary.
    return kColumns[index_in_sets % kMitSetWords];
}

bool is_force_column(MitColumn column) {
    // Position and velocity are left out because in an impedance command they act only through kp
    // and kd.
    return column == MitColumn::Kp || column == MitColumn::Kd || column == MitColumn::Torque;
}

Status check_list_length(MitColumn column, std::span<const float> values) {
    if (values.size() != kJointCount) {
        return Error::runtime(fmt::format("{} must have 21 elements", mit_list_name(column)));
    }
    return {};
}

// Converts the five values of set `from_set` of a digit's list into `out` from word `at` on.
template <std::size_t N>
void put_set(std::array<std::uint16_t, N>& out, std::size_t at, std::span<const float> values,
             std::size_t from_set) {
    for (std::size_t c = 0; c < kMitSetWords; ++c) {
        // Neither index is checked, so callers must pass whole sets that fit. With at = 6 and
        // from_set = 1, c = 2 copies values[7] to out[8].
        out[at + c] = mit_word(kColumns[c], values[from_set * kMitSetWords + c]);
    }
}

}  // namespace

std::uint16_t mit_word(MitColumn column, float value) {
    switch (column) {
        case MitColumn::Kp:
        case MitColumn::Kd:
            // Gains have an unsigned word, so a negative kp or kd saturates to 0 and 400 still
            // fits as 40000, which a signed word could not hold.
            return centi_u16_word(value);
        case MitColumn::Position:
        case MitColumn::Velocity:
            return centi_i16_word(value);
        case MitColumn::Torque:
            break;
    }
    return i16_word(value);
}

MitSetWords mit_set_words(const MitParamSet& set) {
    return {mit_word(MitColumn::Kp, set.kp), mit_word(MitColumn::Kd, set.kd),
            mit_word(MitColumn::Position, set.position),
            mit_word(MitColumn::Velocity, set.velocity), mit_word(MitColumn::Torque, set.torque)};
}

JointMitBlock joint_mit_block(std::uint16_t joint_id, const MitParamSet& set) {
    const MitSetWords words = mit_set_words(set);
    return {joint_id, words[0], words[1], words[2], words[3], words[4]};
}

Result<std::uint16_t> hand_mit_slot_register(std::uint16_t joint_id) {
    KX_TRY(check_joint_id(joint_id));
    // Joint 20 gives the base plus 100. The check comes first because a larger id would point past
    // the 105-word block.
    return static_cast<std::uint16_t>(kHandMitBlockRegister + kMitSetWords * joint_id);
}

Result<FingerMitBlock> finger_mit_block(std::uint16_t finger_index,
                                        std::span<const float, kFingerMitValues> values) {
    KX_TRY(finger_joints(finger_index));
    FingerMitBlock block{};
    block[0] = finger_index;
    for (std::size_t set = 0; set < kFingerJointCount; ++set) {
        // The 1 skips the index word: set 0 fills words 1..5 and set 3 fills words 16..20.
        put_set(block, 1 + set * kMitSetWords, values, set);
    }
    return block;
}

ThumbMitBlock thumb_mit_block(std::span<const float, kThumbMitValues> values) {
    ThumbMitBlock block{};
    for (std::size_t slot = 0; slot < kThumbJointCount; ++slot) {
        // Whole sets move, while the order inside a set stays: slot 1 takes set 3, so values
        // 15..19 (joint 19) become words 5..9.
        put_set(block, slot * kMitSetWords, values, kThumbBlockOrder[slot]);
    }
    return block;
}

std::string_view mit_list_name(MitColumn column) {
    switch (column) {
        case MitColumn::Kp:
            return "kp";
        case MitColumn::Kd:
            return "kd";
        case MitColumn::Position:
            return "positions";
        case MitColumn::Velocity:
            return "velocities";
        case MitColumn::Torque:
            break;
    }
    return "torques";
}

Status check_mit_list_lengths(const MitLists& lists) {
    // KX_TRY leaves at the first bad list, so with both kd and torques too short the message names
    // kd.
    for (MitColumn column : kColumns) KX_TRY(check_list_length(column, list_of(lists, column)));
    return {};
}

Result<HandMitBlock> hand_mit_block(const MitLists& lists) {
    // The loops index every list up to joint 20 without a bounds check, so this has to pass first.
    KX_TRY(check_mit_list_lengths(lists));
    HandMitBlock block{};
    for (std::size_t joint = 0; joint < kJointCount; ++joint) {
        for (std::size_t c = 0; c < kMitSetWords; ++c) {
            // Joint 2's velocity (c = 3) goes to word 2 * 5 + 3 = 13.
            block[joint * kMitSetWords + c] =
                mit_word(kColumns[c], list_of(lists, kColumns[c])[joint]);
        }
    }
    return block;
}

Result<HandMitBlock> grouped_mit_block(const MitLists& lists) {
    KX_TRY(check_mit_list_lengths(lists));
    HandMitBlock block{};
    for (std::size_t c = 0; c < kMitSetWords; ++c) {
        const std::span<const float> values = list_of(lists, kColumns[c]);
        for (std::size_t joint = 0; joint < kJointCount; ++joint) {
            // The column is now the outer step: joint 2's velocity goes to word 3 * 21 + 2 = 65,
            // against 13 in the interleaved block.
            block[c * kJointCount + joint] = mit_word(kColumns[c], values[joint]);
        }
    }
    return block;
}

std::uint16_t grouped_mit_array_register(MitColumn column) {
    // Position has the enum value 2, so its array starts 42 registers after the kp array.
    return static_cast<std::uint16_t>(kGroupedMitKpRegister +
                                      static_cast<std::size_t>(column) * kJointCount);
}

Result<GroupedMitArray> grouped_mit_array(MitColumn column, std::span<const float> values) {
    KX_TRY(check_list_length(column, values));
    GroupedMitArray words{};
    for (std::size_t joint = 0; joint < kJointCount; ++joint) {
        words[joint] = mit_word(column, values[joint]);
    }
    return words;
}

bool all_count_as_zero(std::span<const float> values) {
    for (float v : values) {
        // A NaN fails this test, so a list holding one is treated as applying force.
        if (!counts_as_zero(v)) return false;
    }
    return true;
}

bool applies_no_force(const MitParamSet& set) {
    return counts_as_zero(set.kp) && counts_as_zero(set.kd) && counts_as_zero(set.torque);
}

bool mit_sets_apply_no_force(std::span<const float> values) {
    for (std::size_t i = 0; i < values.size(); ++i) {
        // A position of 90 with kp, kd and torque at 0 is skipped and the set still counts as
        // force-free. An empty list gives true.
        if (is_force_column(column_at(i)) && !counts_as_zero(values[i])) return false;
    }
    return true;
}

bool mit_lists_apply_no_force(const MitLists& lists) {
    // Lengths are not looked at, so empty lists give true as well; hand_mit_block_call checks them
    // beforehand.
    return all_count_as_zero(lists.kp) && all_count_as_zero(lists.kd) &&
           all_count_as_zero(lists.torques);
}

}  // namespace kx::zelko
