// The timing shared by teaching and replay: the checks of dt and duration, the sample count and
// the bounds on a run's length (the clock's range, and memory). Both pace by time_step_us.
#pragma once

#include <cstddef>
#include <cstdint>

#include "utils/result.hpp"
#include "zelko/api/trajectory/tavi3_trajectory_pacing.hpp"

namespace kx::zelko {

// Memory a recording may take: beyond it a teaching run is refused rather than fail (or take
// the host's memory) part-way.
inline constexpr std::size_t kMaxRecordingBytes = std::size_t{512} << 20;

// "Duration must be positive" unless finite and positive.
Status check_recording_duration(float duration);
// "dt must be positive" unless finite and at least 1 µs.
Status check_recording_step(float dt);

// ceil(duration / dt) in single precision, saturating to 64 bits (NaN and negatives give 0).
std::uint64_t recording_sample_count(float duration, float dt);

// Refuses a run of `steps` periods whose end the clock cannot represent from `clock`'s start:
// "{what}: a run of {steps} steps of {period}µs lasts beyond the clock's range".
Status check_run_fits_clock(const FixedRateClock& clock, std::uint64_t steps, const char* what);

// Refuses `samples` of `bytes_per_sample` beyond kMaxRecordingBytes: "{what}: {samples} samples
// are more than a recording may hold ({max})".
Status check_recording_size(std::uint64_t samples, std::size_t bytes_per_sample, const char* what);

}  // namespace kx::zelko
