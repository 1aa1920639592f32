// MIT command blocks: per-column encoding, the joint, hand, finger, thumb and grouped layouts,
// the list-length refusals and the no-force test.
#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "zelko/api/motor/tavi3_block_addresses.hpp"
#include "zelko/api/motor/tavi3_mit_blocks.hpp"

namespace {

using namespace kx::zelko;
using kx::Result;
using kx::Status;

constexpr float kNan = std::numeric_limits<float>::quiet_NaN();
constexpr float kInf = std::numeric_limits<float>::infinity();

std::uint16_t w(int signed_value) {
    return static_cast<std::uint16_t>(static_cast<std::int16_t>(signed_value));
}

struct ColumnCase {
    MitColumn column;
    float value;
    std::uint16_t word;
};

TEST(MitBlocksEncoding, EachColumnHasItsScaleSignAndSaturation) {
    // Kp and Kd are multiplied by 100 and held to 0..65535, so 700 saturates and negatives become
    // 0. Position and velocity use the same factor but a signed range: -1.005 gives -100.5, cut
    // toward zero to -100. Torque is signed and unscaled, so 100.9 gives 100. NaN gives 0 in the
    // columns tried with it.
    const ColumnCase cases[] = {
        {MitColumn::Kp, 0.999f, 99},
        {MitColumn::Kp, 0.53f, 52},
        {MitColumn::Kp, 1e-7f, 0},
        {MitColumn::Kp, -1.0f, 0},
        {MitColumn::Kp, 700.0f, 65535},
        {MitColumn::Kp, kNan, 0},
        {MitColumn::Kd, 0.53f, 52},
        {MitColumn::Kd, 700.0f, 65535},
        {MitColumn::Kd, -kInf, 0},
        {MitColumn::Position, -1.005f, w(-100)},
        {MitColumn::Position, 400.0f, w(32767)},
        {MitColumn::Position, -400.0f, w(-32768)},
        {MitColumn::Position, kNan, 0},
        {MitColumn::Velocity, -3.0f, w(-300)},
        {MitColumn::Velocity, 400.0f, w(32767)},
        {MitColumn::Torque, 100.9f, w(100)},
        {MitColumn::Torque, -1.9f, w(-1)},
        {MitColumn::Torque, 40000.0f, w(32767)},
        {MitColumn::Torque, -40000.0f, w(-32768)},
        {MitColumn::Torque, kNan, 0},
    };
    for (const ColumnCase& c : cases) {
        EXPECT_EQ(mit_word(c.column, c.value), c.word) << mit_list_name(c.column) << " " << c.value;
    }
}

TEST(MitBlocksJoint, JointIdGoesOutUnchangedBeforeTheFiveWords) {
    // The id is copied into word 0 without a range check, as the id 30 in the second block shows.
    // A caller that needs 0..20 enforced must do it before this call; the hand slot lookup below
    // does check.
    EXPECT_EQ(joint_mit_block(5, {1.5f, 0.2f, 10.0f, -3.0f, 100.0f}),
              (JointMitBlock{5, 150, 20, 1000, w(-300), 100}));
    EXPECT_EQ(joint_mit_block(30, {-1.0f, kNan, -1.005f, 0.0f, -40000.0f}),
              (JointMitBlock{30, 0, 0, w(-100), 0, w(-32768)}));
    EXPECT_EQ(kJointMitCommandRegister, 1050);
}

TEST(MitBlocksJoint, HandSlotOfAJointStartsFiveRegistersPerJointFrom1100) {
    // The slot is 1100 + 5 * joint, so joint 3 starts at 1115 and joint 20 at 1200. With five
    // words per joint, the hand block ends at 1204.
    EXPECT_EQ(*hand_mit_slot_register(0), 1100);
    EXPECT_EQ(*hand_mit_slot_register(3), 1115);
    EXPECT_EQ(*hand_mit_slot_register(20), 1200);
    for (std::uint16_t joint : {21, 65535}) {
        auto slot = hand_mit_slot_register(joint);
        ASSERT_FALSE(slot.ok()) << joint;
        EXPECT_EQ(slot.error().message, "joint_id must be 0..20");
    }
}

// Lists whose words tell where they came from: joint j gives kp 100 j, kd 10000 + 100 j,
// position -100 j, velocity 20000 + 100 j, torque 7000 + j.
struct TaggedLists {
    std::vector<float> kp, kd, positions, velocities, torques;
    // Whole numbers keep truncation out of the picture, and the largest word, 22000 for the
    // velocity of joint 20, stays below the signed limit of 32767. A change of scale or a swapped
    // column therefore shows up as a wrong word, not as a saturated one.
    TaggedLists() {
        for (int j = 0; j < 21; ++j) {
            kp.push_back(static_cast<float>(j));
            kd.push_back(100.0f + j);
            positions.push_back(-static_cast<float>(j));
            velocities.push_back(200.0f + j);
            torques.push_back(7000.0f + j);
        }
    }
    // The initialiser is positional, so this order must match the member order of MitLists: kp,
    // kd, positions, velocities, torques.
    MitLists lists() const { return {kp, kd, positions, velocities, torques}; }
    // Gives the expected words in column order directly, without calling the encoder, so both
    // layout tests compare against an independent value.
    static std::array<std::uint16_t, 5> words_of_joint(int j) {
        return {w(100 * j), w(10000 + 100 * j), w(-100 * j), w(20000 + 100 * j), w(7000 + j)};
    }
};

TEST(MitBlocksHand, InterleavedBlockHoldsEachJointsFiveWordsTogether) {
    const TaggedLists tagged;
    auto block = hand_mit_block(tagged.lists());
    ASSERT_TRUE(block.ok()) << block.error().message;
    for (int j : {0, 3, 20}) {
        const auto expected = TaggedLists::words_of_joint(j);
        // A joint's words are adjacent: column c of joint j is at 5 * j + c. The position of joint
        // 3 is word 17, holding w(-300).
        for (int c = 0; c < 5; ++c) EXPECT_EQ((*block)[5 * j + c], expected[c]) << j << "/" << c;
    }
    EXPECT_EQ(kHandMitBlockRegister, 1100);
}

TEST(MitBlocksGrouped, GroupedBlockHoldsOneArrayPerValueKind) {
    const TaggedLists tagged;
    auto block = grouped_mit_block(tagged.lists());
    ASSERT_TRUE(block.ok()) << block.error().message;
    for (int j : {0, 3, 20}) {
        const auto expected = TaggedLists::words_of_joint(j);
        // Here the column is the outer index: column c of joint j is at 21 * c + j. The position
        // of joint 3 is word 45, which is register 1345 when the block starts at 1300.
        for (int c = 0; c < 5; ++c) EXPECT_EQ((*block)[21 * c + j], expected[c]) << j << "/" << c;
    }
    EXPECT_EQ(kGroupedMitKpRegister, 1300);
}

TEST(MitBlocksGrouped, EachArrayHasItsRegisterEncodingAndLengthMessage) {
    struct Case {
        MitColumn column;
        std::uint16_t first_register;
        float value;
        std::uint16_t word;
        const char* message;
    };
    // The first registers are 21 apart, one array of joints each, so the five arrays fill 1300 to
    // 1404 without gaps. They agree with the word offsets of the grouped block; moving one start
    // means changing both layouts.
    const Case cases[] = {
        {MitColumn::Kp, 1300, 0.53f, 52, "kp must have 21 elements"},
        {MitColumn::Kd, 1321, -0.5f, 0, "kd must have 21 elements"},
        {MitColumn::Position, 1342, -1.005f, w(-100), "positions must have 21 elements"},
        {MitColumn::Velocity, 1363, 400.0f, w(32767), "velocities must have 21 elements"},
        {MitColumn::Torque, 1384, -40000.0f, w(-32768), "torques must have 21 elements"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(grouped_mit_array_register(c.column), c.first_register);
        std::vector<float> values(21, 0.0f);
        // The tested value goes in the last place, so reading it back at index 20 also shows that
        // the array keeps joint order and reaches its final element. Index 0 must stay 0.
        values[20] = c.value;
        auto words = grouped_mit_array(c.column, values);
        ASSERT_TRUE(words.ok()) << c.message;
        EXPECT_EQ((*words)[20], c.word) << c.message;
        EXPECT_EQ((*words)[0], 0) << c.message;
        // A list must have exactly 21 values. One with 22 is refused, not cut, and an empty one is
        // not taken as a request to send nothing.
        for (std::size_t n : {0, 20, 22}) {
            auto refused = grouped_mit_array(c.column, std::vector<float>(n, 0.0f));
            ASSERT_FALSE(refused.ok()) << n;
            EXPECT_EQ(refused.error().message, c.message) << n;
        }
    }
}

TEST(MitBlocksLists, FirstWrongListInOrderNamesTheRefusal) {
    struct Case {
        std::size_t kp, kd, positions, velocities, torques;
        const char* message;
    };
    // The lists are checked in the order kp, kd, positions, velocities, torques, and the first
    // mismatch decides the message. In the first case kp and torques are both wrong and kp is
    // named; in the second, kd is named before positions.
    const Case cases[] = {
        {20, 21, 21, 21, 22, "kp must have 21 elements"},
        {21, 20, 20, 21, 21, "kd must have 21 elements"},
        {21, 21, 0, 21, 21, "positions must have 21 elements"},
        {21, 21, 21, 22, 21, "velocities must have 21 elements"},
        {21, 21, 21, 21, 22, "torques must have 21 elements"},
    };
    for (const Case& c : cases) {
        // Only the lengths matter here, so the vectors are left filled with zeros.
        const std::vector<float> kp(c.kp), kd(c.kd), pos(c.positions), vel(c.velocities),
            torque(c.torques);
        const MitLists lists{kp, kd, pos, vel, torque};
        const Status checked = check_mit_list_lengths(lists);
        ASSERT_FALSE(checked.ok());
        EXPECT_EQ(checked.error().message, c.message);
        // Both block builders must give the same message as the separate check, so a caller sees
        // one wording whichever layout it uses.
        auto hand = hand_mit_block(lists);
        ASSERT_FALSE(hand.ok());
        EXPECT_EQ(hand.error().message, c.message);
        auto grouped = grouped_mit_block(lists);
        ASSERT_FALSE(grouped.ok());
        EXPECT_EQ(grouped.error().message, c.message);
    }
}

// Value i of a digit's list is i, so word n of a set shows which value it came from: columns
// kp, kd, position and velocity give 100 i, the torque gives i.
template <std::size_t N>
std::array<float, N> numbered_values() {
    std::array<float, N> values{};
    for (std::size_t i = 0; i < N; ++i) values[i] = static_cast<float>(i);
    return values;
}

std::array<std::uint16_t, 5> set_words_of_numbered(int set) {
    // Each set takes five consecutive values, so set 3 starts at value 15 and yields 1500, 1600,
    // 1700, 1800 and then 19, as the torque is not scaled.
    const int v = 5 * set;
    return {w(100 * v), w(100 * (v + 1)), w(100 * (v + 2)), w(100 * (v + 3)), w(v + 4)};
}

TEST(MitBlocksFinger, IndexWordThenTheFourSetsInTheCallersOrder) {
    const auto values = numbered_values<20>();
    auto block = finger_mit_block(4, values);
    ASSERT_TRUE(block.ok()) << block.error().message;
    EXPECT_EQ((*block)[0], 4);
    for (int set = 0; set < 4; ++set) {
        const auto expected = set_words_of_numbered(set);
        // The leading 1 skips the finger index word. Column 3 of set 2 is therefore block word 14
        // and comes from value 13, giving 1300.
        for (int c = 0; c < 5; ++c) EXPECT_EQ((*block)[1 + 5 * set + c], expected[c]);
    }
    EXPECT_EQ(kFingerMitCommandRegister, 1520);
    // Finger indexes start at 1, so 0 is refused like 5. A caller that counts fingers from zero
    // must add one first.
    for (std::uint16_t finger : {0, 5, 65535}) {
        auto refused = finger_mit_block(finger, values);
        ASSERT_FALSE(refused.ok()) << finger;
        EXPECT_EQ(refused.error().message, "finger_index must be 1..4");
    }
}

TEST(MitBlocksThumb, SetsArePlacedForJoints20_19_16_17_18) {
    const ThumbMitBlock block = thumb_mit_block(numbered_values<25>());
    // The caller passes the sets for joints 16, 17, 18, 19, 20, but the block wants 20, 19, 16,
    // 17, 18. Slot 0 therefore takes caller set 4 and slot 1 takes set 3. Sending the sets in
    // caller order would give each joint another joint's command. Unlike the finger block, there
    // is no index word in front.
    const int caller_set_of_slot[] = {4, 3, 0, 1, 2};
    for (int slot = 0; slot < 5; ++slot) {
        const auto expected = set_words_of_numbered(caller_set_of_slot[slot]);
        for (int c = 0; c < 5; ++c) {
            EXPECT_EQ(block[5 * slot + c], expected[c]) << "slot " << slot << " column " << c;
        }
    }
    // The first word of the block is the kp of the caller's value 20.
    EXPECT_EQ(block[0], 2000);
    EXPECT_EQ(kThumbMitCommandRegister, 1550);
}

TEST(MitBlocksNoForce, OnlyGainsAndTorquesCountAndNanIsForce) {
    struct Case {
        MitParamSet set;
        bool no_force;
    };
    // A gain or torque counts as zero when its magnitude is at most about 1.19e-7, so 1e-7 passes
    // and 2e-7 does not. NaN in kp counts as force, the cautious answer, while NaN in position or
    // velocity is ignored because those two are not looked at.
    const Case cases[] = {
        {{0.0f, 0.0f, 45.0f, -10.0f, 0.0f}, true},
        {{1e-7f, -1.1920929e-7f, 0.0f, 0.0f, -0.0f}, true},
        {{2e-7f, 0.0f, 0.0f, 0.0f, 0.0f}, false},
        {{0.0f, 0.5f, 0.0f, 0.0f, 0.0f}, false},
        {{0.0f, 0.0f, 0.0f, 0.0f, 1.0f}, false},
        {{kNan, 0.0f, 0.0f, 0.0f, 0.0f}, false},
        {{0.0f, 0.0f, kNan, kNan, 0.0f}, true},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(applies_no_force(c.set), c.no_force)
            << c.set.kp << " " << c.set.kd << " " << c.set.torque;
    }
}

TEST(MitBlocksNoForce, DigitListsLookAtKpKdAndTorqueOfEverySet) {
    std::array<float, 20> finger{};
    EXPECT_TRUE(mit_sets_apply_no_force(finger));
    for (std::size_t i : {2, 3, 7, 8, 17, 18}) finger[i] = 30.0f;  // positions and velocities
    EXPECT_TRUE(mit_sets_apply_no_force(finger));
    // Within a set, offsets 0, 1 and 4 are kp, kd and torque. These indexes cover the whole of
    // sets 0 and 1 plus the torque of the last set, so a loop that stops early or uses a wrong
    // stride is caught.
    for (std::size_t force_index : {0, 1, 4, 5, 6, 9, 19}) {
        // A fresh copy for each index leaves a single nonzero gain or torque, so one hit cannot
        // hide a miss at another place.
        std::array<float, 20> with_force = finger;
        with_force[force_index] = 0.001f;
        EXPECT_FALSE(mit_sets_apply_no_force(with_force)) << force_index;
    }
    std::array<float, 25> thumb{};
    thumb[24] = kNan;  // torque of joint 20
    EXPECT_FALSE(mit_sets_apply_no_force(thumb));
}

TEST(MitBlocksNoForce, HandListsIgnorePositionsAndVelocities) {
    std::vector<float> zeros(21, 0.0f), moving(21, 50.0f);
    // The third and fourth lists are positions and velocities; a hand told to move with zero gains
    // and zero torque still counts as applying no force.
    EXPECT_TRUE(mit_lists_apply_no_force({zeros, zeros, moving, moving, zeros}));
    std::vector<float> kd = zeros;
    kd[9] = 0.5f;
    EXPECT_FALSE(mit_lists_apply_no_force({zeros, kd, zeros, zeros, zeros}));
    // An empty list has no value that breaks the rule, so it counts as zero. Callers that must
    // tell "no values" from "all zero" need their own check.
    EXPECT_TRUE(all_count_as_zero({}));
    EXPECT_FALSE(all_count_as_zero(std::vector<float>{0.0f, 0.001f}));
}

}  // namespace
