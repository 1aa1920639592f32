/*
 * Checks a table that keeps, for each log target name, the level set learnt first, and that
 * answers with nothing for a name it has not learnt. One test walks these rules on a single
 * thread; the other lets learners and readers share names and looks for an answer that breaks
 * them.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "utils/logging/log.hpp"
#include "utils/logging/target_levels.hpp"

namespace kx::log {
namespace {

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
    EXPECT_EQ(levels.enabled(std::string("a::") + "b", Level::Warn), true);  // by content
}

TEST(TargetLevels, ReadersAndLearnersOnManyThreads) {
    TargetLevels levels;
    std::atomic<bool> wrong{false};
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < 2000; ++i) {
                // The fifty names are shared out of step: thread 0 at i = 3 and thread 3 at i = 0
                // both use "t3".
                const std::string target = "t" + std::to_string((i + t) % 50);
                if (t % 2 == 0) levels.learn(target, LevelSet().with(Level::Warn));
                // Warn is asked before Debug: once Warn has an answer the entry exists, so Debug
                // must have one too. The reverse proves nothing, as a learner may come between the
                // two calls.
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
