// Draining a dirty line. An exchange that was abandoned (its time bound passed, it was
// cancelled, or its reply was refused) may still get its reply later, and a late reply must never
// answer the next request. So before the next request goes out, whatever still arrives is read
// and thrown away until the line has been silent for one attempt time.
//
// The wait is a stop point: a stopped token ends it as cancelled, and the line stays dirty. A line
// that never falls silent (a device that keeps talking) fails the drain after a bounded time
// instead of holding the call for ever.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>

#include "utils/result.hpp"
#include "utils/runtime/clock.hpp"
#include "utils/runtime/stop_token.hpp"

namespace kx::modbus {

// One Modbus RTU attempt: the time within which a hand is expected to answer.
inline constexpr std::chrono::milliseconds kLineQuietTime{100};
// How long a drain goes on while input keeps coming.
inline constexpr std::chrono::milliseconds kLineDrainLimit{1000};

// Waits at most until the given time for input, throws away what came and says how much (bytes
// or frames); 0 when nothing came. May return earlier with 0 (the drain then sleeps the rest).
using DrainPoll = std::function<Result<std::size_t>(rt::Clock::time_point until)>;

// Polls until nothing has come for kLineQuietTime, counting the silence from `quiet_since` (the
// moment the exchange was abandoned) or from the last arrival, whichever is later. Returns how
// much was thrown away; Error::cancelled() when `token` stops; a poll's error unchanged; "Stale
// input kept arriving for 1s after an abandoned request" when the line never falls silent.
Result<std::size_t> drain_until_quiet(rt::Clock::time_point quiet_since, const DrainPoll& poll,
                                      const rt::StopToken& token);

}  // namespace kx::modbus
