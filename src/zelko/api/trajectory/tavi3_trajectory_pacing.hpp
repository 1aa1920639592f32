// Pacing of the fixed-rate loops of the motions, teaching and replay: deadlines are whole
// multiples of a period from one start instant, so the time a step takes never accumulates as
// drift.
#pragma once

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

}  // namespace kx::zelko
