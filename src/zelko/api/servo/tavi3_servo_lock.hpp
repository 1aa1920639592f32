// The bounded wait for the context's lock of the servo-drag operations and their worker: a wait
// that gives up after its bound (leaving no place in the lock's queue) and reports how long it
// took, so that each caller writes its own texts.
#pragma once

#include <chrono>

#include "utils/result.hpp"
#include "utils/runtime/stop_token.hpp"
#include "zelko/device.hpp"

namespace kx::zelko {

inline constexpr std::chrono::milliseconds kServoDragLockBound{500};
// A wait at least this long is worth a Warn record.
inline constexpr std::chrono::milliseconds kServoDragLockSlow{50};

struct BoundedGuard {
    DeviceContext::Guard guard;
    std::chrono::milliseconds waited;  // whole milliseconds, rounded down
};

// ErrorKind::TimedOut when `bound` passes first; Error::cancelled() when `token` stops first.
Result<BoundedGuard> lock_within(DeviceContext& context, std::chrono::milliseconds bound,
                                 const rt::StopToken& token);

// Whole milliseconds from `from` to now, 0 when the clock reads earlier.
std::chrono::milliseconds whole_ms_since(Instant from);

}  // namespace kx::zelko
