// The device-wide marker of the newest motion. Every trajectory task, real-time servo command
// and drag-worker tick takes a new value under the context's lock and keeps it; a trajectory
// that finds another value has been overtaken and ends.
#pragma once

#include <cstdint>

namespace kx::zelko {

struct MotionState {
    std::uint64_t motion_session = 0;

    // Claims the context for a new motion: every older motion ends at its next step. The
    // counter wraps after 2^64 motions, which no context lives to see.
    std::uint64_t begin_motion() { return ++motion_session; }
    // Whether the motion that claimed `session` is still the newest.
    bool is_current(std::uint64_t session) const { return motion_session == session; }
};

}  // namespace kx::zelko
