// The identity read of a hand: its fallbacks at each step, and the caches it leaves behind.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "log_capture.hpp"
#include "made_again.hpp"
#include "register_bank_fixture.hpp"
#include "zelko/api/device_info/device_info.hpp"
#include "zelko/device.hpp"

namespace {

using kx::log::Level;
using kx::proto::HandType;
using kx::proto::SkuType;
using kx::proto::TouchVendor;
using kx::proto::ZelkoHardwareType;
using kx::rt::StopToken;
using kx::zelko::DeviceInfo;
using kx::zelko::DeviceState;
using namespace kx::test;
using namespace std::chrono_literals;
using Addresses = std::vector<std::uint16_t>;

// Log checks match on level, target and text together, so the same words logged under another
// target would not satisfy them.
constexpr const char* kInfoTarget = "kx_tavi3_sdk::zelko::api::device_info";
constexpr const char* kConfigTarget = "kx_tavi3_sdk::zelko::config";
// The log test spells this number out as "slave[5]", so a new value has to be changed there as
// well.
constexpr std::uint8_t kSlave = 5;

// The seven reads of the identity sequence, in order.
const Addresses kSequence{3050, 135, 3030, 3040, 101, 240, 270};

// Turns the scoped enum into the number kept in the cache, so tests can compare with plain codes:
// 20 and 21 are Vexar without and with touch, 22 the Rodur model, 23 and 24 Tolin, 26 and 27 Dalm.
// The touch model is one above its plain partner.
std::uint8_t code(ZelkoHardwareType t) {
    return static_cast<std::uint8_t>(t);
}
std::uint8_t code(TouchVendor v) {
    return static_cast<std::uint8_t>(v);
}

// Fixture for a hand played by a register bank. SetUp gives the bank a good answer for each of the
// seven reads; a test then changes, shortens or fails single addresses, runs a read against
// `state`, and compares three things: the returned record, the slave's cache and the addresses the
// bank was asked for. A change made in the bank lasts until it is undone, so tests that loop over
// cases reset what they touched.
class DeviceInfoTest : public RegisterBankTest {
protected:
    // The base set-up has to succeed first, since the lines after it use the bank; the macro
    // leaves this function if it failed fatally.
    void SetUp() override {
        ASSERT_NO_FATAL_FAILURE(RegisterBankTest::SetUp());
        // A right-hand Vexar with pressure sensors, and a thumb limit of its own.
        bank->set_text(3050, "KXUTR0001");
        // Word 1 names the pressure vendor. Without a known vendor the touch model from the serial
        // number would be lowered to its plain partner.
        bank->set_holding(135, {1});
        bank->set_text(3030, "V1.2.3");
        bank->set_text(3040, "H2.0");
        bank->set_holding(101, {1});
        report_default_limits();
        // Limits travel in hundredths of a degree, so 10500 is 105.0 for joint 19. The default is
        // 110.0, and this difference is how a test tells a stored row from an untouched one. It
        // has to follow the default row, or that would overwrite it.
        bank->set_holding(270 + 19, {10500});
    }

