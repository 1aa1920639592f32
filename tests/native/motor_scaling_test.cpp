// Register encodings of motor values, the joint-limit clamp and the zero test.
#include "zelko/api/motor/motor_scaling.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <vector>

namespace {

using namespace kx::zelko;

constexpr float kNan = std::numeric_limits<float>::quiet_NaN();
constexpr float kInf = std::numeric_limits<float>::infinity();

// The word of a signed value, as the register layer carries it.
std::uint16_t w(int signed_value) {
    return static_cast<std::uint16_t>(static_cast<std::int16_t>(signed_value));
}

struct EncodeCase {
    float value;
    std::uint16_t word;
};

TEST(MotorScalingEncode, CentiSignedIsSinglePrecisionProductTruncatedAndSaturated) {
    // The product is rounded to single precision before it is truncated, and both steps show.
    // 0.29f * 100 rounds up to exactly 29, where a double product would stay just below and give
    // 28. 0.53f * 100 stays below 53 and gives 52. Switching to double or to rounding would change
    // register words.
    const EncodeCase cases[] = {
        {0.29f, w(29)},        {12.34f, w(1234)},    {0.53f, w(52)},      {1.05f, w(104)},
        {2.35f, w(234)},       {-0.53f, w(-52)},     {327.67f, w(32767)}, {327.68f, w(32767)},
        {-327.68f, w(-32768)}, {-400.0f, w(-32768)}, {kNan, 0},           {kInf, w(32767)},
        {-kInf, w(-32768)},    {-0.0f, 0},           {0.009f, 0},         {-0.009f, 0},
    };
    std::vector<float> values;
    std::vector<std::uint16_t> expected;
    for (const EncodeCase& c : cases) {
        values.push_back(c.value);
        expected.push_back(c.word);
        EXPECT_EQ(centi_i16_word(c.value), c.word) << c.value;
    }
    // The list form must give the same words, in the same order, as the single-value form checked
    // in the loop.
    EXPECT_EQ(to_centi_i16_registers(values), expected);
}

TEST(MotorScalingEncode, UnscaledSignedTruncatesAndSaturates) {
    // Truncation goes toward zero for both signs, so 1234.9 and -1234.9 give 1234 and -1234.
    // Values past either end of the signed range stop at 32767 or -32768 instead of wrapping, and
    // NaN becomes 0.
    const EncodeCase cases[] = {
        {1234.9f, w(1234)},
        {-1234.9f, w(-1234)},
        {40000.0f, w(32767)},
        {-40000.0f, w(-32768)},
        {32767.9f, w(32767)},
        {-32768.9f, w(-32768)},
        {kNan, 0},
        {kInf, w(32767)},
    };
    std::vector<float> values;
    std::vector<std::uint16_t> expected;
    for (const EncodeCase& c : cases) {
        values.push_back(c.value);
        expected.push_back(c.word);
    }
    EXPECT_EQ(to_i16_registers(values), expected);
}

TEST(MotorScalingEncode, CentiUnsignedAppendsAfterWhatTheBlockHolds) {
    // The range is 0..65535 after multiplying by 100. 655.35f is slightly less than its decimal
    // text, so it gives 65534, while 655.36 gives 65536 and saturates to 65535. Negative values
    // become 0 and do not wrap to large words.
    const EncodeCase cases[] = {
        {-1.0f, 0},    {655.34f, 65534}, {655.35f, 65534}, {655.36f, 65535}, {kNan, 0},
        {kInf, 65535}, {-kInf, 0},       {0.29f, 29},      {1000.0f, 65535}, {-0.001f, 0},
    };
    // The two words already present stand for a header. They must still be in front afterwards,
    // because the encoder appends to the block and neither clears nor overwrites it.
    std::vector<std::uint16_t> block = {7, 4};
    std::vector<float> values;
    std::vector<std::uint16_t> expected = {7, 4};
    for (const EncodeCase& c : cases) {
        values.push_back(c.value);
        expected.push_back(c.word);
    }
    to_centi_u16_registers(block, values);
    EXPECT_EQ(block, expected);
}

TEST(MotorScalingEncode, ModeScalingLeavesOnlyTheCurrentModeUnscaled) {
    struct ModeCase {
        std::uint16_t mode;
        float value;
        std::uint16_t word;
    };
    // Mode 2 sends 150.7 as 150; the other modes tried multiply by 100, so 1.5 also becomes 150.
    // An unknown mode such as 0xFFFF is scaled and not refused, so this function does not validate
    // the mode.
    const ModeCase cases[] = {
        {2, 150.7f, w(150)},   {2, -150.7f, w(-150)}, {2, 40000.0f, w(32767)},
        {0, 1.5f, w(150)},     {1, 1.5f, w(150)},     {3, 1.5f, w(150)},
        {4, 1.5f, w(150)},     {5, -1.5f, w(-150)},   {0xFFFF, 0.53f, w(52)},
        {0, 400.0f, w(32767)}, {2, kNan, 0},          {0, kNan, 0},
    };
    for (const ModeCase& c : cases) {
        std::vector<std::uint16_t> block = {3, c.mode};
        to_mode_scaled_registers(block, std::vector<float>{c.value}, c.mode);
        EXPECT_EQ(block, (std::vector<std::uint16_t>{3, c.mode, c.word}))
            << "mode " << c.mode << " value " << c.value;
    }
}

TEST(MotorScalingDecode, WordsReadAsSignedAndCentiDividesByHundred) {
    // 0xFFFF and 0x8000 are read as -1 and -32768 before any scaling, so the centi form gives
    // -0.01 and -327.68. Dividing the unsigned word would give 655.35 for the first.
    const std::vector<std::uint16_t> words = {0xFFFF, 0x8000, 32767, 12345, 0, 1};
    EXPECT_EQ(i16_registers_to_f32(words),
              (std::vector<float>{-1.0f, -32768.0f, 32767.0f, 12345.0f, 0.0f, 1.0f}));
    // A true division: 12345 / 100 and 1 / 100 are the floats nearest to 123.45 and 0.01.
    EXPECT_EQ(centi_i16_registers_to_f32(words),
              (std::vector<float>{-0.01f, -327.68f, 327.67f, 123.45f, 0.0f, 0.01f}));
}

// The bound is the single-precision machine epsilon, about 1.1920929e-7, applied to the magnitude,
// so both signs behave alike. It is absolute, not relative to another value.
TEST(MotorScalingZeroTest, EpsilonIsTheInclusiveBoundAndNanIsNeverZero) {
    EXPECT_TRUE(counts_as_zero(0.0f));
    EXPECT_TRUE(counts_as_zero(-0.0f));
    EXPECT_TRUE(counts_as_zero(1.1920929e-7f));
    EXPECT_TRUE(counts_as_zero(-1.1920929e-7f));
    EXPECT_FALSE(counts_as_zero(1.2e-7f));
    EXPECT_FALSE(counts_as_zero(-1.2e-7f));
    EXPECT_FALSE(counts_as_zero(kNan));
    EXPECT_FALSE(counts_as_zero(kInf));
}

class ClampToJointLimits : public ::testing::Test {
protected:
    // GoogleTest builds a new fixture object for each test, so every test starts from the default
    // limits whatever an earlier one did.
    JointLimitRow row = default_joint_position_limits();
};

TEST_F(ClampToJointLimits, ValuesAreClampedToTheirJointsPairAndNanStaysNan) {
    // Joint 0 is [-15, 15], joint 1 [0, 85], joint 19 [0, 110], joint 20 [0, 115].
    std::vector<float> values(21, 10.0f);
    values[0] = -20.0f;
    values[1] = 90.0f;
    values[2] = -3.0f;
    values[3] = kNan;
    values[19] = 111.0f;
    values[20] = 111.0f;
    // Value i is paired with limit i of the row. Joint 19 is cut from 111 to 110, while joint 20
    // keeps 111 because its maximum is 115. The 5 is the slave id.
    auto clamped = clamp_to_joint_limits(&row, 5, values);
    ASSERT_TRUE(clamped.ok()) << clamped.error().message;
    EXPECT_EQ((*clamped)[0], -15.0f);
    EXPECT_EQ((*clamped)[1], 85.0f);
    EXPECT_EQ((*clamped)[2], 0.0f);
    // isnan is needed here, since NaN compares unequal even to itself. A NaN passing the clamp
    // becomes word 0 only in the encoders.
    EXPECT_TRUE(std::isnan((*clamped)[3]));
    EXPECT_EQ((*clamped)[4], 10.0f);
    EXPECT_EQ((*clamped)[19], 110.0f);
    EXPECT_EQ((*clamped)[20], 111.0f);
}

TEST_F(ClampToJointLimits, ValuesBeyondTheTwentyFirstAreCopiedUnchanged) {
    // The limit row covers 21 joints. Values 21 and 22 have no pair, so they keep 1000 and the
    // output stays as long as the input; the length is not checked.
    std::vector<float> values(23, 1000.0f);
    auto clamped = clamp_to_joint_limits(&row, 5, values);
    ASSERT_TRUE(clamped.ok());
    ASSERT_EQ(clamped->size(), 23u);
    EXPECT_EQ((*clamped)[20], 115.0f);
    EXPECT_EQ((*clamped)[21], 1000.0f);
    EXPECT_EQ((*clamped)[22], 1000.0f);
}

TEST_F(ClampToJointLimits, SlaveWithoutARowIsRefusedUnlessThereIsNothingToClamp) {
    // A null row means the slave has no limits. With no values nothing is looked up, so the result
    // is an empty list; a single value is enough to turn the call into an error.
    auto empty = clamp_to_joint_limits(nullptr, 250, {});
    ASSERT_TRUE(empty.ok());
    EXPECT_TRUE(empty->empty());

    auto refused = clamp_to_joint_limits(nullptr, 250, std::vector<float>{1.0f});
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error().message,
              "slave_id 250 has no joint position limits: joint commands need a slave id in "
              "0..247");
}

