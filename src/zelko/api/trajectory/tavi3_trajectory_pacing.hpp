// Pacing of the fixed-rate loops of the motions, teaching and replay: deadlines are whole
// multiples of a period from one start instant, so the time a step takes never accumulates as
// drift. Teaching and replay also share the timing checks of their runs: dt and duration, the
// sample count and the bounds on a run's length (the clock's range, and memory); both pace by
// time_step_us.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>

#include "utils/result.hpp"
#include "utils/runtime/clock.hpp"
#include "utils/runtime/stop_token.hpp"
#include "zelko/structs.hpp"

namespace kx::zelko {

class FixedRateClock {
public:
    FixedRateClock(Instant start, std::uint64_t period_us) : start_(start), period_us_(period_us) {}

    Instant start() const { return start_; }
    std::uint64_t period_us() const { return period_us_; }

    // start + k x period, or nothing when that instant lies beyond the clock's range.
    std::optional<Instant> deadline(std::uint64_t k) const;

    // Sleeps until start + k x period (at once when it has passed). A deadline beyond the
    // clock's range fails with `beyond_range` instead of sleeping for ever; a stopped token
    // with Error::cancelled().
    Status sleep_until_step(std::uint64_t k, const rt::StopToken& token,
                            const char* beyond_range) const;

private:
    Instant start_;
    std::uint64_t period_us_;
};

// Seconds from `start` to `now` in single precision (whole seconds plus nanoseconds / 1e9), 0
// when the clock reads earlier.
float elapsed_seconds(Instant start, Instant now);

// --- teaching and replay -------------------------------------------------------------------------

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
