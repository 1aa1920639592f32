/*
 * Checks how a serial number selects a hardware type: a known prefix must be followed by an
 * upper-case L or R. Anything else falls back to type 20 and logs one warning that quotes the
 * input. The captured log is cleared before each test, so the record counts belong to that test
 * alone.
 */
#include "zelko/config.hpp"

#include <gtest/gtest.h>

#include <string>

#include "log_capture.hpp"

namespace {

using kx::log::Level;
using kx::test::LogCapture;
using kx::zelko::hardware_type_from_sn;

constexpr const char* kTarget = "kx_tavi3_sdk::zelko::config";

class HardwareTypeFromSn : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(LogCapture::install());
        LogCapture::clear();
    }
};

TEST_F(HardwareTypeFromSn, KnownPrefixesWithEitherSide) {
    const struct {
        const char* sn;
        int type;
    } cases[] = {
        {"KXUBL0001", 20}, {"KXUTR0001", 21}, {"KXUVL0001", 22}, {"KXPBR0001", 23},
        {"KXPTL0001", 24}, {"KXDBR0001", 26}, {"KXDTL0001", 27}, {"KXUTR", 21},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.sn);
        EXPECT_EQ(static_cast<int>(hardware_type_from_sn(c.sn)), c.type);
    }
    EXPECT_TRUE(LogCapture::records_for(kTarget).empty());
}

TEST_F(HardwareTypeFromSn, UnknownFormatsGiveVexarAndWarn) {
    // These are std::string so that the last entry can carry a zero byte: the explicit length of 6
    // keeps the R behind it, and the warning must repeat all six characters.
    const std::string cases[] = {
        "KXUT",       // prefix alone
        "KXUTX0001",  // neither L nor R
        "kxutr0001",  // case-sensitive
        "KXUTr0001", "",
        "KXXBL0001",  // no such model
        "XKUBL0001", std::string("KXUT\0R", 6),
    };
    for (const auto& sn : cases) {
        SCOPED_TRACE(sn);
        LogCapture::clear();
        EXPECT_EQ(static_cast<int>(hardware_type_from_sn(sn)), 20);
        const auto records = LogCapture::records_for(kTarget);
        ASSERT_EQ(records.size(), 1u);
        EXPECT_EQ(records[0].level, Level::Warn);
        EXPECT_EQ(records[0].message, "Unknown SN format: " + sn);
    }
}

}  // namespace
