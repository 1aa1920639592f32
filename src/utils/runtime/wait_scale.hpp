// The kit's long waits (the firmware update's ready bound, health check interval and verification
// window) shortened by a factor that tests set in the environment, so that no test waits real
// seconds for them. KX_TAVI3_TEST_WAIT_SCALE holds a factor in (0, 1]; anything else, or nothing,
// leaves every wait as it is. Only waits get shorter: the texts that name a wait still give its
// nominal length.
#pragma once

#include <optional>

#include "utils/runtime/clock.hpp"

namespace kx::rt {

inline constexpr const char* kWaitScaleVariable = "KX_TAVI3_TEST_WAIT_SCALE";

// The factor that `value` (the variable's text, or null) sets.
double parse_wait_scale(const char* value);

// `nominal` shortened by the process's factor, read from the environment once.
Clock::duration scaled_wait(Clock::duration nominal);

}  // namespace kx::rt