    // Runs the identity read where success is expected. On failure it records the error and hands
    // back an empty record, so the calling test carries on with its other checks instead of
    // touching a value that is not there.
    DeviceInfo read(std::uint8_t slave = kSlave) {
        auto info = kx::zelko::read_device_info(state, slave, token);
        EXPECT_TRUE(info.ok()) << info.error().message;
        return info.ok() ? *info : DeviceInfo{};
    }
    // The slave's cached hardware type and touch vendor, as their codes.
    struct CachedCodes {
        std::uint8_t hw_type;
        std::uint8_t touch_vendor;
    };
    // Reading works for a slave without a cache slot too: the test with slave 250 gets the default
    // type 20 from here.
    CachedCodes settings(std::uint8_t slave = kSlave) {
        const kx::zelko::SlaveSettings& s = state.slaves.at(slave).slave_settings;
        return {code(s.hw_type), code(s.touch_vendor)};
    }
    // Plants what an earlier session might have left in the cache. The casts check no range, so a
    // test may pass a number that the read under test would not store itself.
    void cache(std::uint8_t hw, std::uint8_t vendor) {
        kx::zelko::SlaveSettings& s = state.slaves.mut(kSlave)->slave_settings;
        s.hw_type = static_cast<ZelkoHardwareType>(hw);
        s.touch_vendor = static_cast<TouchVendor>(vendor);
    }
};

// The baseline for the other tests: with no failing step, the record, the cached type and vendor,
// the joint limits and the order of reads are checked together.
TEST_F(DeviceInfoTest, HandThatAnswersEverythingGivesTheFullRecordAndCaches) {
    DeviceInfo info = read();
    EXPECT_EQ(info.serial_number, "KXUTR0001");
    EXPECT_EQ(info.hardware_type, ZelkoHardwareType::Tavi3VexarTouch);
    EXPECT_EQ(info.firmware_version, "V1.2.3");
    EXPECT_EQ(info.hardware_version, "H2.0");
    EXPECT_EQ(info.sku_type, SkuType::MediumRight);
    EXPECT_EQ(info.hand_type, HandType::Right);
    EXPECT_EQ(settings().hw_type, 21);
    EXPECT_EQ(settings().touch_vendor, code(TouchVendor::Pressure));
    EXPECT_EQ(state.slaves.at(kSlave).joint_position_limits[19].max, 105.0f);
    EXPECT_EQ(bank->read_addresses(), kSequence);
    for (const auto& r : bank->requests()) {
        // Texts at 3000 and above are input registers ('i'), the rest holding registers ('h').
        EXPECT_EQ(r.kind, r.address >= 3000 ? 'i' : 'h');
        // Expected lengths by address: ten words for a text, 21 for the limit blocks at 240 and
        // 270 (one word per joint), and one each for the vendor at 135 and the hand type at 101.
        EXPECT_EQ(r.count, r.address >= 3000 ? 10 : (r.address >= 240 ? 21 : 1));
    }
    // Other slaves' caches are untouched.
    EXPECT_EQ(settings(kSlave + 1).hw_type, 20);
    EXPECT_EQ(state.slaves.at(kSlave + 1).joint_position_limits[19].max, 110.0f);
}

// In these cases the third letter gives the family (U Vexar, P Tolin, D Dalm), the fourth the
// variant (B plain, T touch, V Rodur) and the fifth the side, L or R. Five letters are enough, as
// "KXDTL" shows, while "KXUT" is one short. A text that does not fit, lower case included, gives
// plain Vexar and a warning.
TEST_F(DeviceInfoTest, SerialNumberPrefixGivesTheHardwareType) {
    struct Case {
        const char* sn;
        ZelkoHardwareType type;
        bool warned;
    };
    const Case cases[] = {
        {"KXUBL0001", ZelkoHardwareType::Tavi3Vexar, false},
        {"KXUTR0001", ZelkoHardwareType::Tavi3VexarTouch, false},
        {"KXUVR0001", ZelkoHardwareType::Tavi3VexarViveviRodur, false},
        {"KXPBL0001", ZelkoHardwareType::Tavi3Tolin, false},
        {"KXPTR0001", ZelkoHardwareType::Tavi3TolinTouch, false},
        {"KXDBL0001", ZelkoHardwareType::Tavi3Dalm, false},
        {"KXDTL", ZelkoHardwareType::Tavi3DalmTouch, false},
        {"KXUT", ZelkoHardwareType::Tavi3Vexar, true},
        {"KXUTX0001", ZelkoHardwareType::Tavi3Vexar, true},
        {"kxutr0001", ZelkoHardwareType::Tavi3Vexar, true},
        {"XYZ", ZelkoHardwareType::Tavi3Vexar, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.sn);
        // A fresh state and an empty log keep one case's cached type or warning from answering for
        // the next.
        state = kx::zelko::default_device_state();
        cache(24, 0);  // a type set earlier by hand is replaced by the serial number's
        LogCapture::clear();
        bank->set_text(3050, c.sn);
        DeviceInfo info = read();
        EXPECT_EQ(info.serial_number, c.sn);
        EXPECT_EQ(info.hardware_type, c.type);
        EXPECT_EQ(settings().hw_type, code(c.type));
        // Compared with the flag rather than just expected, so a warning about a well-formed
        // serial number fails the case too.
        EXPECT_EQ(LogCapture::contains(Level::Warn, kConfigTarget,
                                       std::string("Unknown SN format: ") + c.sn),
                  c.warned);
    }
}

// The vendor comes from the low byte of register 135, so 0x0102 is 2, Matrix, and 0x0100 is 0,
// unknown. If the hand names no known vendor or the read fails, the cached vendor is used. If that
// is unknown as well, a touch model drops to its plain partner, 21 to 20 for example; Rodur (22)
// has none and stays.
TEST_F(DeviceInfoTest, TouchVendorFallbackAndLowering) {
    struct Case {
        const char* name;
        const char* sn;
        std::optional<std::uint16_t> vendor_word;  // nothing: the read fails
        std::uint8_t cached_vendor;
        ZelkoHardwareType type;
        TouchVendor vendor_after;
    };
    const Case cases[] = {
        {"pressure", "KXUTR0001", 0x0001, 0, ZelkoHardwareType::Tavi3VexarTouch,
         TouchVendor::Pressure},
        {"none known lowers", "KXUTR0001", 0x0000, 0, ZelkoHardwareType::Tavi3Vexar,
         TouchVendor::Unknown},
        {"cached matrix keeps touch", "KXUTR0001", 0x0000, 2, ZelkoHardwareType::Tavi3VexarTouch,
         TouchVendor::Matrix},
        {"rodur never lowered", "KXUVR0001", 0x0000, 0, ZelkoHardwareType::Tavi3VexarViveviRodur,
         TouchVendor::Unknown},
        {"tolin lowered", "KXPTR0001", 0x0000, 0, ZelkoHardwareType::Tavi3Tolin,
         TouchVendor::Unknown},
        {"dalm lowered", "KXDTL0001", 0x0007, 0, ZelkoHardwareType::Tavi3Dalm,
         TouchVendor::Unknown},
        {"low byte 0x0101", "KXUTR0001", 0x0101, 0, ZelkoHardwareType::Tavi3VexarTouch,
         TouchVendor::Pressure},
        {"low byte 0x0102", "KXUTR0001", 0x0102, 0, ZelkoHardwareType::Tavi3VexarTouch,
         TouchVendor::Matrix},
        {"low byte 0x0100", "KXUTR0001", 0x0100, 0, ZelkoHardwareType::Tavi3Vexar,
         TouchVendor::Unknown},
        {"low byte 0x0003", "KXUTR0001", 0x0003, 0, ZelkoHardwareType::Tavi3Vexar,
         TouchVendor::Unknown},
        {"hand replaces cached", "KXUTR0001", 0x0002, 1, ZelkoHardwareType::Tavi3VexarTouch,
         TouchVendor::Matrix},
        {"failed read, cached pressure", "KXUTR0001", std::nullopt, 1,
         ZelkoHardwareType::Tavi3VexarTouch, TouchVendor::Pressure},
        {"failed read, none cached", "KXPTR0001", std::nullopt, 0, ZelkoHardwareType::Tavi3Tolin,
         TouchVendor::Unknown},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        state = kx::zelko::default_device_state();
        cache(20, c.cached_vendor);
        bank->set_text(3050, c.sn);
        // Lifts a failure that an earlier case may have set at this address; otherwise a case with
        // a vendor word could not be read.
        bank->heal_at(135);
        // Tests whether a word is present, not its value: a word of 0 is a real reply that names
        // no vendor, which is a different case from a failed read.
        if (c.vendor_word) {
            bank->set_holding(135, {*c.vendor_word});
        } else {
            bank->fail_at(135);
        }
        DeviceInfo info = read();
        EXPECT_EQ(info.hardware_type, c.type);
        EXPECT_EQ(settings().hw_type, code(c.type));
        EXPECT_EQ(settings().touch_vendor, code(c.vendor_after));
    }
}

// A reply with no words is an error for the single read, with a message of its own. The identity
// read takes the same reply as a vendor that could not be read: nothing is cached, so the touch
// type 21 from the serial number ends as 20.
TEST_F(DeviceInfoTest, EmptyVendorReplyCountsAsFailedRead) {
    bank->shorten_at(135, 0);
    auto direct = kx::zelko::read_touch_vendor(state, kSlave, token);
    ASSERT_FALSE(direct.ok());
    EXPECT_EQ(direct.error().message, "No value returned when reading touch vendor register");
    EXPECT_EQ(read().hardware_type, ZelkoHardwareType::Tavi3Vexar);
}

// A failed read at each step: the sequence goes on, and only that step's field falls back.
TEST_F(DeviceInfoTest, FailedReadAtEachStep) {
    // One row for each address that fails. `hw` is the expected hardware version text, not the
    // type; `thumb_max` is 105.0 when the hand's limits were stored and 110.0 when the default row
    // was left alone.
    struct Case {
        std::uint16_t failing;
        const char* sn;
        ZelkoHardwareType type;
        const char* fw;
        const char* hw;
        SkuType sku;
        HandType side;
        float thumb_max;  // joint 19 after the read
        Addresses reads;
    };
    // The row for 240 is the one with a shorter sequence: once the minimums fail, the maximums at
    // 270 are not asked for, so six reads remain. When 101 fails, SKU and side fall back to left.
    const Case cases[] = {
        // The cached type (24, set earlier) stays when the serial number cannot be read.
        {3050, "", ZelkoHardwareType::Tavi3TolinTouch, "V1.2.3", "H2.0", SkuType::MediumRight,
         HandType::Right, 105.0f, kSequence},
        {135, "KXUTR0001", ZelkoHardwareType::Tavi3Vexar, "V1.2.3", "H2.0", SkuType::MediumRight,
         HandType::Right, 105.0f, kSequence},
        {3030, "KXUTR0001", ZelkoHardwareType::Tavi3VexarTouch, "", "H2.0", SkuType::MediumRight,
         HandType::Right, 105.0f, kSequence},
        {3040, "KXUTR0001", ZelkoHardwareType::Tavi3VexarTouch, "V1.2.3", "", SkuType::MediumRight,
         HandType::Right, 105.0f, kSequence},
        {101, "KXUTR0001", ZelkoHardwareType::Tavi3VexarTouch, "V1.2.3", "H2.0",
         SkuType::MediumLeft, HandType::Left, 105.0f, kSequence},
        {240,
         "KXUTR0001",
         ZelkoHardwareType::Tavi3VexarTouch,
         "V1.2.3",
         "H2.0",
         SkuType::MediumRight,
         HandType::Right,
         110.0f,
         {3050, 135, 3030, 3040, 101, 240}},
        {270, "KXUTR0001", ZelkoHardwareType::Tavi3VexarTouch, "V1.2.3", "H2.0",
         SkuType::MediumRight, HandType::Right, 110.0f, kSequence},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.failing);
        state = kx::zelko::default_device_state();
        cache(24, 0);
        bank->forget_requests();
        bank->fail_at(c.failing);
        DeviceInfo info = read();
        // Healed before the next row, so that each row has exactly one failing step.
        bank->heal_at(c.failing);
        EXPECT_EQ(info.serial_number, c.sn);
        EXPECT_EQ(info.hardware_type, c.type);
        EXPECT_EQ(settings().hw_type, code(c.type));
        EXPECT_EQ(info.firmware_version, c.fw);
        EXPECT_EQ(info.hardware_version, c.hw);
        EXPECT_EQ(info.sku_type, c.sku);
        EXPECT_EQ(info.hand_type, c.side);
        EXPECT_EQ(state.slaves.at(kSlave).joint_position_limits[19].max, c.thumb_max);
        EXPECT_EQ(bank->read_addresses(), c.reads);
    }
}

