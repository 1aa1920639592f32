#include "utils/runtime/sleep.hpp"

#include <condition_variable>
#include <mutex>

#include "utils/runtime/wait.hpp"

namespace kx::rt {

WaitOutcome sleep_until(Clock::time_point until, const StopToken& token) {
    auto elapsed = [until] { return Clock::now() >= until; };
    if (elapsed()) return WaitOutcome::Ready;
    if (token.stop_requested()) return WaitOutcome::Interrupted;
    std::mutex mu;
    std::condition_variable cv;
    StopCallback on_stop(token, [&]() noexcept {
        std::lock_guard g(mu);
        cv.notify_one();
    });
    std::unique_lock lk(mu);  // released before `on_stop` is destroyed
    // The sleep's end is its "ready" condition, not a time-out: a TimedOut here only means the
    // end came between the two clock readings of the loop.
    const WaitOutcome outcome = detail::wait_loop(cv, lk, until, token, elapsed);
    return outcome == WaitOutcome::TimedOut ? WaitOutcome::Ready : outcome;
}

WaitOutcome sleep_for(Clock::duration duration, const StopToken& token) {
    return sleep_until(saturating_add(Clock::now(), duration), token);
}

}  // namespace kx::rt
