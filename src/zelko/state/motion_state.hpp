// The device-wide marker of the newest motion. Every trajectory task, real-time servo command
// and drag-worker tick takes a new value under the context's lock and keeps it; a trajectory
// that finds another value has been overtaken and ends.
#pragma once

#include <cstdint>

namespace kx::zelko {

struct MotionState {
    std::uint64_t motion_session = 0;
};

}  // namespace kx::zelko
