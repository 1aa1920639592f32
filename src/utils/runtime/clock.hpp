// Time base and wait outcomes shared by every blocking primitive of the runtime.
#pragma once

#include <chrono>
#include <cstdint>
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

// `count` of `Unit` (seconds, milliseconds) as a clock duration, saturating where the count passes
// what the clock's duration holds: a caller may ask for up to 2^64 - 1 of them.
template <class Unit>
Clock::duration saturating_duration(std::uint64_t count) {
    constexpr auto kMax = static_cast<std::uint64_t>(
        std::chrono::duration_cast<Unit>(Clock::duration::max()).count());
    if (count >= kMax) return Clock::duration::max();
    return std::chrono::duration_cast<Clock::duration>(
        Unit(static_cast<typename Unit::rep>(count)));
}

inline std::optional<Clock::time_point> earliest(std::optional<Clock::time_point> a,
                                                 std::optional<Clock::time_point> b) {
    if (!a) return b;
    if (!b) return a;
    return *a < *b ? a : b;
}

}  // namespace kx::rt
