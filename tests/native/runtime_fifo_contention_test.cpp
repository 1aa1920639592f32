// The holder's contention hook of the FIFO mutex: told whenever a caller queues behind the holder
// that asked for it (blocking or as a continuation), at once when one queued already, and never
// for the next holder.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "eventually.hpp"
#include "utils/runtime/fifo_mutex.hpp"
#include "utils/runtime/runtime.hpp"

namespace kx::rt {
namespace {

using namespace std::chrono_literals;
using kx::test::eventually;

Runtime& pool() {
    static Runtime& rt = Runtime::create({"fifo-contention", "fifo-contend", 1, 4});
    return rt;
}

// Notes every call with the kind of waiter and the thread it came on.
class Hook final : public ContentionHook {
public:
    void contended(bool waiter_blocks) override {
        std::lock_guard g(mu_);
        told_.push_back({waiter_blocks, std::this_thread::get_id()});
    }
    struct Told {
        bool waiter_blocks;
        std::thread::id on;
    };
    std::vector<Told> told() {
        std::lock_guard g(mu_);
        return told_;
    }

private:
    std::mutex mu_;
    std::vector<Told> told_;
};

TEST(FifoContentionTest, HolderIsToldOfEveryCallerThatQueuesOnTheCallersThread) {
    FifoMutex<> m;
    auto hook = std::make_shared<Hook>();
    auto held = m.try_lock();
    ASSERT_TRUE(held);
    held->notify_contention(hook);
    EXPECT_TRUE(hook->told().empty());
    EXPECT_FALSE(m.try_lock());  // asking without waiting tells nothing
    EXPECT_TRUE(hook->told().empty());

    std::thread::id blocking_thread;
    std::thread blocking([&] {
        blocking_thread = std::this_thread::get_id();
        auto g = m.lock(StopToken());
        EXPECT_TRUE(g.ok());
    });
    ASSERT_TRUE(eventually([&] { return hook->told().size() == 1; }));
    std::atomic<bool> continued{false};
    m.lock_async(StopToken(), pool(), [&](Result<FifoMutex<>::Guard> g) {
        EXPECT_TRUE(g.ok());
        if (g.ok()) g.value().unlock();  // before the test may end and the mutex go
        continued = true;
    });
    const auto told = hook->told();
    ASSERT_EQ(told.size(), 2u);
    EXPECT_TRUE(told[0].waiter_blocks);
    EXPECT_FALSE(told[1].waiter_blocks);
    EXPECT_EQ(told[1].on, std::this_thread::get_id());  // before lock_async returned

    held->unlock();
    blocking.join();
    EXPECT_EQ(told[0].on, blocking_thread);
    ASSERT_TRUE(eventually([&] { return continued.load(); }));
}

TEST(FifoContentionTest, HookAskedForWhileACallerWaitsIsToldAtOnce) {
    FifoMutex<> m;
    auto held = m.try_lock();
    std::thread waiter([&] { (void)m.lock(StopToken()); });
    ASSERT_TRUE(eventually([&] { return m.queued() == 1; }));
    auto hook = std::make_shared<Hook>();
    held->notify_contention(hook);
    ASSERT_EQ(hook->told().size(), 1u);
    EXPECT_EQ(hook->told()[0].on, std::this_thread::get_id());
    held->unlock();
    waiter.join();
}

TEST(FifoContentionTest, HookIsForgottenWhenItsHolderUnlocks) {
    FifoMutex<> m;
    auto hook = std::make_shared<Hook>();
    {
        auto held = m.try_lock();
        held->notify_contention(hook);
    }
    auto next = m.try_lock();
    ASSERT_TRUE(next);
    std::thread waiter([&] { (void)m.lock(StopToken()); });
    ASSERT_TRUE(eventually([&] { return m.queued() == 1; }));
    next->unlock();
    waiter.join();
    EXPECT_TRUE(hook->told().empty());

    // A hook gone before anyone queued is no harm.
    auto held = m.try_lock();
    held->notify_contention(std::make_shared<Hook>());
    std::thread late([&] { (void)m.lock(StopToken()); });
    ASSERT_TRUE(eventually([&] { return m.queued() == 1; }));
    held->unlock();
    late.join();
}

}  // namespace
}  // namespace kx::rt
