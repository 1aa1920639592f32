// Time base and wait outcomes shared by every blocking primitive of the runtime.
#pragma once

#include <chrono>
#include <optional>

namespace kx::rt {

using Clock = std::chrono::steady_clock;

// How a wait ended: what it waited for happened, its own time-out argument passed, or its stop
// token was stopped (or the token's deadline passed).
enum class WaitOutcome { Ready, TimedOut, Interrupted };

// `from + d` without overflowing: a huge duration means "never".
inline Clock::time_point saturating_add(Clock::time_point from, Clock::duration d) {
    if (d <= Clock::duration::zero()) return from;
    if (from.time_since_epoch() > Clock::duration::max() - d) return Clock::time_point::max();
    return from + d;
}

inline std::optional<Clock::time_point> earliest(std::optional<Clock::time_point> a,
                                                 std::optional<Clock::time_point> b) {
    if (!a) return b;
    if (!b) return a;
    return *a < *b ? a : b;
}

}  // namespace kx::rt
