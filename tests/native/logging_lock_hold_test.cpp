// Records made while a thread holds a kit lock reach the sink only once that lock is free: right
// after its release, on the releasing thread, before anything else that thread logs; another
// thread's records never hand them over while the lock is still held.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "eventually.hpp"
#include "log_capture.hpp"
#include "utils/logging/log.hpp"
#include "utils/runtime/fifo_mutex.hpp"
#include "utils/runtime/runtime.hpp"

namespace kx::log {
namespace {

using test::LogCapture;
using Mutex = rt::FifoMutex<>;
using Guard = Mutex::Guard;

constexpr const char* kTarget = "kx_tavi3_sdk::tests::lock_hold";

std::vector<std::string> seen() {
    std::vector<std::string> out;
    for (const auto& r : LogCapture::records_for(kTarget)) out.push_back(r.message);
    return out;
}

std::vector<std::string> texts(std::initializer_list<const char*> list) {
    return {list.begin(), list.end()};
}

Guard take(Mutex& mutex) {
    return std::move(mutex.lock(rt::StopToken::root())).value();
}

class LockHoldTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(LogCapture::install());
        LogCapture::clear();
    }
};

// The ways a guard gives its lock back.
struct Ending {
    const char* name;
    void (*end)(std::optional<Guard>& guard);
};
const Ending kEndings[] = {
    {"unlock", [](std::optional<Guard>& g) { g->unlock(); }},
    {"destroyed", [](std::optional<Guard>& g) { g.reset(); }},
    {"moved into another guard that is destroyed",
     [](std::optional<Guard>& g) {
         Guard other = std::move(*g);
         g.reset();
     }},
};

TEST_F(LockHoldTest, ARecordMadeUnderALockGoesRightAfterItsReleaseWhicheverWayItEnds) {
    for (const Ending& ending : kEndings) {
        SCOPED_TRACE(ending.name);
        LogCapture::clear();
        Mutex mutex;
        std::optional<Guard> guard(take(mutex));
        KX_INFO(kTarget, "under the lock");
        EXPECT_TRUE(seen().empty());
        ending.end(guard);
        EXPECT_FALSE(mutex.is_locked());
        EXPECT_EQ(seen(), texts({"under the lock"}));
    }
}

TEST_F(LockHoldTest, RecordsWaitForTheLastOfTheThreadsLocksAndKeepTheirOrder) {
    Mutex device;
    Mutex line;
    Guard outer = take(device);
    KX_INFO(kTarget, "a");
    {
        Guard inner = take(line);
        KX_INFO(kTarget, "b");
    }
    EXPECT_TRUE(seen().empty()) << "the device lock is still held";
    KX_WARN(kTarget, "c");
    outer.unlock();
    KX_INFO(kTarget, "d");
    EXPECT_EQ(seen(), texts({"a", "b", "c", "d"}));
}

TEST_F(LockHoldTest, AThreadWithoutALockNeverHandsOverTheRecordsOfOneThatHoldsOne) {
    Mutex mutex;
    Guard guard = take(mutex);
    KX_INFO(kTarget, "held 1");
    std::thread([] {
        KX_INFO(kTarget, "free");
        flush_deferred();
    }).join();
    EXPECT_EQ(seen(), texts({"free"}));
    KX_INFO(kTarget, "held 2");
    guard.unlock();
    EXPECT_EQ(seen(), texts({"free", "held 1", "held 2"}));
}

TEST_F(LockHoldTest, AGuardReleasedOnAnotherThreadHandsTheRecordsOverThereOnceThatThreadIsFree) {
    Mutex moved;
    Mutex other;
    std::optional<Guard> guard(take(moved));
    KX_INFO(kTarget, "taken here");
    std::thread([&] {
        Guard own = take(other);
        guard.reset();
        EXPECT_TRUE(seen().empty()) << "the releasing thread holds a lock of its own";
        own.unlock();
        EXPECT_EQ(seen(), texts({"taken here"}));
    }).join();
    EXPECT_FALSE(moved.is_locked());
}

TEST_F(LockHoldTest, AContinuationsRecordsWaitForItsUnlock) {
    static rt::Runtime& pool = rt::Runtime::create({"lock-hold", "lock-hold", 1, 2});
    Mutex mutex;
    struct Seen {
        std::atomic<int> under{-1};
        std::atomic<int> after{-1};
    };
    auto out = std::make_shared<Seen>();
    mutex.lock_async(rt::StopToken::root(), pool, [out](Result<Guard> guard) {
        KX_INFO(kTarget, "continuation");
        out->under = static_cast<int>(seen().size());
        guard->unlock();
        out->after = static_cast<int>(seen().size());
    });
    ASSERT_TRUE(test::eventually([&] { return out->after.load() >= 0; }));
    EXPECT_EQ(out->under.load(), 0);
    EXPECT_EQ(out->after.load(), 1);
}

// A holder whose work another thread can finish (it asked to be told of contention) parks the
// lock: the records of the thread that parked it no longer wait for that work.
TEST_F(LockHoldTest, AParkedLockNoLongerHoldsBackTheThreadsRecords) {
    Mutex mutex;
    Guard guard = take(mutex);
    KX_INFO(kTarget, "before parking");
    guard.notify_contention({});
    KX_INFO(kTarget, "after parking");
    EXPECT_EQ(seen(), texts({"before parking", "after parking"}));
    EXPECT_TRUE(mutex.is_locked());
    guard.unlock();
    EXPECT_EQ(seen(), texts({"before parking", "after parking"}));
}

}  // namespace
}  // namespace kx::log
