/*
 * Pacing arithmetic for the collector loop: the higher rate sets the cycle length, and tactile
 * reads fall on a whole number of cycles.
 */
#include "zelko/collector_schedule.hpp"

#include <algorithm>
#include <string_view>

namespace kx::zelko {

std::chrono::microseconds collector_cycle_period(std::uint32_t motor_hz, std::uint32_t touch_hz) {
    const std::uint32_t f = std::max(motor_hz, touch_hz);
    // Also keeps 0 Hz out of the division below.
    if (f < 2) return std::chrono::seconds(1);
    return std::chrono::microseconds(1'000'000 / f);
}

bool touch_read_due(std::uint64_t completed_cycles, std::uint32_t motor_hz,
                    std::uint32_t touch_hz) {
    if (touch_hz == 0) return false;
    if (motor_hz == 0) return true;
    // Integer division: 60 Hz over 25 Hz gives 2, so touch is read at 30 Hz. The floor of 1 avoids
    // a modulo by zero when touch_hz exceeds motor_hz.
    const std::uint64_t every = std::max<std::uint32_t>(motor_hz / touch_hz, 1);
    return completed_cycles % every == 0;
}

bool is_quiet_collector_error(const Error& error) {
    if (error.is_cancelled()) return true;
    // Matched by wording: the texts must stay in step with those try_acquire_context returns.
    const std::string_view message = error.message;
    return message.find("Collector stopped") != std::string_view::npos ||
           message.find("context busy") != std::string_view::npos;
}

}  // namespace kx::zelko
