/*
 * Checks how the collector's thread count is parsed, how the process-wide runtimes are built and
 * shared, and which runtime a background task lands on. The parser is tried alone on a table of
 * values, while the collector runtime runs in a child process, because its first successful build
 * is kept for the life of the process. The other tests use the bridge and main runtimes of the
 * test process itself. Tasks report the runtime or thread name they see, and the test compares
 * that after joining them.
 */
#include <gtest/gtest.h>
#include <pthread.h>

#include <chrono>
#include <cstdlib>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "utils/runtime/runtimes.hpp"

namespace kx::rt {
namespace {

using namespace std::chrono_literals;

// The buffer has room for the 15 characters and terminator that Linux allows a thread name, so a
// longer name comes back cut short, as in "collector-worke" below.
std::string this_thread_name() {
    char buf[16] = {};
    pthread_getname_np(pthread_self(), buf, sizeof buf);
    return buf;
}

struct ParseCase {
    const char* value;                    // null: unset
    std::optional<std::size_t> expected;  // nullopt: refused
};

TEST(CollectorThreadsTest, ParseTable) {
    // Unset, malformed and too large values fall back to 4, but a well-formed zero in any spelling
    // is refused instead of being replaced by the default.
    const ParseCase cases[] = {
        {nullptr, 4},
        {"8", 8},
        {"+8", 8},
        {"1", 1},
        {"007", 7},
        {"18446744073709551615", 18446744073709551615ull},  // the largest 64-bit value
        {"18446744073709551616", 4},                        // one past it
        {"99999999999999999999999", 4},
        {"", 4},
        {"eight", 4},
        {"-8", 4},
        {"+", 4},
        {"-", 4},
        {" 8", 4},
        {"8 ", 4},
        {"++8", 4},
        {"8a", 4},
        {"\xff", 4},
        {"0", std::nullopt},
        {"+0", std::nullopt},
        {"000", std::nullopt},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(parse_collector_threads(c.value), c.expected)
            << "value: " << (c.value ? c.value : "(unset)");
    }
}

// In a child process, so that the collector runtime is surely not built yet.
TEST(CollectorRuntimeDeathTest, ZeroIsRefusedWithoutCachingTheRefusal) {
    // The threadsafe style runs the test binary afresh for the child, so it inherits no runtime
    // that an earlier test has built.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // A failed expectation inside the child would not be reported by the parent, so the checks are
    // gathered into two flags and passed on as the exit code.
    EXPECT_EXIT(
        {
            setenv("COLLECTOR_THREADS", "0", 1);
            auto refused = collector_runtime();
            const bool refused_ok = !refused.ok() && refused.error().kind == ErrorKind::Runtime &&
                                    refused.error().message == "Worker threads cannot be set to 0";
            setenv("COLLECTOR_THREADS", "3", 1);
            auto built = collector_runtime();
            setenv("COLLECTOR_THREADS", "0", 1);
            auto cached = collector_runtime();  // built once, the variable is not read again
            bool built_ok =
                built.ok() && cached.ok() && *built == *cached && (*built)->max_threads() == 3 + 4;
            if (built_ok) {
                // Polling until the task is finished, before the join, makes sure the name is that
                // of a worker and not of the joining thread.
                auto name = (*built)->spawn([](const StopToken&) { return this_thread_name(); });
                while (!name.is_finished()) std::this_thread::sleep_for(1ms);
                auto r = name.join(StopToken());
                built_ok = r.ok() && *r == "collector-worke";
            }
            std::exit(refused_ok && built_ok ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
}

TEST(RuntimesTest, ProcessRuntimesAreMadeOnceWithTheirNames) {
    std::vector<Runtime*> seen(8, nullptr);
    std::vector<std::thread> threads;
    // Eight threads race for the first use. Each writes its own element of a vector that no longer
    // grows, so no lock is needed, and the joins come before the reads.
    for (std::size_t i = 0; i < seen.size(); ++i) {
        threads.emplace_back([&seen, i] { seen[i] = &bridge_runtime(); });
    }
    for (auto& t : threads) t.join();
    for (Runtime* rt : seen) EXPECT_EQ(rt, &bridge_runtime());
    EXPECT_EQ(bridge_runtime().thread_name(), "bridge-worker");
    EXPECT_EQ(main_runtime().thread_name(), "main-worker");
    EXPECT_NE(&main_runtime(), &bridge_runtime());
    EXPECT_GE(main_runtime().max_threads(), 1u + 512u);
}

TEST(RuntimesTest, BackgroundTaskGoesToTheCallersRuntimeElseMain) {
    // The cases below depend on the test thread belonging to no runtime at the start.
    EXPECT_FALSE(on_kit_runtime_thread());
    auto from_plain = spawn_background_task(
        [](const StopToken&) { return std::make_pair(Runtime::current(), this_thread_name()); });
    while (!from_plain.is_finished()) std::this_thread::sleep_for(1ms);  // on a worker
    auto p = from_plain.join(StopToken());
    ASSERT_TRUE(p.ok());
    EXPECT_EQ(p->first, &main_runtime());
    EXPECT_EQ(p->second, "main-worker");

    Runtime& own = Runtime::create({"own", "own-worker", 1, 1});
    // The outer task occupies the pool's one core thread while it joins a task queued on the same
    // pool, and that join must still return.
    auto from_task = own.spawn([](const StopToken&) {
        const bool on_kit = on_kit_runtime_thread();
        auto inner = spawn_background_task([](const StopToken&) { return Runtime::current(); });
        auto r = inner.join(StopToken());
        return std::make_pair(on_kit, r.ok() ? *r : nullptr);
    });
    auto t = from_task.join(StopToken());
    ASSERT_TRUE(t.ok());
    EXPECT_TRUE(t->first);
    EXPECT_EQ(t->second, &own);

    {
        // The scope makes this thread count as one of the pool's until the block ends; the check
        // after the block shows that the mark is taken back.
        Runtime::Enter inside(own);  // a thread blocking on `own`
        EXPECT_TRUE(on_kit_runtime_thread());
        auto entered = spawn_background_task([](const StopToken&) { return Runtime::current(); });
        auto r = entered.join(StopToken());
        ASSERT_TRUE(r.ok());
        EXPECT_EQ(*r, &own);
    }
    EXPECT_FALSE(on_kit_runtime_thread());
}

}  // namespace
}  // namespace kx::rt
