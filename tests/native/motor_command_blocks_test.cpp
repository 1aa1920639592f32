// Plain command blocks of one joint, all joints, a finger and the thumb, and the digit numbering
// they share.
#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <limits>
#include <vector>

#include "zelko/api/motor/tavi3_block_addresses.hpp"
#include "zelko/api/motor/tavi3_command_blocks.hpp"
#include "zelko/api/motor/tavi3_digits.hpp"

namespace {

using namespace kx::zelko;
using kx::Result;
using kx::Status;
using Words = std::vector<std::uint16_t>;

// Stands in for a caller's bad number; the blocks below expect it to come out as the word 0, with
// no refusal.
constexpr float kNan = std::numeric_limits<float>::quiet_NaN();

// Lets an expected word be written as the signed value it carries: w(-150) gives 65386, the two's
// complement pattern that goes into an unsigned register.
std::uint16_t w(int signed_value) {
    return static_cast<std::uint16_t>(static_cast<std::int16_t>(signed_value));
}

TEST(CommandBlocksSingleJoint, PositionCurrentAndModeBlocks) {
    struct Case {
        SingleJointBlock built;
        SingleJointBlock expected;
    };
    // Products past the signed 16-bit range stop at its end: 400.0 would be 40000 and becomes
    // 32767. Fractions are cut toward zero, so -1.9 gives -1, which is 0xFFFF. 40.1f is stored a
    // little below 40.1, so its product stays under 4010 and is cut to 4009.
    const Case cases[] = {
        {single_joint_position_block(1, 85.0f), {1, 0, 8500}},
        {single_joint_position_block(1, 40.1f), {1, 0, 4009}},  // product cut, not rounded
        {single_joint_position_block(21, 400.0f), {21, 0, w(32767)}},
        {single_joint_position_block(3, kNan), {3, 0, 0}},
        {single_joint_current_block(7, 50000.0f), {7, 2, w(32767)}},
        {single_joint_current_block(7, -1.9f), {7, 2, 0xFFFF}},
        {single_joint_mode_block(4, 2, 150.7f), {4, 2, 150}},
        {single_joint_mode_block(4, 1, 1.5f), {4, 1, 150}},
        {single_joint_mode_block(4, 4, 1.5f), {4, 4, 150}},
        {single_joint_mode_block(4, 3, -1.5f), {4, 3, w(-150)}},
        {single_joint_mode_block(4, 65535, 1.5f), {4, 65535, 150}},
    };
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        EXPECT_EQ(cases[i].built, cases[i].expected) << "case " << i;
    }
    EXPECT_EQ(kSingleJointCommandRegister, 1000);
}

TEST(CommandBlocksMultiJoint, ModeWordThenExactlyTwentyOneParameters) {
    // The last parameter differs from the rest, so that word 21 proves that the final joint is
    // carried and shows which scale the mode used.
    std::vector<float> params(21, 1.5f);
    params[20] = 150.7f;
    auto current = multi_joint_mode_block(2, params);
    ASSERT_TRUE(current.ok()) << current.error().message;
    ASSERT_EQ(current->size(), 22u);
    EXPECT_EQ((*current)[0], 2);
    EXPECT_EQ((*current)[1], 1);
    EXPECT_EQ((*current)[21], 150);
    auto speed = multi_joint_mode_block(1, params);
    ASSERT_TRUE(speed.ok());
    EXPECT_EQ((*speed)[1], 150);
    // 15070 depends on the product being rounded to float before the cut: 150.7f lies just under
    // 150.7, and its exact product, about 15069.9997, would be cut to 15069.
    EXPECT_EQ((*speed)[21], 15070);
    // Unlike the all-motor blocks below, this one neither cuts nor accepts another length: empty,
    // one short and one over are all refused.
    for (std::size_t n : {0, 20, 22}) {
        auto refused = multi_joint_mode_block(0, std::vector<float>(n, 0.0f));
        ASSERT_FALSE(refused.ok()) << n;
        EXPECT_EQ(refused.error().message, "params must have 21 elements");
    }
    EXPECT_EQ(kMultiJointCommandRegister, 1010);
}

