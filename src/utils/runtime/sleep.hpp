// The kit's sleeps (pacing, pauses): stop points that end early when their token stops.
#pragma once

#include "utils/runtime/clock.hpp"
#include "utils/runtime/stop_token.hpp"

namespace kx::rt {

// Ready when the whole time has passed (also when it has passed already, whatever the token);
// Interrupted as soon as the token stops or its deadline passes.
WaitOutcome sleep_until(Clock::time_point until, const StopToken& token);
WaitOutcome sleep_for(Clock::duration duration, const StopToken& token);

}  // namespace kx::rt
