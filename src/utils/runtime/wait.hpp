// The one wait loop behind every blocking primitive: sleeps on a condition variable until the
// caller's condition holds, its own deadline passes or its stop token stops, whichever is first.
#pragma once

#include <condition_variable>
#include <mutex>
#include <optional>

#include "utils/runtime/blocking_region.hpp"
#include "utils/runtime/clock.hpp"
#include "utils/runtime/stop_token.hpp"

namespace kx::rt::detail {

inline void wait_until(std::condition_variable& cv, std::unique_lock<std::mutex>& lk,
                       std::optional<Clock::time_point> wake) {
    if (!wake || *wake == Clock::time_point::max()) {
        cv.wait(lk);
    } else {
        cv.wait_until(lk, *wake);
    }
}

// With `lk` held: loops until `ready()` holds (Ready), the token stops (Interrupted) or
// `deadline` passes (TimedOut), checking in that order. A stop callback registered by the caller
// must lock the same mutex before notifying `cv`, so a stop is never missed. Before its first
// sleep a pool's thread tells its pool that it blocks (`lk` released meanwhile, as the pool may
// start a thread); the conditions are checked again after that.
template <class Ready>
WaitOutcome wait_loop(std::condition_variable& cv, std::unique_lock<std::mutex>& lk,
                      std::optional<Clock::time_point> deadline, const StopToken& token,
                      Ready&& ready) {
    const std::optional<Clock::time_point> wake = earliest(deadline, token.deadline());
    BlockingRegion blocking;
    for (;;) {
        if (ready()) return WaitOutcome::Ready;
        if (token.stop_requested()) return WaitOutcome::Interrupted;
        if (deadline && Clock::now() >= *deadline) return WaitOutcome::TimedOut;
        if (blocking.would_enter()) {
            lk.unlock();
            blocking.enter();
            lk.lock();
            continue;
        }
        wait_until(cv, lk, wake);
    }
}

}  // namespace kx::rt::detail
