// A thread that waits for the lock gets it before its holder, which unlocks and takes it again at
// once, as a receive loop does between its fetches: however late the machine wakes the waiter.
#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "eventually.hpp"
#include "utils/runtime/arrival_order_mutex.hpp"

namespace kx::rt {
namespace {

TEST(ArrivalOrderMutexTest, AWaiterIsServedBeforeAHolderThatTakesTheLockAgain) {
    ArrivalOrderMutex mutex;
    std::vector<std::string> order;  // under the lock
    mutex.lock();
    std::thread waiter([&] {
        std::lock_guard lock(mutex);
        order.push_back("waiter");
    });
    ASSERT_TRUE(kx::test::eventually([&] { return mutex.queued() == 1; }))
        << "the waiter never queued for the lock";
    // The holder lets go and takes it again before the waiter's thread could have run.
    mutex.unlock();
    mutex.lock();
    order.push_back("holder again");
    mutex.unlock();
    waiter.join();
    EXPECT_EQ(order, (std::vector<std::string>{"waiter", "holder again"}))
        << "a send waiting for an adapter's lock is served before a receive loop that takes it "
           "again";
}

}  // namespace
}  // namespace kx::rt
