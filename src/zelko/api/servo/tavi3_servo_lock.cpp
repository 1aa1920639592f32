/*
 * Turns a relative bound into one deadline for the context's lock, then measures the wait on the
 * same clock and returns it with the guard.
 */
#include "zelko/api/servo/tavi3_servo_lock.hpp"

#include <utility>

namespace kx::zelko {

std::chrono::milliseconds whole_ms_since(Instant from) {
    const Instant now = rt::Clock::now();
    // An equal or earlier reading gives zero, so a caller's comparison never meets a negative
    // wait.
    if (now <= from) return std::chrono::milliseconds::zero();
    return std::chrono::duration_cast<std::chrono::milliseconds>(now - from);
}

Result<BoundedGuard> lock_within(DeviceContext& context, std::chrono::milliseconds bound,
                                 const rt::StopToken& token) {
    const Instant start = rt::Clock::now();
    auto guard = context.lock_until(start + bound, token);
    if (!guard.ok()) return std::move(guard).error();
    return BoundedGuard{std::move(guard).value(), whole_ms_since(start)};
}

}  // namespace kx::zelko
