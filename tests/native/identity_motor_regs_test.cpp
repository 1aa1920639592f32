// Joint limits read with its cache refresh, and the small device register reads.
#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "fake_wire_device.hpp"
#include "log_capture.hpp"
#include "modbus/rtu_frame.hpp"
#include "modbus_fake_wire.hpp"
#include "register_bank_fixture.hpp"
#include "zelko/api/device_info/tavi3_device_regs.hpp"
#include "zelko/api/settings/tavi3_limits.hpp"
#include "zelko/device.hpp"

namespace {

using kx::log::Level;
using kx::rt::StopToken;
using kx::zelko::DeviceState;
using kx::zelko::JointLimit;
using kx::zelko::JointLimitRow;
using namespace kx::test;
using Words = std::vector<std::uint16_t>;

constexpr const char* kMotorTarget = "kx_tavi3_sdk::zelko::api::tavi3_motor";
constexpr std::uint8_t kSlave = 3;

// Counts instead of looking for one match, because the tests must tell a single update record from
// a repeated one, and from none.
std::size_t limit_update_records(std::uint8_t slave) {
    return LogCapture::count(
        Level::Info, kMotorTarget,
        "Updated joint position limits cache for slave " + std::to_string(slave));
}

// Fixture in which hand and cache start out equal. A changed row or an update record can then be
// traced to the registers the test itself has set.
class MotorRegsTest : public RegisterBankTest {
protected:
    void SetUp() override {
        ASSERT_NO_FATAL_FAILURE(RegisterBankTest::SetUp());
        // The hand reports exactly the default row unless a test changes it.
        report_default_limits();
    }

