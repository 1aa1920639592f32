// The queueing lock behind FifoMutex: waiters are served strictly in arrival order and an unlock
// hands the lock straight to the first waiter, so nobody barges past a queue.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <optional>

#include "utils/runtime/clock.hpp"
#include "utils/runtime/stop_token.hpp"

namespace kx::rt::detail {

class FifoLock {
public:
    FifoLock() = default;
    FifoLock(const FifoLock&) = delete;
    FifoLock& operator=(const FifoLock&) = delete;

    // Takes the lock when it is free and nobody is queued.
    bool try_lock();
    // Ready means the caller now holds the lock. A free lock is taken even when the token is
    // stopped already; otherwise the caller queues until the lock is handed to it, `deadline`
    // passes (TimedOut) or the token stops (Interrupted); a waiter that gives up leaves the
    // queue.
    WaitOutcome lock_until(std::optional<Clock::time_point> deadline, const StopToken& token);
    // Hands the lock to the first waiter, or frees it.
    void unlock();

    // For tests and diagnostics.
    bool is_locked();
    std::size_t queued();

private:
    struct Waiter {
        std::condition_variable cv;
        bool granted = false;
        Waiter* prev = nullptr;
        Waiter* next = nullptr;
    };

    void enqueue(Waiter* w);
    void remove(Waiter* w);

    std::mutex mu_;
    // Invariant: a non-empty queue implies `locked_`: the lock passes from holder to waiter
    // without ever being free in between.
    bool locked_ = false;
    Waiter* head_ = nullptr;
    Waiter* tail_ = nullptr;
    std::size_t queued_ = 0;
};

}  // namespace kx::rt::detail
