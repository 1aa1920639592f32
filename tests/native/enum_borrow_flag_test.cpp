// The borrow counter of LogLevel members (and the kit's other mutable objects). Under the GIL a
// conflict cannot be provoked from Python, so the counter's rules are checked here.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "python/binding/borrow_flag.hpp"

namespace {

using kx::py::BorrowCounter;
using kx::py::release_exclusive;
using kx::py::release_shared;
using kx::py::try_borrow_exclusive;
using kx::py::try_borrow_shared;

// A positive counter is the number of shared borrows held, so the exclusive borrow has to wait
// until both have been released.
TEST(BorrowFlag, SharedBorrowsStackAndBlockTheExclusiveOne) {
    BorrowCounter counter{0};
    ASSERT_TRUE(try_borrow_shared(counter));
    ASSERT_TRUE(try_borrow_shared(counter));
    EXPECT_EQ(counter.load(), 2);
    EXPECT_FALSE(try_borrow_exclusive(counter));  // "Already borrowed"
    // A refused attempt must leave the count alone, or the two releases below would not bring it
    // back to 0.
    EXPECT_EQ(counter.load(), 2);
    release_shared(counter);
    EXPECT_FALSE(try_borrow_exclusive(counter));
    release_shared(counter);
    EXPECT_EQ(counter.load(), 0);
    EXPECT_TRUE(try_borrow_exclusive(counter));
    release_exclusive(counter);
    EXPECT_EQ(counter.load(), 0);
}

// The value -1 marks the exclusive borrow. It blocks a second exclusive borrow as well as shared
// ones.
TEST(BorrowFlag, ExclusiveBorrowBlocksEveryOtherBorrow) {
    BorrowCounter counter{0};
    ASSERT_TRUE(try_borrow_exclusive(counter));
    EXPECT_EQ(counter.load(), -1);
    EXPECT_FALSE(try_borrow_shared(counter));  // "Already mutably borrowed"
    EXPECT_FALSE(try_borrow_exclusive(counter));
    EXPECT_EQ(counter.load(), -1);
    release_exclusive(counter);
    EXPECT_TRUE(try_borrow_shared(counter));
    release_shared(counter);
}

// Eight threads make 160,000 borrow attempts with no exclusive borrower around. Losing a race to
// another shared borrower must not count as a refusal, so `failures` has to stay at 0.
TEST(BorrowFlag, ConcurrentSharedBorrowsLeaveTheCounterFree) {
    BorrowCounter counter{0};
    std::atomic<int> failures{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < 20000; ++i) {
                if (!try_borrow_shared(counter)) {
                    failures.fetch_add(1);
                    // A refused borrow holds nothing, so releasing it would push the count below
                    // its true value.
                    continue;
                }
                release_shared(counter);
            }
        });
    }
    for (auto& th : threads) th.join();
    EXPECT_EQ(failures.load(), 0);
    EXPECT_EQ(counter.load(), 0);
}

// Threads 0 and 2 borrow exclusively, 1 and 3 share. Refusals are expected here and simply
// skipped; the test looks for two incompatible borrows held at once.
TEST(BorrowFlag, RacingExclusiveAndSharedBorrowsNeverOverlap) {
    BorrowCounter counter{0};
    std::atomic<int> inside_exclusive{0};
    std::atomic<bool> overlap{false};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < 20000; ++i) {
                if (t % 2 == 0) {
                    if (!try_borrow_exclusive(counter)) continue;
                    // fetch_add returns the earlier value, so anything but 0 means another
                    // exclusive holder is inside.
                    if (inside_exclusive.fetch_add(1) != 0) overlap = true;
                    // Has to come before the release: otherwise the next borrower could still see
                    // 1 and report an overlap that did not happen.
                    inside_exclusive.fetch_sub(1);
                    release_exclusive(counter);
                } else {
                    if (!try_borrow_shared(counter)) continue;
                    if (inside_exclusive.load() != 0) overlap = true;
                    release_shared(counter);
                }
            }
        });
    }
    for (auto& th : threads) th.join();
    EXPECT_FALSE(overlap.load());
    // A borrow without its matching release would leave a value other than 0.
    EXPECT_EQ(counter.load(), 0);
}

}  // namespace
