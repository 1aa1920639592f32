/*
 * Checks two parts of the logging code: records made inside a DeferScope are held back until a
 * later record or a flush outside any scope hands them over, and TargetLevels keeps the first
 * level set learnt for a target. The deferral tests read back through the process-wide LogCapture
 * sink, so each installs and clears it first and looks only at records under kTarget.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "log_capture.hpp"
#include "utils/logging/log.hpp"
#include "utils/logging/target_levels.hpp"

namespace kx::log {
namespace {

using test::LogCapture;

constexpr const char* kTarget = "kx_tavi3_sdk::tests::logging_facade";

std::vector<std::string> messages() {
    std::vector<std::string> out;
    for (const auto& r : LogCapture::records_for(kTarget)) out.push_back(r.message);
    return out;
}

// A destructor that logs, the way the kit's objects do.
struct LogsWhenDestroyed {
    ~LogsWhenDestroyed() {
        DeferScope defer;
        KX_DEBUG(kTarget, "destroyed");
    }
};

TEST(LogDeferScope, RecordsWaitUntilTheNextRecordMadeOutsideAScope) {
    ASSERT_TRUE(LogCapture::install());
    LogCapture::clear();
    { LogsWhenDestroyed gone; }
    {
        // The flush below runs with this scope still open, so it must deliver nothing; the empty
        // check after the block would catch it if it did.
        DeferScope outer;
        KX_INFO(kTarget, "nested {}", 1);
        flush_deferred();  // not inside a scope either
    }
    EXPECT_TRUE(messages().empty());
    std::thread([] { KX_WARN(kTarget, "later"); }).join();  // any thread delivers them
    EXPECT_EQ(messages(), (std::vector<std::string>{"destroyed", "nested 1", "later"}));
    // Index 1 is "nested 1": it keeps its own Info level although a Warn record set off its
    // delivery.
    const auto records = LogCapture::records_for(kTarget);
    EXPECT_EQ(records[1].level, Level::Info);
}

TEST(LogDeferScope, FlushHandsQueuedRecordsOver) {
    ASSERT_TRUE(LogCapture::install());
    LogCapture::clear();
    { LogsWhenDestroyed gone; }
    flush_deferred();
    EXPECT_EQ(messages(), std::vector<std::string>{"destroyed"});
}

TEST(TargetLevels, UnknownUntilLearntThenTheFirstLearningStays) {
    TargetLevels levels;
    EXPECT_EQ(levels.enabled("a::b", Level::Info), std::nullopt);
    levels.learn("a::b", LevelSet().with(Level::Error).with(Level::Warn));
    levels.learn("a::b", LevelSet().with(Level::Info));  // too late: ignored
    EXPECT_EQ(levels.enabled("a::b", Level::Error), true);
    EXPECT_EQ(levels.enabled("a::b", Level::Warn), true);
    EXPECT_EQ(levels.enabled("a::b", Level::Info), false);
    EXPECT_EQ(levels.enabled("a::b", Level::Debug), false);
    EXPECT_EQ(levels.enabled("a::b::c", Level::Error), std::nullopt);
    // The key is built at run time, so a lookup comparing pointers instead of characters would
    // miss it.
    EXPECT_EQ(levels.enabled(std::string("a::") + "b", Level::Warn), true);  // by content
}

TEST(TargetLevels, ReadersAndLearnersOnManyThreads) {
    TargetLevels levels;
    std::atomic<bool> wrong{false};
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < 2000; ++i) {
                // Adding t staggers the threads over the 50 names: at i = 49 thread 0 uses "t49"
                // while thread 1 uses "t0".
                const std::string target = "t" + std::to_string((i + t) % 50);
                if (t % 2 == 0) levels.learn(target, LevelSet().with(Level::Warn));
                // Warn is read before Debug on purpose: a learner may slip in between, so an
                // unknown then a known answer is fine, but known then unknown means an entry
                // vanished.
                const auto on = levels.enabled(target, Level::Warn);
                const auto off = levels.enabled(target, Level::Debug);
                // An entry once there stays, with the levels first learnt.
                if ((on && !*on) || (off && *off) || (on && !off)) {
                    wrong = true;
                }
            }
        });
    }
    for (auto& th : threads) th.join();
    EXPECT_FALSE(wrong);
    EXPECT_EQ(levels.enabled("t49", Level::Warn), true);
}

}  // namespace
}  // namespace kx::log