// Word 1 means right; the other words tried, and a reply without a word, give the left-hand
// values.
TEST_F(DeviceInfoTest, HandTypeWordsGiveSkuAndSide) {
    struct Case {
        std::optional<std::uint16_t> word;  // nothing: an empty reply
        SkuType sku;
        HandType side;
    };
    for (const Case c : {Case{1, SkuType::MediumRight, HandType::Right},
                         Case{0, SkuType::MediumLeft, HandType::Left},
                         Case{2, SkuType::MediumLeft, HandType::Left},
                         Case{3, SkuType::MediumLeft, HandType::Left},
                         Case{4, SkuType::MediumLeft, HandType::Left},
                         Case{std::nullopt, SkuType::MediumLeft, HandType::Left}}) {
        if (c.word) {
            // Asks for the full one-word reply again, in case a case before this one had shortened
            // it to nothing.
            bank->shorten_at(101, 1);
            bank->set_holding(101, {*c.word});
        } else {
            bank->shorten_at(101, 0);
        }
        DeviceInfo info = read();
        // 0xFFFF in a failure message stands for the empty reply, as no case uses that word.
        EXPECT_EQ(info.sku_type, c.sku) << c.word.value_or(0xFFFF);
        EXPECT_EQ(info.hand_type, c.side) << c.word.value_or(0xFFFF);
    }
}