TEST_F(ClampToJointLimits, UnorderedOrNanPairIsRefusedOnlyWhenUsed) {
    struct BadPair {
        JointLimit pair;
        const char* message;
    };
    // A pair is valid only if min <= max, which is false whenever either side is NaN. The message
    // prints both numbers, keeps the sign of negative zero and writes NaN in that spelling.
    const BadPair cases[] = {
        {{10.0f, 5.0f}, "min > max, or either was NaN. min = 10, max = 5"},
        {{kNan, 5.0f}, "min > max, or either was NaN. min = NaN, max = 5"},
        {{0.5f, kNan}, "min > max, or either was NaN. min = 0.5, max = NaN"},
        {{-0.0f, -0.01f}, "min > max, or either was NaN. min = -0, max = -0.01"},
    };
    for (const BadPair& c : cases) {
        JointLimitRow bad = row;
        bad[2] = c.pair;
        // Joints 0 and 1 do not reach the bad pair.
        EXPECT_TRUE(clamp_to_joint_limits(&bad, 1, std::vector<float>{0.0f, 1.0f}).ok());
        // The third value is the first to need pair 2, and its failure refuses the whole call; no
        // partly clamped list is returned.
        auto refused = clamp_to_joint_limits(&bad, 1, std::vector<float>{0.0f, 1.0f, 7.0f});
        ASSERT_FALSE(refused.ok());
        EXPECT_EQ(refused.error().message, c.message);
    }
}

TEST_F(ClampToJointLimits, AnEqualPairPinsTheJoint) {
    // Equal bounds satisfy min <= max, so the pair is accepted and any ordinary value ends at that
    // bound: -4 becomes 3.
    auto pinned = clamp_to_joint_limit(-4.0f, JointLimit{3.0f, 3.0f});
    ASSERT_TRUE(pinned.ok());
    EXPECT_EQ(*pinned, 3.0f);
}

}  // namespace
