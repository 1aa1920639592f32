// The borrow counter of a mutable Python object of the kit, without Python: 0 free, n > 0 while
// n shared borrows are out, -1 while one exclusive borrow is out. Changed only by atomic
// operations, so a conflicting access from a second thread fails instead of racing.
#pragma once

#include <atomic>
#include <cstdint>

namespace kx::py {

using BorrowCounter = std::atomic<std::int64_t>;

// Takes a shared borrow unless an exclusive one is out.
inline bool try_borrow_shared(BorrowCounter& counter) {
    std::int64_t current = counter.load(std::memory_order_relaxed);
    while (current != -1) {
        if (counter.compare_exchange_weak(current, current + 1, std::memory_order_acquire,
                                          std::memory_order_relaxed)) {
            return true;
        }
    }
    return false;
}

inline void release_shared(BorrowCounter& counter) {
    counter.fetch_sub(1, std::memory_order_release);
}

// Takes the exclusive borrow only when no borrow at all is out.
inline bool try_borrow_exclusive(BorrowCounter& counter) {
    std::int64_t expected = 0;
    return counter.compare_exchange_strong(expected, -1, std::memory_order_acquire,
                                           std::memory_order_relaxed);
}

inline void release_exclusive(BorrowCounter& counter) {
    counter.store(0, std::memory_order_release);
}

}  // namespace kx::py
