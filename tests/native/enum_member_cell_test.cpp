// The member cell's one-time fill and its lock discipline. A bounded lock stands in for the
// interpreter lock: the filler needs it to make the object, so a waiter that kept it would block
// the fill for good; every wait on it here is bounded, so such a fault fails instead of hanging.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

#include "proto/zelko/member_cell.hpp"

namespace {

using namespace std::chrono_literals;
using kx::proto::MemberCell;

// A lock whose bounded wait the thread sanitizer can follow (it does not see the one of
// std::timed_mutex).
class BoundedLock {
public:
    bool try_lock() {
        std::lock_guard g(m_);
        if (held_) return false;
        held_ = true;
        return true;
    }
    template <class Duration>
    bool try_lock_for(Duration bound) {
        std::unique_lock lk(m_);
        if (!cv_.wait_for(lk, bound, [this] { return !held_; })) return false;
        held_ = true;
        return true;
    }
    void unlock() {
        {
            std::lock_guard g(m_);
            held_ = false;
        }
        cv_.notify_all();
    }

private:
    std::mutex m_;
    std::condition_variable cv_;
    bool held_ = false;
};

// The stand-in for the GIL, shared by the threads of one test.
struct FakeGil {
    BoundedLock mutex;
};

// What get_or_make sees: release() and acquire() of the shared lock. A bounded acquire records a
// failure instead of waiting forever.
class GilHandle {
public:
    explicit GilHandle(FakeGil& gil) : gil_(gil) {}
    void release() {
        ++releases;
        gil_.mutex.unlock();
    }
    void acquire() {
        if (!gil_.mutex.try_lock_for(10s)) {
            stuck = true;
            throw std::runtime_error("fake GIL not released by its holder");
        }
    }
    int releases = 0;
    bool stuck = false;

private:
    FakeGil& gil_;
};

TEST(MemberCell, ManyThreadsAskingFirstGetOneObjectMadeOnce) {
    constexpr int kThreads = 32;
    for (int round = 0; round < 20; ++round) {
        MemberCell cell;
        FakeGil gil;
        std::atomic<int> made{0};
        int object = 0;
        std::atomic<int> ready{0};
        std::vector<void*> seen(kThreads, nullptr);
        std::vector<std::thread> threads;
        for (int t = 0; t < kThreads; ++t) {
            threads.emplace_back([&, t] {
                ready.fetch_add(1);
                while (ready.load() < kThreads) std::this_thread::yield();
                GilHandle handle(gil);
                handle.acquire();
                seen[t] = cell.get_or_make(handle, [&]() -> void* {
                    made.fetch_add(1);
                    std::this_thread::sleep_for(1ms);  // widen the window for other askers
                    return &object;
                });
                gil.mutex.unlock();
            });
        }
        for (auto& th : threads) th.join();
        EXPECT_EQ(made.load(), 1);
        for (void* p : seen) EXPECT_EQ(p, &object);
        EXPECT_EQ(cell.get(), &object);
    }
}

TEST(MemberCell, WaiterGivesUpTheLockSoTheFillerCanFinish) {
    MemberCell cell;
    FakeGil gil;
    int object = 0;
    std::promise<void> filler_inside;
    std::promise<void> waiter_released;
    auto waiter_released_future = waiter_released.get_future();

    // The filler marks the cell as being made, then must take the lock back to make the object.
    // It does so only after the waiter, which holds the lock meanwhile, has given it up.
    class FillerLock : public GilHandle {
    public:
        FillerLock(FakeGil& gil, std::promise<void>& inside, std::future<void>& released)
            : GilHandle(gil), inside_(inside), released_(released) {}
        void acquire() {
            if (first_release_done_) {
                inside_.set_value();
                if (released_.wait_for(10s) != std::future_status::ready) {
                    stuck = true;
                    throw std::runtime_error("waiter kept the lock");
                }
            }
            GilHandle::acquire();
        }
        void release() {
            first_release_done_ = true;
            GilHandle::release();
        }

    private:
        std::promise<void>& inside_;
        std::future<void>& released_;
        bool first_release_done_ = false;
    };

    class WaiterLock : public GilHandle {
    public:
        WaiterLock(FakeGil& gil, std::promise<void>& released)
            : GilHandle(gil), released_(released) {}
        void release() {
            GilHandle::release();
            released_.set_value();
        }

    private:
        std::promise<void>& released_;
    };

    std::atomic<int> filler_made{0};
    std::atomic<int> waiter_made{0};
    void* filler_result = nullptr;
    void* waiter_result = nullptr;
    bool filler_stuck = false;

    auto inside = filler_inside.get_future();
    std::thread filler([&] {
        FillerLock lock(gil, filler_inside, waiter_released_future);
        lock.GilHandle::acquire();
        try {
            filler_result = cell.get_or_make(lock, [&]() -> void* {
                filler_made.fetch_add(1);
                return &object;
            });
            gil.mutex.unlock();
        } catch (const std::runtime_error&) {
            filler_stuck = true;
        }
    });
    ASSERT_EQ(inside.wait_for(10s), std::future_status::ready);
    std::thread waiter([&] {
        WaiterLock lock(gil, waiter_released);
        lock.GilHandle::acquire();
        waiter_result = cell.get_or_make(lock, [&]() -> void* {
            waiter_made.fetch_add(1);
            return nullptr;
        });
        gil.mutex.unlock();
    });
    filler.join();
    waiter.join();
    EXPECT_FALSE(filler_stuck);
    EXPECT_EQ(filler_result, &object);
    EXPECT_EQ(waiter_result, &object);
    EXPECT_EQ(filler_made.load(), 1);
    EXPECT_EQ(waiter_made.load(), 0);
}

TEST(MemberCell, FailedFillLeavesTheCellEmptyForTheNextTry) {
    MemberCell cell;
    int object = 0;
    EXPECT_EQ(cell.get_or_init([]() -> void* { return nullptr; }), nullptr);
    EXPECT_EQ(cell.get(), nullptr);
    EXPECT_EQ(cell.get_or_init([&]() -> void* { return &object; }), &object);
    EXPECT_EQ(cell.get(), &object);
    // Once made, the cell never runs an initialiser again.
    EXPECT_EQ(cell.get_or_init([]() -> void* {
        ADD_FAILURE() << "initialiser ran on a made cell";
        return nullptr;
    }),
              &object);
}

TEST(MemberCell, WaiterRetriesAfterTheFillerFails) {
    MemberCell cell;
    int object = 0;
    std::promise<void> filling;
    std::atomic<bool> waiter_started{false};
    void* filler_result = &object;
    void* waiter_result = nullptr;
    std::atomic<int> waiter_inits{0};

    std::thread filler([&] {
        filler_result = cell.get_or_init([&]() -> void* {
            filling.set_value();
            while (!waiter_started.load()) std::this_thread::yield();
            std::this_thread::sleep_for(20ms);  // let the waiter reach its wait
            return nullptr;                     // e.g. memory exhausted
        });
    });
    filling.get_future().wait();
    std::thread waiter([&] {
        waiter_started.store(true);
        waiter_result = cell.get_or_init([&]() -> void* {
            waiter_inits.fetch_add(1);
            return &object;
        });
    });
    filler.join();
    waiter.join();
    EXPECT_EQ(filler_result, nullptr);
    EXPECT_EQ(waiter_result, &object);
    EXPECT_EQ(waiter_inits.load(), 1);
    EXPECT_EQ(cell.get(), &object);
}

TEST(MemberCell, ReentrantRequestFromTheFillerDoesNotWaitForItself) {
    MemberCell cell;
    int object = 0;
    void* nested = &object;
    void* outer = cell.get_or_init([&]() -> void* {
        nested = cell.get_or_init([&]() -> void* {
            ADD_FAILURE() << "nested initialiser ran";
            return nullptr;
        });
        return &object;
    });
    EXPECT_EQ(nested, nullptr);
    EXPECT_EQ(outer, &object);
}

TEST(MemberCell, ThrowingInitialiserLeavesTheCellEmptyAndTheLockHeld) {
    MemberCell cell;
    FakeGil gil;
    GilHandle handle(gil);
    handle.acquire();
    EXPECT_THROW(cell.get_or_make(handle, []() -> void* { throw std::bad_alloc(); }),
                 std::bad_alloc);
    // The caller holds the lock again: another thread cannot take it.
    std::thread other([&] { EXPECT_FALSE(gil.mutex.try_lock()); });
    other.join();
    EXPECT_EQ(cell.get(), nullptr);
    int object = 0;
    EXPECT_EQ(cell.get_or_make(handle, [&]() -> void* { return &object; }), &object);
    gil.mutex.unlock();
}

TEST(MemberCell, MadeCellIsReturnedWithoutGivingUpTheLock) {
    MemberCell cell;
    FakeGil gil;
    GilHandle handle(gil);
    int object = 0;
    handle.acquire();
    ASSERT_EQ(cell.get_or_make(handle, [&]() -> void* { return &object; }), &object);
    EXPECT_EQ(handle.releases, 1);
    EXPECT_EQ(cell.get_or_make(handle, []() -> void* { return nullptr; }), &object);
    EXPECT_EQ(handle.releases, 1);
    gil.mutex.unlock();
}

}  // namespace
