// Decoding of the motor status window, the per-motor blocks and the system block, and the
// refusal of replies too short for a decode.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "zelko/api/motor/tavi3_block_addresses.hpp"
#include "zelko/api/motor/tavi3_reply_checks.hpp"
#include "zelko/api/motor/tavi3_status_decode.hpp"

namespace {

using namespace kx::zelko;
using kx::Result;
using kx::Status;
using Words = std::vector<std::uint16_t>;

constexpr std::uint16_t kGapMark = 0x5A5A;  // 231.3 as a velocity: easy to spot if leaked

std::uint16_t w(int signed_value) {
    return static_cast<std::uint16_t>(static_cast<std::int16_t>(signed_value));
}

// A window whose every block word tells its joint, with marked gaps: velocity of joint j is
// j hundredths of rpm, position -j hundredths of a degree, current 1000 + j mA, code 0x100 + j.
Words numbered_window() {
    // The window is 111 words: four blocks of 21 starting at 0, 30, 60 and 90, with nine gap words
    // after each of the first three. The last status word is at 90 + 20 = 110.
    Words window(111, kGapMark);
    for (int j = 0; j < 21; ++j) {
        window[j] = w(j);
        window[30 + j] = w(-j);
        window[60 + j] = w(1000 + j);
        window[90 + j] = static_cast<std::uint16_t>(0x100 + j);
    }
    return window;
}

TEST(MotorStatusWindow, EachBlockFillsItsListAndTheGapsAreSkipped) {
    auto data = decode_motor_status_window(numbered_window());
    ASSERT_TRUE(data.ok()) << data.error().message;
    ASSERT_EQ(data->velocities.size(), 21u);
    ASSERT_EQ(data->positions.size(), 21u);
    ASSERT_EQ(data->currents.size(), 21u);
    ASSERT_EQ(data->statuses.size(), 21u);
    // Positions and velocities are divided by 100, currents and status codes are not. The marked
    // gaps would appear here if a block were read with a wrong start, or in the sizes above if it
    // were read too far.
    for (int j = 0; j < 21; ++j) {
        EXPECT_EQ(data->velocities[j], static_cast<float>(j) / 100.0f) << j;
        EXPECT_EQ(data->positions[j], static_cast<float>(-j) / 100.0f) << j;
        EXPECT_EQ(data->currents[j], static_cast<float>(1000 + j)) << j;
        EXPECT_EQ(data->statuses[j], 0x100 + j) << j;
    }
    // The status block feeds two lists: errors holds the same codes as statuses and has no
    // registers of its own in the window.
    EXPECT_EQ(data->errors, data->statuses);
    EXPECT_EQ(kMotorSpeedBaseRegister, 2030);
}

TEST(MotorStatusWindow, WordValuesAtTheEdgesOfTheirRange) {
    Words window = numbered_window();
    // Velocity, position and current words are signed, so 0x8000 gives -327.68 and 0xFFFF in the
    // position block gives -0.01. Status codes are unsigned: the same 0xFFFF at word 110 stays
    // 65535.
    window[0] = 0x7FFF;
    window[1] = 0x8000;
    window[30] = 0xFFFF;
    window[60] = w(-1000);
    window[110] = 0xFFFF;
    auto data = decode_motor_status_window(window);
    ASSERT_TRUE(data.ok());
    EXPECT_EQ(data->velocities[0], 327.67f);
    EXPECT_EQ(data->velocities[1], -327.68f);
    EXPECT_EQ(data->positions[0], -0.01f);
    EXPECT_EQ(data->currents[0], -1000.0f);
    EXPECT_EQ(data->statuses[20], 65535);
    EXPECT_EQ(data->errors[20], 65535);
}

TEST(MotorStatusWindow, WordsPastTheWindowAreIgnored) {
    Words longer = numbered_window();
    // Only a minimum length is required. A 112th word changes none of the five lists, so a reply
    // may be longer than the window.
    longer.push_back(0x1234);
    auto exact = decode_motor_status_window(numbered_window());
    auto extra = decode_motor_status_window(longer);
    ASSERT_TRUE(exact.ok());
    ASSERT_TRUE(extra.ok());
    EXPECT_EQ(extra->velocities, exact->velocities);
    EXPECT_EQ(extra->positions, exact->positions);
    EXPECT_EQ(extra->currents, exact->currents);
    EXPECT_EQ(extra->statuses, exact->statuses);
    EXPECT_EQ(extra->errors, exact->errors);
}

TEST(MotorStatusWindow, ShortRepliesAreRefusedWithTheCounts) {
    // A length of 90 holds the full velocity, position and current blocks but no status code, and
    // 110 lacks only the last one. Both are refused outright, so callers never get lists of which
    // some are incomplete.
    for (std::size_t n : {0, 1, 90, 110}) {
        Words reply = numbered_window();
        reply.resize(n);
        auto refused = decode_motor_status_window(reply);
        ASSERT_FALSE(refused.ok()) << n;
        EXPECT_EQ(refused.error().message,
                  "CommError: Bulk read returned insufficient data, expected 111, got " +
                      std::to_string(n));
    }
}

TEST(MotorBlocks, TemperatureRegisterOfAJoint) {
    // The register is 2150 plus the joint id. The result must be checked before use when the id
    // comes from outside, as 21 gives an error and no register.
    EXPECT_EQ(*motor_temperature_register(0), 2150);
    EXPECT_EQ(*motor_temperature_register(20), 2170);
    auto refused = motor_temperature_register(21);
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error().message, "joint_id must be 0..20");
}

