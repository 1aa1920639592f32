// The rules of the data collector's cycle, apart from the loop that follows them: how long a
// cycle lasts, on which cycles the tactile data is read, which errors pass unseen, and when an
// error or the statistics are logged.
#pragma once

#include <chrono>
#include <cstdint>

#include "utils/result.hpp"

namespace kx::zelko {

// F = max(motor_hz, touch_hz): one second below 2 Hz, else 1'000'000 / F microseconds (integer
// division, so 0 past 1 MHz).
std::chrono::microseconds collector_cycle_period(std::uint32_t motor_hz, std::uint32_t touch_hz);

// Whether the cycle that follows `completed_cycles` cycles reads the tactile data: never at
// touch_hz 0; every cycle at motor_hz 0; else every max(motor_hz / touch_hz, 1)-th cycle, the
// first cycle of a run included.
bool touch_read_due(std::uint64_t completed_cycles, std::uint32_t motor_hz, std::uint32_t touch_hz);

// A skipped step (context busy, collector stopped) or a read its stop token ended: neither
// counted nor logged.
bool is_quiet_collector_error(const Error& error);

// Whether the error that follows `errors_before` counted errors of a step is logged: the 1st,
// the 101st, the 201st ... of a run.
inline bool collector_error_logged(std::uint64_t errors_before) {
    return errors_before % 100 == 0;
}

// Whether the statistics are logged after `completed_cycles` cycles.
inline bool collector_stats_due(std::uint64_t completed_cycles) {
    return completed_cycles % 1000 == 0;
}

}  // namespace kx::zelko
