// The time a CAN FD adapter lives by: the clock its deadlines are read from and the sleep of its
// waits (the back-off of a receive, the pauses of an open). The system's are the steady clock and
// a sleep of the calling thread; a test gives a clock of its own whose sleep only moves it on, so
// that a receive runs through its back-off without waiting.
//
// These sleeps are not stop points: a hook returns when its attempts are used up.
#pragma once

#include <functional>

#include "utils/runtime/clock.hpp"

namespace kx::can {

struct AdapterTime {
    std::function<rt::Clock::time_point()> now;
    std::function<void(rt::Clock::duration)> sleep;
};

AdapterTime system_adapter_time();

}  // namespace kx::can
