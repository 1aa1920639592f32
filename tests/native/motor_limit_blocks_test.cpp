// Joint limit and current-setting writes, and the decoding of their reads.
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <vector>

#include "zelko/api/motor/motor_scaling.hpp"
#include "zelko/api/settings/tavi3_limit_blocks.hpp"

namespace {

using namespace kx::zelko;
using kx::Result;
using kx::Status;
using Words = std::vector<std::uint16_t>;

constexpr float kNan = std::numeric_limits<float>::quiet_NaN();

// Going through int16_t turns a negative expectation into its two's complement word, so w(-1500)
// is 64036, the pattern a signed register carries.
std::uint16_t w(int signed_value) {
    return static_cast<std::uint16_t>(static_cast<std::int16_t>(signed_value));
}

TEST(LimitBlocks, PositionAndSpeedRangesGoToTheirJointsRegistersMinimumFirst) {
    struct Case {
        Result<LimitPairWrites> built;
        LimitPairWrites expected;
    };
    // Positions use registers 240 and 270 plus the joint id, speeds 300 and 321 plus the joint id.
    // Values are multiplied by 100, truncated and saturated, so 327.68 becomes 32767 and NaN
    // becomes 0. The second case has its minimum above its maximum and is still built: the pair's
    // order is not checked here.
    const Case cases[] = {
        {joint_position_limit_writes(0, -15.0f, 15.0f), {{{240, w(-1500)}, {270, 1500}}}},
        {joint_position_limit_writes(20, 327.68f, -400.0f), {{{260, w(32767)}, {290, w(-32768)}}}},
        {joint_position_limit_writes(1, kNan, 85.0f), {{{241, 0}, {271, 8500}}}},
        {joint_speed_limit_writes(0, -1.0f, 0.53f), {{{300, w(-100)}, {321, 52}}}},
        {joint_speed_limit_writes(20, 10.0f, 20.0f), {{{320, 1000}, {341, 2000}}}},
    };
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        ASSERT_TRUE(cases[i].built.ok()) << "case " << i;
        EXPECT_EQ(*cases[i].built, cases[i].expected) << "case " << i;
    }
}

// Both builders return an error instead of a pair, so an id of 21 cannot spill from one register
// range into the next, such as 240 + 30 landing on the first maximum at 270.
TEST(LimitBlocks, JointIdsPastTwentyReachNoRegister) {
    const Result<LimitPairWrites> pairs[] = {joint_position_limit_writes(21, 0.0f, 1.0f),
                                             joint_speed_limit_writes(65535, 0.0f, 1.0f)};
    for (const auto& refused : pairs) {
        ASSERT_FALSE(refused.ok());
        EXPECT_EQ(refused.error().message, "joint_id must be 0..20");
    }
    auto current = joint_protect_current_write(21, 100.0f);
    ASSERT_FALSE(current.ok());
    EXPECT_EQ(current.error().message, "joint_id must be 0..20");
}

TEST(LimitBlocks, CurrentSettingsAreUnscaledSaturatedSignedWords) {
    struct Case {
        RegisterWrite built;
        RegisterWrite expected;
    };
    // Currents are not multiplied by 100: 500.7 is cut to 500 and -0.9 to 0. Negative values are
    // kept as signed words, so -1 goes out as 0xFFFF. Joint currents sit at 201 plus the joint id,
    // directly after the global one at 200.
    const Case cases[] = {
        {global_protect_current_write(500.7f), {200, 500}},
        {global_protect_current_write(-0.9f), {200, 0}},
        {global_protect_current_write(40000.0f), {200, w(32767)}},
        {global_protect_current_write(-40000.0f), {200, 0x8000}},
        {global_protect_current_write(kNan), {200, 0}},
        {*joint_protect_current_write(0, 800.0f), {201, 800}},
        {*joint_protect_current_write(20, -1.0f), {221, 0xFFFF}},
        {max_continuous_current_write(-1.0f), {116, 0xFFFF}},
        {calibration_current_write(300.2f), {114, 300}},
    };
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        EXPECT_EQ(cases[i].built, cases[i].expected) << "case " << i;
    }
}

TEST(LimitBlocks, ProtectionCurrentsReadBackUnsignedWhileTheContinuousCurrentIsSigned) {
    // A negative protection current does not survive a round trip: -1 is written as 0xFFFF and
    // read back as 65535. The second word, 9, is ignored by the global decoder.
    const std::uint16_t minus_one = global_protect_current_write(-1.0f).word;
    auto global = decode_global_protect_current(Words{minus_one, 9}, 1);
    ASSERT_TRUE(global.ok());
    EXPECT_EQ(*global, 65535.0f);
    EXPECT_EQ(decode_joint_protect_currents(Words{0xFFFF, 800}),
              (std::vector<float>{65535.0f, 800.0f}));
    EXPECT_EQ(decode_max_continuous_current(max_continuous_current_write(-1.0f).word), -1.0f);
    EXPECT_EQ(decode_max_continuous_current(0x8000), -32768.0f);
}

TEST(LimitBlocks, GlobalProtectionCurrentRefusesAnEmptyReply) {
    // The slave id, 7 here, is needed for the error text. The per-joint decoder treats the same
    // empty reply as an empty list, not as an error.
    auto empty = decode_global_protect_current({}, 7);
    ASSERT_FALSE(empty.ok());
    EXPECT_EQ(empty.error().message,
              "No values returned when reading register at address 200 from slave 7");
    EXPECT_TRUE(decode_joint_protect_currents({}).empty());
}

TEST(LimitBlocks, SpeedLimitsDecodeOneValuePerWordOfEachReply) {
    // The two replies have different lengths on purpose: each list takes its size from its own
    // reply, and neither is padded or cut to match the other.
    const JointSpeedLimitLists limits =
        decode_joint_speed_limits(Words{w(-100), 0x7FFF, 0x8000}, Words{1000});
    EXPECT_EQ(limits.minimums, (std::vector<float>{-1.0f, 327.67f, -327.68f}));
    EXPECT_EQ(limits.maximums, (std::vector<float>{10.0f}));
}

}  // namespace
