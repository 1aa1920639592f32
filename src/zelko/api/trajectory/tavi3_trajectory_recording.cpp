/*
 * Decides whether a timed run may begin, by validating its duration and step, deriving its sample
 * count and bounding its length in time and memory. The duration and step checks belong before the
 * count, which divides by dt.
 */
#include "zelko/api/trajectory/tavi3_trajectory_recording.hpp"

#include <fmt/format.h>

#include <cmath>

#include "utils/saturating_cast.hpp"
#include "zelko/api/trajectory/tavi3_trajectory_plan.hpp"

namespace kx::zelko {

Status check_recording_duration(float duration) {
    if (std::isfinite(duration) && duration > 0.0f) return {};
    return Error::runtime("Duration must be positive");
}

Status check_recording_step(float dt) {
    if (std::isfinite(dt) && dt >= kMinTimeStep) return {};
    return Error::runtime("dt must be positive");
}

std::uint64_t recording_sample_count(float duration, float dt) {
    // Rounding up covers the whole duration: 1 s at 0.3 s per step gives 4 samples.
    return saturating_cast<std::uint64_t>(std::ceil(duration / dt));
}

Status check_run_fits_clock(const FixedRateClock& clock, std::uint64_t steps, const char* what) {
    if (clock.deadline(steps)) return {};
    return Error::runtime(
        fmt::format("{}: a run of {} steps of {}µs lasts beyond the clock's range", what, steps,
                    clock.period_us()));
}

Status check_recording_size(std::uint64_t samples, std::size_t bytes_per_sample, const char* what) {
    // Dividing the limit avoids an overflow in samples x bytes. At 84 bytes per sample the bound
    // is 6,391,320 samples. bytes_per_sample must not be zero.
    const std::uint64_t most = kMaxRecordingBytes / bytes_per_sample;
    if (samples <= most) return {};
    return Error::runtime(
        fmt::format("{}: {} samples are more than a recording may hold ({})", what, samples, most));
}

}  // namespace kx::zelko