    // Looks the row up anew at each call, so it follows a test that replaces `state` between
    // cases.
    const JointLimitRow& row(std::uint8_t slave = kSlave) {
        return state.slaves.at(slave).joint_position_limits;
    }
};

// ---- joint position limits -------------------------------------------------------------------

TEST_F(MotorRegsTest, LimitsEqualToCacheStoreNothingAndLogNothing) {
    auto read = kx::zelko::read_joint_position_limits(state, kSlave, token);
    ASSERT_TRUE(read.ok()) << read.error().message;
    EXPECT_EQ(read->minimums.size(), 21u);
    EXPECT_EQ(read->maximums[20], 115.0f);
    EXPECT_EQ(limit_update_records(kSlave), 0u);
    // Minimums come first, from 240 to 260, then maximums from 270 to 290: one word per joint,
    // with the joint's number as the offset.
    EXPECT_EQ(bank->read_addresses(), (std::vector<std::uint16_t>{240, 270}));
    for (const auto& r : bank->requests()) EXPECT_EQ(r.count, 21);
}

// Words are signed hundredths of a degree. -1500 travels as 0xFA24 and reads back as -15.0; 0x8000
// is -32768, so -327.68.
TEST_F(MotorRegsTest, ChangedJointIsReplacedAndLoggedOnce) {
    bank->set_holding(240 + 19, {0});
    bank->set_holding(270 + 19, {10500});
    bank->set_holding(240 + 0, {static_cast<std::uint16_t>(-1500)});
    bank->set_holding(270 + 1, {0x8000});
    ASSERT_TRUE(kx::zelko::refresh_joint_position_limits(state, kSlave, token).ok());

    const JointLimitRow& def = kx::zelko::default_joint_position_limits();
    EXPECT_EQ(row()[19], (JointLimit{0.0f, 105.0f}));
    EXPECT_EQ(row()[0].min, -15.0f);
    // Compared with a tolerance, as -327.68 has no exact float; the other expected values are
    // whole numbers and can be compared directly.
    EXPECT_FLOAT_EQ(row()[1].max, -327.68f);
    // Joints 0, 1 and 19 were changed above; the others must still hold their defaults.
    for (std::size_t j = 2; j < 21; ++j) {
        if (j != 19) {
            EXPECT_EQ(row()[j], def[j]) << "joint " << j;
        }
    }
    // Three joints changed, yet the refresh logs once for the whole row.
    EXPECT_EQ(limit_update_records(kSlave), 1u);
    // Other slaves keep their rows.
    EXPECT_EQ(state.slaves.at(kSlave + 1).joint_position_limits, def);
}

// A minimum of 50.0 above a maximum of 10.0 is kept as it came: the pair is neither swapped nor
// refused, so code that uses the row cannot count on min being below max.
TEST_F(MotorRegsTest, UnorderedPairIsStoredAsTheHandReportsIt) {
    bank->set_holding(240 + 4, {5000});
    bank->set_holding(270 + 4, {1000});
    ASSERT_TRUE(kx::zelko::refresh_joint_position_limits(state, kSlave, token).ok());
    EXPECT_EQ(row()[4], (JointLimit{50.0f, 10.0f}));
}

// A joint is stored only if both its ends arrived, so the shorter list decides: 10 minimums with
// 21 maximums update joints 0 to 9. A missing list updates nothing, yet the read still succeeds.
TEST_F(MotorRegsTest, ShortRepliesUpdateOnlyTheJointsBothListsHold) {
    struct Case {
        std::size_t min_words;
        std::size_t max_words;
        std::size_t updated;
    };
    for (const Case c : {Case{10, 21, 10}, Case{21, 5, 5}, Case{0, 21, 0}, Case{21, 0, 0}}) {
        SCOPED_TRACE(testing::Message() << c.min_words << "/" << c.max_words);
        state = kx::zelko::default_device_state();
        LogCapture::clear();
        // Every joint of the hand differs from the cache: -1 degree on both ends.
        Words mins(21), maxs(21);
        for (std::size_t j = 0; j < 21; ++j) {
            mins[j] = static_cast<std::uint16_t>(-100);
            maxs[j] = static_cast<std::uint16_t>(-100);
        }
        bank->set_holding(240, mins);
        bank->set_holding(270, maxs);
        // Set in each case, so a length of 21 also undoes the cut made by the case before.
        bank->shorten_at(240, c.min_words);
        bank->shorten_at(270, c.max_words);

        auto read = kx::zelko::read_joint_position_limits(state, kSlave, token);
        ASSERT_TRUE(read.ok());
        // The caller gets both lists at the length received, even when they differ; they are not
        // trimmed to match each other.
        EXPECT_EQ(read->minimums.size(), c.min_words);
        EXPECT_EQ(read->maximums.size(), c.max_words);
        const JointLimitRow& def = kx::zelko::default_joint_position_limits();
        for (std::size_t j = 0; j < 21; ++j) {
            if (j < c.updated) {
                EXPECT_EQ(row()[j], (JointLimit{-1.0f, -1.0f})) << "joint " << j;
            } else {
                EXPECT_EQ(row()[j], def[j]) << "joint " << j;
            }
        }
        EXPECT_EQ(limit_update_records(kSlave), c.updated > 0 ? 1u : 0u);
    }
}

TEST_F(MotorRegsTest, FailedLimitReadLeavesTheRowAndStopsTheSequence) {
    // Differs from the default on purpose: if the row were written in spite of a failure, the
    // comparison at the end would show it.
    bank->set_holding(240 + 2, {1234});
    bank->fail_at(240);
    auto first = kx::zelko::read_joint_position_limits(state, kSlave, token);
    ASSERT_FALSE(first.ok());
    EXPECT_EQ(first.error().message, "bank read failed at 240");
    EXPECT_EQ(bank->read_addresses(), (std::vector<std::uint16_t>{240}));

    // Now the minimums arrive and the maximums fail. The 12.34 read for joint 2 must not reach the
    // row, which means nothing is stored until both reads have succeeded.
    bank->heal_at(240);
    bank->fail_at(270);
    kx::Status second = kx::zelko::refresh_joint_position_limits(state, kSlave, token);
    ASSERT_FALSE(second.ok());
    EXPECT_EQ(second.error().message, "bank read failed at 270");
    EXPECT_EQ(row(), kx::zelko::default_joint_position_limits());
    EXPECT_EQ(limit_update_records(kSlave), 0u);
}

// The values are still returned, 100 as 1.0 degree, but with no row to change there is no update
// record either.
TEST_F(MotorRegsTest, SlaveWithoutRowGetsTheValuesAndNoStore) {
    bank->set_holding(240, {100});
    auto read = kx::zelko::read_joint_position_limits(state, 250, token);
    ASSERT_TRUE(read.ok());
    EXPECT_EQ(read->minimums[0], 1.0f);
    EXPECT_EQ(limit_update_records(250), 0u);
}

TEST_F(MotorRegsTest, NoTransportFailsWithTheRegisterLayerMessage) {
    RegisterBank::detach();
    auto read = kx::zelko::read_joint_position_limits(state, kSlave, token);
    ASSERT_FALSE(read.ok());
    EXPECT_EQ(read.error().message, "Modbus RTU context is not initialized");
}

// ---- device texts ----------------------------------------------------------------------------

TEST_F(MotorRegsTest, DeviceTextsReadTenInputRegistersAtTheirAddress) {
    using Read = kx::Result<std::string> (*)(DeviceState&, std::uint8_t, const StopToken&);
    // The three readers share one signature, so a pointer to each lets the same checks run at its
    // own address.
    struct Case {
        Read read;
        std::uint16_t address;
    };
    for (const Case c : {Case{&kx::zelko::read_firmware_version, 3030},
                         Case{&kx::zelko::read_hardware_version, 3040},
                         Case{&kx::zelko::read_serial_number, 3050}}) {
        SCOPED_TRACE(c.address);
        bank->forget_requests();
        // "AB", "12", then a zero word and more text: cut at the zero byte.
        bank->set_input(c.address, {0x4142, 0x3132, 0x0000, 0x4344, 0, 0, 0, 0, 0, 0});
        // Each word holds two characters, high byte first: 0x4142 is "AB".
        auto text = c.read(state, kSlave, token);
        ASSERT_TRUE(text.ok());
        EXPECT_EQ(*text, "AB12");
        ASSERT_EQ(bank->requests().size(), 1u);
        EXPECT_EQ(bank->requests()[0], (BankRequest{'i', c.address, 10, {}}));

        // The high byte of the first word is zero, so the text ends before its first character.
        bank->set_input(c.address, {0x0041, 0x4243});
        EXPECT_EQ(*c.read(state, kSlave, token), "");

        bank->set_text(c.address, "V1.2.3");
        // Two words hold four characters, so "V1.2.3" is cut to "V1.2". A short reply is not an
        // error here, and neither is one without words.
        bank->shorten_at(c.address, 2);
        EXPECT_EQ(*c.read(state, kSlave, token), "V1.2");
        bank->shorten_at(c.address, 0);
        EXPECT_EQ(*c.read(state, kSlave, token), "");

        // Not healed afterwards, which is harmless because each case has an address of its own.
        bank->fail_at(c.address);
        auto failed = c.read(state, kSlave, token);
        ASSERT_FALSE(failed.ok());
        EXPECT_EQ(failed.error().message, "bank read failed at " + std::to_string(c.address));
    }
}

// Each motor has ten registers, starting at 3060 for motor 0, so motor 20 is at 3060 + 20 * 10 =
// 3260.
TEST_F(MotorRegsTest, MotorSerialNumberAddressAndRange) {
    bank->set_text(3260, "M20-SN");
    auto sn = kx::zelko::read_motor_serial_number(state, kSlave, 20, token);
    ASSERT_TRUE(sn.ok());
    EXPECT_EQ(*sn, "M20-SN");
    bank->set_text(3060, "M0");
    EXPECT_EQ(*kx::zelko::read_motor_serial_number(state, kSlave, 0, token), "M0");
    EXPECT_EQ(bank->read_addresses(), (std::vector<std::uint16_t>{3260, 3060}));

    bank->forget_requests();
    // The first number past the range and the largest possible one: both are refused before
    // anything is sent to the hand.
    for (std::uint16_t id : {std::uint16_t{21}, std::uint16_t{0xFFFF}}) {
        auto bad = kx::zelko::read_motor_serial_number(state, kSlave, id, token);
        ASSERT_FALSE(bad.ok());
        EXPECT_EQ(bad.error().message, "motor_id must be 0..20");
    }
    EXPECT_TRUE(bank->requests().empty());
}

// ---- hand type and motor errors --------------------------------------------------------------

TEST_F(MotorRegsTest, HandTypeIsOneOnlyForWordOne) {
    struct Case {
        std::uint16_t word;
        std::uint16_t side;
    };
    // The whole word is compared, so 0x0101 gives 2 although its low byte is 1. The vendor
    // register differs in this: there the low byte decides.
    for (const Case c :
         {Case{1, 1}, Case{0, 2}, Case{2, 2}, Case{3, 2}, Case{0xFFFF, 2}, Case{0x0101, 2}}) {
        bank->set_holding(101, {c.word});
        auto side = kx::zelko::read_hand_type(state, kSlave, token);
        ASSERT_TRUE(side.ok());
        EXPECT_EQ(*side, c.side) << "word " << c.word;
    }
    for (const auto& r : bank->requests()) EXPECT_EQ(r, (BankRequest{'h', 101, 1, {}}));
}

TEST_F(MotorRegsTest, HandTypeFailsOnEmptyOrFailedRead) {
    bank->shorten_at(101, 0);
    auto empty = kx::zelko::read_hand_type(state, kSlave, token);
    ASSERT_FALSE(empty.ok());
    EXPECT_EQ(empty.error().message,
              "No values returned when reading register at address 101 from slave 3");
    // The reply at 101 is still shortened to nothing, but the failure comes first and its message
    // is the one returned.
    bank->fail_at(101);
    auto failed = kx::zelko::read_hand_type(state, kSlave, token);
    ASSERT_FALSE(failed.ok());
    EXPECT_EQ(failed.error().message, "bank read failed at 101");
    EXPECT_EQ(bank->read_addresses().size(), 2u);  // one attempt each
}

TEST_F(MotorRegsTest, ClearMotorErrorsWritesOneToRegister117) {
    ASSERT_TRUE(kx::zelko::clear_motor_errors(state, kSlave, token).ok());
    ASSERT_EQ(bank->requests().size(), 1u);
    // A write ('w') of the single value 1 to register 117, with no read before or after it.
    EXPECT_EQ(bank->requests()[0], (BankRequest{'w', 117, 1, {1}}));
}

// Over Modbus RTU the clear write's one attempt: only an exception reply refuses it.
TEST(ClearMotorErrorsRtuTest, LostReplyCountsAsDoneAndAnExceptionFails) {
    // This test does not use the fixture, so it has to install the log capture itself.
    ASSERT_TRUE(LogCapture::install());
    // Takes the register bank out of the way, so the write goes through the RTU client to the fake
    // wire.
    RegisterBank::detach();
    const std::string op = "slave[3] write_single_register(address: 117, value: 1)";
    const kx::modbus::Request request = kx::modbus::WriteSingleRegister{117, 1};
    Bytes bad_crc = write_echo(kx::modbus::encode_rtu_request(request, kSlave));
    // Flips bits in the last byte of the echo, which belongs to the checksum, so the reply arrives
    // but cannot be accepted.
    bad_crc.back() ^= 0x55;
    struct Case {
        const char* name;
        std::optional<Answer> answer;
        bool ok;
        std::string warn_prefix;  // empty: no Warn record
    };
    // Silence and a damaged reply both leave open whether the hand did the write; they count as
    // done, with a warning. Function 6 with exception code 4 is a plain refusal and makes the call
    // fail.
    const std::vector<Case> cases = {
        {"reply", Answer{write_echo(kx::modbus::encode_rtu_request(request, kSlave))}, true, ""},
        {"silent hand", std::nullopt, true, op + " timeout"},
        {"transport failure", Answer{bad_crc}, true, op + " failed: InvalidData("},
        {"exception", Answer{exception_reply(kSlave, 6, 4)}, false,
         op + " failed with exception: ServerDeviceFailure"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        LogCapture::clear();
        FakeWire* wire = nullptr;
        DeviceState state = fake_wire_device_state(wire);
        wire->script({c.answer});
        const kx::Status s = kx::zelko::clear_motor_errors(state, kSlave, StopToken{});
        EXPECT_EQ(s.ok(), c.ok);
        // One frame in each case: the write is not sent again, even when no usable reply came.
        ASSERT_EQ(wire->requests().size(), 1u);
        EXPECT_EQ(wire->requests()[0], kx::modbus::encode_rtu_request(request, kSlave));
        std::vector<std::string> warns;
        for (const auto& r : LogCapture::records_for("kx_tavi3_sdk::modbus::device_ctx")) {
            if (r.level <= Level::Warn) warns.push_back(r.message);
        }
        if (c.warn_prefix.empty()) {
            EXPECT_TRUE(warns.empty());
        } else {
            ASSERT_EQ(warns.size(), 1u);
            // Finding the prefix at position 0 means the message starts with it; what follows,
            // such as the details of the bad frame, is left open.
            EXPECT_EQ(warns[0].rfind(c.warn_prefix, 0), 0u) << warns[0];
        }
    }
}

}  // namespace
