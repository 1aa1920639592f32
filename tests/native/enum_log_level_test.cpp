// LogLevel as the native side applies it: the maximum level of the same name, and the version
// record at Info when Info passes the new level.
#include <gtest/gtest.h>

#include "log_capture.hpp"
#include "utils/logging/log_level.hpp"

namespace {

// A value that counts how often a message made of it was formatted.
struct Counted {
    // Not owned. The counter must outlive the log call, and a pointer lets it be raised through a
    // const Counted.
    int* formatted;
};

}  // namespace

// The specialisation stands outside the unnamed namespace because it belongs to fmt's template.
// Inheriting from the int formatter reuses its parsing of the format spec.
template <>
struct fmt::formatter<Counted> : fmt::formatter<int> {
    auto format(const Counted& c, fmt::format_context& ctx) const {
        // Counts first and then prints the new count, so the first message formatted shows 1.
        return fmt::formatter<int>::format(++*c.formatted, ctx);
    }
};

namespace {

using kx::log::Level;
using kx::log::LogLevel;
using kx::test::LogCapture;

constexpr const char* kTarget = "kx_tavi3_sdk::utils::logging";
constexpr const char* kVersionLine = "kx-tavi3-sdk version: 1.5.1";

class ApplyLogLevel : public ::testing::Test {
protected:
    void SetUp() override {
        // A fatal failure in SetUp keeps the test body from running, so no test goes on without
        // the capture installed.
        ASSERT_TRUE(LogCapture::install());
        LogCapture::clear();
    }
    // The maximum level outlives a test, so it is opened up again for whichever test runs next.
    void TearDown() override { kx::log::set_max_level(Level::Trace); }
};

TEST_F(ApplyLogLevel, SetsTheLevelOfTheSameNameAndLogsTheVersionWhenInfoPasses) {
    const struct {
        LogLevel given;
        Level max;
        bool logs_version;
    } cases[] = {
        {LogLevel::Error, Level::Error, false}, {LogLevel::Warn, Level::Warn, false},
        {LogLevel::Info, Level::Info, true},    {LogLevel::Debug, Level::Debug, true},
        {LogLevel::Trace, Level::Trace, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(static_cast<int>(c.given));
        // Without this the version record of the Info case would still be there in the Debug and
        // Trace cases and be counted again.
        LogCapture::clear();
        kx::log::apply_log_level(c.given);
        EXPECT_EQ(kx::log::max_level(), c.max);
        EXPECT_EQ(LogCapture::contains(Level::Info, kTarget, kVersionLine), c.logs_version);
        // The count is checked along with the text, so a second record under this target would
        // fail the test.
        EXPECT_EQ(LogCapture::records_for(kTarget).size(), c.logs_version ? 1u : 0u);
    }
}

TEST_F(ApplyLogLevel, WarnStopsInfoAndDebugRecords) {
    kx::log::apply_log_level(LogLevel::Warn);
    // Drops whatever applying the level may have logged, so that the count below covers just the
    // three calls that follow.
    LogCapture::clear();
    KX_INFO(kTarget, "info {}", 1);
    KX_DEBUG(kTarget, "debug {}", 2);
    KX_WARN(kTarget, "warn {}", 3);
    EXPECT_EQ(LogCapture::records_for(kTarget).size(), 1u);
    EXPECT_TRUE(LogCapture::contains(Level::Warn, kTarget, "warn 3"));
}

TEST_F(ApplyLogLevel, ARecordItsLevelStopsIsNeverFormatted) {
    kx::log::apply_log_level(LogLevel::Warn);
    int formatted = 0;
    KX_DEBUG(kTarget, "debug {}", Counted{&formatted});
    KX_INFO(kTarget, "info {}", Counted{&formatted});
    // Neither of the two stopped calls ran the formatter. The Warn call below then raises the
    // count to exactly 1, which shows that the counter works.
    EXPECT_EQ(formatted, 0) << "a record's level is checked before its message is formatted";
    KX_WARN(kTarget, "warn {}", Counted{&formatted});
    EXPECT_EQ(formatted, 1);
}

}  // namespace