TEST(MotorBlocks, OnlineMaskTakesTheFirstWordAsTheLowHalf) {
    struct Case {
        Words reply;
        std::uint32_t mask;
    };
    // The low half comes first: words 0x1234 and 0xABCD join as 0xABCD1234. Swapping them would
    // exchange bits 0..15 with bits 16..31 and so report the wrong motors. A third word is
    // ignored.
    const Case cases[] = {
        {{0x1234, 0xABCD}, 0xABCD1234u},
        {{0xFFFF, 0xFFFF}, 0xFFFFFFFFu},
        {{0x0001, 0x0000, 0xFFFF}, 0x00000001u},
    };
    for (const Case& c : cases) {
        auto mask = decode_motor_online_mask(c.reply);
        ASSERT_TRUE(mask.ok());
        EXPECT_EQ(*mask, c.mask);
    }
    // One word would give half a mask, in which missing motors look the same as offline ones, so
    // it is refused like an empty reply.
    for (std::size_t n : {0, 1}) {
        auto refused = decode_motor_online_mask(Words(n, 0xFFFF));
        ASSERT_FALSE(refused.ok()) << n;
        EXPECT_EQ(refused.error().message,
                  "CommError: Motor online status read returned insufficient data, expected 2, "
                  "got " +
                      std::to_string(n));
    }
}

TEST(MotorBlocks, FirmwareVersionIsHighByteDotLowByte) {
    // Each word becomes one text, with both bytes in decimal and no zero padding: 0x0A05 is 10 and
    // 5, giving "10.5", and 0x0102 gives "1.2", not "1.02". A zero word still yields "0.0", so
    // list positions keep matching the reply.
    EXPECT_EQ(motor_fw_version_texts(Words{0x0A05, 0x0000, 0x0102, 0xFF00, 0xFFFF}),
              (std::vector<std::string>{"10.5", "0.0", "1.2", "255.0", "255.255"}));
    EXPECT_TRUE(motor_fw_version_texts({}).empty());
}

TEST(SystemStatus, FirstWordSplitsIntoStateAndErrorCodeTheRestIsUnscaled) {
    struct Case {
        Words reply;
        Tavi3SystemStatus expected;
    };
    // The high byte of word 0 is the state and the low byte the error code, so 0x0102 gives state
    // 1 and error 2. The other four words are unsigned and unscaled: 0xFFFF reads as 65535, not
    // -1. A sixth word is ignored.
    const Case cases[] = {
        {{0x0102, 1500, 24, 36, 41}, {1, 2, 1500, 24, 36, 41}},
        {{0x0003, 0, 0, 0, 0}, {0, 3, 0, 0, 0, 0}},
        {{0x0000, 0xFFFF, 0xFFFF, 0xFFFF, 0xFFFF, 0x0101}, {0, 0, 65535, 65535, 65535, 65535}},
    };
    for (const Case& c : cases) {
        auto status = decode_system_status(c.reply);
        ASSERT_TRUE(status.ok());
        EXPECT_EQ(status->system_state, c.expected.system_state);
        EXPECT_EQ(status->error_code, c.expected.error_code);
        EXPECT_EQ(status->current_ma, c.expected.current_ma);
        EXPECT_EQ(status->voltage_v, c.expected.voltage_v);
        EXPECT_EQ(status->power_w, c.expected.power_w);
        EXPECT_EQ(status->temperature_c, c.expected.temperature_c);
    }
    EXPECT_EQ(kSystemStatusRegister, 1800);
    // Temperature is the fifth word of the block, so its own register is 1800 + 4. Reading it
    // alone or within the block must refer to the same place.
    EXPECT_EQ(kSystemTemperatureRegister, 1804);
}

TEST(SystemStatus, ShortRepliesAreRefusedWithTheCounts) {
    // Four words lack just the temperature, yet the reply is refused as a whole and no status with
    // a made-up temperature is returned.
    for (std::size_t n : {0, 4}) {
        auto refused = decode_system_status(Words(n, 1));
        ASSERT_FALSE(refused.ok()) << n;
        EXPECT_EQ(refused.error().message,
                  "CommError: System status read returned insufficient data, expected 5, got " +
                      std::to_string(n));
    }
}

TEST(ReplyChecks, SingleValueReadsTakeTheFirstWordOrNameTheEmptyRead) {
    // The result depends only on the first word, returned unsigned, so 0xFFFF is 65535. The
    // register and slave id do not affect the value; they serve to name the failed read, as in the
    // empty case below.
    auto value = first_reply_word(Words{0xFFFF, 3}, kSystemCurrentRegister, 1);
    ASSERT_TRUE(value.ok());
    EXPECT_EQ(*value, 65535);
    auto empty = first_reply_word({}, kSystemVoltageRegister, 126);
    ASSERT_FALSE(empty.ok());
    EXPECT_EQ(empty.error().message,
              "No values returned when reading register at address 1802 from slave 126");
}

}  // namespace