TEST_F(DeviceInfoTest, NoTransportGivesFallbacksWithoutError) {
    RegisterBank::detach();
    // With no serial number to read, this planted touch type is what the sequence starts from;
    // with no vendor either, it goes from 27 to 26.
    cache(27, 0);
    DeviceInfo info = read();
    EXPECT_EQ(info.serial_number, "");
    EXPECT_EQ(info.firmware_version, "");
    EXPECT_EQ(info.hardware_version, "");
    EXPECT_EQ(info.hardware_type, ZelkoHardwareType::Tavi3Dalm);  // lowered: no vendor known
    EXPECT_EQ(settings().hw_type, 26);
    EXPECT_EQ(info.sku_type, SkuType::MediumLeft);
    EXPECT_EQ(info.hand_type, HandType::Left);

    // The single read reports the missing transport that the identity read above turned into empty
    // fields.
    auto sn = kx::zelko::read_device_sn(state, kSlave, token);
    ASSERT_FALSE(sn.ok());
    EXPECT_EQ(sn.error().message, "Modbus RTU context is not initialized");
}

TEST_F(DeviceInfoTest, GetDeviceInfoLogsBeforeReading) {
    auto info = kx::zelko::get_device_info(state, kSlave, token);
    ASSERT_TRUE(info.ok());
    EXPECT_TRUE(LogCapture::contains(Level::Info, kInfoTarget, "slave[5] get_device_info"));
}