TEST(CommandBlocksAllMotors, ListIsCutToTwentyOneAndShortListsMakeShortBlocks) {
    // 0.53f is stored just under 0.53, so its product stays below 53 and is cut to 52. An empty
    // list still gives the leading mode word.
    const std::vector<float> five = {1.0f, -2.0f, 0.53f, kNan, 400.0f};
    EXPECT_EQ(all_motor_positions_block(five), (Words{0, 100, w(-200), 52, 0, w(32767)}));
    EXPECT_EQ(all_motor_positions_block({}), Words{0});

    std::vector<float> twenty_five(25, 1.0f);
    // Index 20 is the last value that fits. Its 200 at the end of the block shows that the first
    // 21 values are kept and the four after them dropped.
    twenty_five[20] = 2.0f;
    const Words cut = all_motor_positions_block(twenty_five);
    ASSERT_EQ(cut.size(), 22u);
    EXPECT_EQ(cut.back(), 200);

    // Currents go out unscaled under mode 2: 50000 stops at 32767, and -1.9 is cut to -1.
    std::vector<float> currents(21, -1.9f);
    currents[0] = 50000.0f;
    const Words block = all_motor_currents_block(currents);
    ASSERT_EQ(block.size(), 22u);
    EXPECT_EQ(block[0], 2);
    EXPECT_EQ(block[1], w(32767));
    EXPECT_EQ(block[21], 0xFFFF);
}

// The finger index comes first, then the mode, then four parameters in the caller's order.
// Position values are scaled by 100; currents are only cut, so -50.5 gives -50.
TEST(CommandBlocksFinger, IndexModeAndTheFourParametersInOrder) {
    const std::array<float, 4> degrees = {10.0f, 20.0f, 30.0f, 40.0f};
    auto position = finger_command_block(1, 0, degrees);
    ASSERT_TRUE(position.ok()) << position.error().message;
    EXPECT_EQ(*position, (DigitCommandBlock{1, 0, 1000, 2000, 3000, 4000}));

    const std::array<float, 4> currents = {100.0f, -50.5f, 0.0f, 40000.0f};
    auto current = finger_command_block(4, 2, currents);
    ASSERT_TRUE(current.ok()) << current.error().message;
    EXPECT_EQ(*current, (DigitCommandBlock{4, 2, 100, w(-50), 0, w(32767)}));

    for (std::uint16_t finger : {0, 5, 65535}) {
        auto refused = finger_command_block(finger, 0, degrees);
        ASSERT_FALSE(refused.ok()) << finger;
        EXPECT_EQ(refused.error().message, "finger_index must be 1..4");
    }
    EXPECT_EQ(kFingerCommandRegister, 1500);
}

// The block has no digit index, only the mode before the parameters. The caller's values 1 to 5
// belong to joints 16 to 20, and the words hold the fifth, fourth, first, second and third of
// them.
TEST(CommandBlocksThumb, ParametersArePlacedForJoints20_19_16_17_18) {
    EXPECT_EQ(thumb_command_block(0, std::array<float, 5>{1.0f, 2.0f, 3.0f, 4.0f, 5.0f}),
              (DigitCommandBlock{0, 500, 400, 100, 200, 300}));
    // The caller's first value lands in the fourth word (register 1513).
    const DigitCommandBlock nan_first =
        thumb_command_block(1, std::array<float, 5>{kNan, 2.0f, 3.0f, 4.0f, 5.0f});
    EXPECT_EQ(nan_first[3], 0);
    EXPECT_EQ(thumb_command_block(2, std::array<float, 5>{1.0f, 2.0f, 3.0f, 4.0f, 5.0f}),
              (DigitCommandBlock{2, 5, 4, 1, 2, 3}));
    EXPECT_EQ(kThumbCommandRegister, 1510);
}

// Ranges are half open: finger 1 is {12, 16}, joints 12 to 15. Finger f starts at joint 4 * (4 -
// f), so finger 4 starts at 0, and the thumb takes 16 to 20.
TEST(Digits, FingersCountDownFromTheThumb) {
    struct Case {
        std::uint16_t finger;
        JointRange joints;
    };
    const Case cases[] = {{1, {12, 16}}, {2, {8, 12}}, {3, {4, 8}}, {4, {0, 4}}};
    for (const Case& c : cases) {
        auto joints = finger_joints(c.finger);
        ASSERT_TRUE(joints.ok()) << c.finger;
        EXPECT_EQ(*joints, c.joints) << c.finger;
    }
    EXPECT_EQ(kThumbJoints, (JointRange{16, 21}));
    EXPECT_EQ(kAllJoints, (JointRange{0, 21}));
}

TEST(Digits, JointIdsPastTwentyAreRefused) {
    EXPECT_TRUE(check_joint_id(0).ok());
    EXPECT_TRUE(check_joint_id(20).ok());
    for (std::uint16_t joint : {21, 65535}) {
        const Status refused = check_joint_id(joint);
        ASSERT_FALSE(refused.ok()) << joint;
        EXPECT_EQ(refused.error().message, "joint_id must be 0..20");
    }
}

}  // namespace
