// The kit's spare threads: work runs at once on a thread outside every pool, a burst reuses the
// threads that finished their work, and none is left a while after the last work.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>

#include "eventually.hpp"
#include "utils/runtime/spare_threads.hpp"

namespace kx::rt {
namespace {

using namespace std::chrono_literals;

TEST(SpareThreadsTest, WorkRunsSideBySideReusesIdleThreadsAndNoThreadOutlivesItsLinger) {
    // Static: its threads, detached, unlock its mutex on their way out after the count says none.
    static SpareThreads spare(100ms);
    // Three pieces of work that wait for each other run on three threads at once.
    std::mutex mu;
    std::condition_variable cv;
    int inside = 0;
    std::atomic<int> done = 0;
    for (int i = 0; i < 3; ++i) {
        ASSERT_TRUE(spare.run([&] {
            std::unique_lock lk(mu);
            ++inside;
            cv.notify_all();
            cv.wait_for(lk, 60s, [&] { return inside == 3; });
            ++done;
        }));
    }
    ASSERT_TRUE(test::eventually([&] { return done == 3; })) << "work waited for a thread";
    EXPECT_EQ(spare.threads(), 3u);
    // One after another, the work of a burst takes the threads that wait for work. Each piece
    // comes once the thread of the one before is back waiting: a thread that has done its work
    // but not yet come back is busy, and work that finds every thread busy takes a new one.
    for (int i = 0; i < 50; ++i) {
        ASSERT_TRUE(test::eventually([&] { return spare.waiting() == spare.threads(); }));
        ASSERT_TRUE(spare.run([&] { ++done; }));
        ASSERT_TRUE(test::eventually([&] { return done == 4 + i; }));
    }
    EXPECT_LE(spare.threads(), 3u) << "a burst of work one at a time started threads of its own";
    EXPECT_TRUE(test::eventually([&] { return spare.threads() == 0; }))
        << "threads were left after their linger";
}

}  // namespace
}  // namespace kx::rt