// ---- later operations see what the identity read cached --------------------------------------

TEST_F(DeviceInfoTest, CachedVendorServesLaterVendorQueries) {
    bank->set_holding(135, {2});
    // Run for what it leaves in the cache, type 21 and vendor Matrix; the record itself is not
    // needed.
    read();
    // The hand stops naming its vendor: the cached Matrix answers, and the touch model stays.
    bank->set_holding(135, {0});
    auto vendor = kx::zelko::resolve_touch_vendor(state, kSlave, token);
    ASSERT_TRUE(vendor.ok());
    EXPECT_EQ(*vendor, TouchVendor::Matrix);
    EXPECT_EQ(settings().hw_type, 21);

    // A failed vendor read is answered from the cache in the same way as a word that names none.
    bank->fail_at(135);
    EXPECT_EQ(*kx::zelko::resolve_touch_vendor(state, kSlave, token), TouchVendor::Matrix);
}

// The rule of the identity read, applied to the cached type alone: no serial number is read, just
// register 135. With no vendor, 24 becomes 23 while 22 stays; with vendor 1, 24 is kept.
TEST_F(DeviceInfoTest, ResolveTouchVendorLowersTheCachedTypeWhenNoneIsKnown) {
    struct Case {
        std::uint8_t cached_type;
        std::uint8_t vendor_word;
        TouchVendor vendor;
        std::uint8_t type_after;
    };
    for (const Case c :
         {Case{21, 0, TouchVendor::Unknown, 20}, Case{24, 0, TouchVendor::Unknown, 23},
          Case{27, 0, TouchVendor::Unknown, 26}, Case{22, 0, TouchVendor::Unknown, 22},
          Case{24, 1, TouchVendor::Pressure, 24}}) {
        state = kx::zelko::default_device_state();
        cache(c.cached_type, 0);
        bank->set_holding(135, {c.vendor_word});
        bank->forget_requests();
        auto vendor = kx::zelko::resolve_touch_vendor(state, kSlave, token);
        ASSERT_TRUE(vendor.ok());
        EXPECT_EQ(*vendor, c.vendor);
        EXPECT_EQ(settings().hw_type, c.type_after) << int(c.cached_type);
        EXPECT_EQ(settings().touch_vendor, code(c.vendor));
        EXPECT_EQ(bank->read_addresses(), (Addresses{135}));
    }
}

