// A plain mutex (for std::lock_guard) that serves its waiters in arrival order: an unlock hands
// the lock straight to the first waiter. For a lock that a polling loop takes again at once after
// each short hold: with a mutex that lets the holder barge, a thread the machine wakes a moment
// late loses it to the loop again and again, and its work waits a whole poll each time.
#pragma once

#include <cstddef>
#include <optional>

#include "utils/runtime/fifo_lock.hpp"
#include "utils/runtime/stop_token.hpp"

namespace kx::rt {

class ArrivalOrderMutex {
public:
    ArrivalOrderMutex() = default;
    ArrivalOrderMutex(const ArrivalOrderMutex&) = delete;
    ArrivalOrderMutex& operator=(const ArrivalOrderMutex&) = delete;

    // Every holder holds it for one short step, never while it sleeps: the wait needs no stop.
    void lock() { lock_.lock_until(std::nullopt, StopToken{}); }
    void unlock() { lock_.unlock(); }
    // For tests: how many wait for it now.
    std::size_t queued() { return lock_.queued(); }

private:
    detail::FifoLock lock_;
};

}  // namespace kx::rt