TEST_F(DeviceInfoTest, ReadDeviceSnSetsTheTypeEvenForAnEmptyText) {
    // The identity read keeps the cached type for an empty serial number...
    cache(24, 1);
    // Ten zero words are a successful read of an empty text, which is not the same as a failed
    // read: the second goes down the error path at the end of this test.
    bank->set_input(3050, std::vector<std::uint16_t>(10, 0));
    EXPECT_EQ(read().hardware_type, ZelkoHardwareType::Tavi3TolinTouch);
    // ...read_device_sn does not.
    LogCapture::clear();
    auto sn = kx::zelko::read_device_sn(state, kSlave, token);
    ASSERT_TRUE(sn.ok());
    EXPECT_EQ(*sn, "");
    // The cached 24 is overwritten, since an empty text fits no known format and so gives plain
    // Vexar.
    EXPECT_EQ(settings().hw_type, 20);
    EXPECT_TRUE(LogCapture::contains(Level::Warn, kConfigTarget, "Unknown SN format: "));

    bank->set_text(3050, "KXDTR42");
    EXPECT_EQ(*kx::zelko::read_device_sn(state, kSlave, token), "KXDTR42");
    EXPECT_EQ(settings().hw_type, 27);

    // A failed read, unlike an empty text, leaves the cached type as it was.
    bank->fail_at(3050);
    auto failed = kx::zelko::read_device_sn(state, kSlave, token);
    ASSERT_FALSE(failed.ok());
    EXPECT_EQ(failed.error().message, "bank read failed at 3050");
    EXPECT_EQ(settings().hw_type, 27);
}

TEST_F(DeviceInfoTest, SlaveWithoutCacheSlotIsReadWithoutCacheWrites) {
    // With no vendor in the hand or in a cache, the touch type from the serial number is lowered
    // to 20. The record therefore has to be worked out without a slot to keep it in.
    bank->set_holding(135, {0});
    DeviceInfo info = read(250);
    EXPECT_EQ(info.serial_number, "KXUTR0001");
    EXPECT_EQ(info.hardware_type, ZelkoHardwareType::Tavi3Vexar);
    EXPECT_EQ(bank->read_addresses(), kSequence);
    EXPECT_EQ(settings(250).hw_type, 20);
    EXPECT_EQ(*kx::zelko::resolve_touch_vendor(state, 255, token), TouchVendor::Unknown);
    EXPECT_TRUE(kx::zelko::read_device_sn(state, 255, token).ok());
}

// ---- stops and deadlines ---------------------------------------------------------------------

TEST_F(DeviceInfoTest, StoppedTokenEndsTheSequenceBeforeAnyRead) {
    StopToken stopped = StopToken::root();
    stopped.request_stop();
    auto info = kx::zelko::read_device_info(state, kSlave, stopped);
    // A stop is not treated like a failed read: it ends the sequence with an error instead of a
    // record of fallback values.
    ASSERT_FALSE(info.ok());
    EXPECT_TRUE(info.error().is_cancelled());
    EXPECT_TRUE(bank->requests().empty());
}

TEST_F(DeviceInfoTest, DetectedReadStopsAtItsDeadlineKeepingEarlierCacheWrites) {
    // The first read ends near 40 ms and the second would end near 80 ms, so a 60 ms deadline
    // falls inside the second.
    bank->delay_every_read(40ms);
    // The deadline is meant to pass during the second read: a try in which a loaded machine let
    // it pass during the first (the bank saw no second) is made again.
    const bool judged = kx::test::made_again_until_premise_held([&] {
        // Clears what an earlier try may have cached, so the 21 checked below must come from this
        // one.
        cache(0, 0);
        // The bank keeps its requests over the tries, so the reads of one try are counted as a
        // difference.
        const std::size_t before = bank->read_addresses().size();
        auto info = kx::zelko::read_detected_device_info(state, kSlave, kx::rt::Clock::now() + 60ms,
                                                         StopToken{});
        const std::size_t reads = bank->read_addresses().size() - before;
        // False asks for another try and must come before the checks, which hold only if the
        // second read was reached.
        if (reads < 2) return false;
        EXPECT_FALSE(info.ok());
        // The first half guards the second: an error is looked at only if there is one.
        EXPECT_TRUE(!info.ok() && info.error().kind == kx::ErrorKind::TimedOut);
        EXPECT_LT(reads, kSequence.size());
        EXPECT_EQ(settings().hw_type, 21);  // stored right after the serial number
        return true;
    });
    EXPECT_TRUE(judged) << "the deadline passed within the first read in " << kx::test::kTries
                        << " tries";

    // Without the delay a deadline of five seconds leaves room for the whole sequence, so the same
    // call now returns a full record.
    bank->delay_every_read(0ms);
    auto quick =
        kx::zelko::read_detected_device_info(state, kSlave, kx::rt::Clock::now() + 5s, StopToken{});
    ASSERT_TRUE(quick.ok());
    EXPECT_EQ(quick->serial_number, "KXUTR0001");
}

}  // namespace
