/*
 * Computes the instants at which fixed-rate loops wake, and checks that a run's timing and size
 * can be represented. Each deadline is derived afresh from the start and the step number, with
 * overflow reported as an empty result, which sleep_until_step and check_run_fits_clock turn into
 * errors.
 */
#include "zelko/api/trajectory/tavi3_trajectory_pacing.hpp"

#include <fmt/format.h>

#include <chrono>
#include <cmath>
#include <limits>
#include <ratio>
#include <type_traits>

#include "utils/runtime/sleep.hpp"
#include "utils/saturating_cast.hpp"
#include "zelko/api/trajectory/tavi3_trajectory_plan.hpp"

namespace kx::zelko {

std::optional<Instant> FixedRateClock::deadline(std::uint64_t k) const {
    using Rep = rt::Clock::duration::rep;
    // The offset in nanoseconds is added directly to the clock's raw count, which is right only if
    // one tick is a nanosecond.
    static_assert(std::is_same_v<rt::Clock::duration::period, std::nano>);
    std::uint64_t offset_us = 0;
    std::uint64_t offset_ns = 0;
    // For k = 3 and a period of 10000 µs this gives 30000 µs, then 30000000 ns.
    if (__builtin_mul_overflow(k, period_us_, &offset_us) ||
        __builtin_mul_overflow(offset_us, std::uint64_t{1000}, &offset_ns)) {
        return std::nullopt;
    }
    const Rep since_epoch = start_.time_since_epoch().count();
    Rep at = 0;
    // The unsigned offset must fit the signed count before the cast; the addition is then checked
    // separately, as the start may already be large.
    if (offset_ns > static_cast<std::uint64_t>(std::numeric_limits<Rep>::max()) ||
        __builtin_add_overflow(since_epoch, static_cast<Rep>(offset_ns), &at)) {
        return std::nullopt;
    }
    return Instant(rt::Clock::duration(at));
}

Status FixedRateClock::sleep_until_step(std::uint64_t k, const rt::StopToken& token,
                                        const char* beyond_range) const {
    const auto until = deadline(k);
    if (!until) return Error::runtime(beyond_range);
    if (rt::sleep_until(*until, token) == rt::WaitOutcome::Interrupted) {
        return Error::cancelled();
    }
    return {};
}

float elapsed_seconds(Instant start, Instant now) {
    if (now <= start) return 0.0f;
    const auto since = now - start;
    const auto whole = std::chrono::duration_cast<std::chrono::seconds>(since);
    // Only the part below one second is converted here, so 2.5 s becomes 2 + 500000000 / 1e9.
    const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(since - whole);
    return static_cast<float>(whole.count()) + static_cast<float>(nanos.count()) / 1e9f;
}

Status check_recording_duration(float duration) {
    if (std::isfinite(duration) && duration > 0.0f) return {};
    return Error::runtime("Duration must be positive");
}

Status check_recording_step(float dt) {
    if (std::isfinite(dt) && dt >= kMinTimeStep) return {};
    return Error::runtime("dt must be positive");
}

std::uint64_t recording_sample_count(float duration, float dt) {
    // Rounding up covers a last partial step: duration 1.0 with dt 0.3 gives 4 samples.
    return saturating_cast<std::uint64_t>(std::ceil(duration / dt));
}

Status check_run_fits_clock(const FixedRateClock& clock, std::uint64_t steps, const char* what) {
    // Deadlines grow with the step number, so checking the last one covers those before it.
    if (clock.deadline(steps)) return {};
    return Error::runtime(
        fmt::format("{}: a run of {} steps of {}µs lasts beyond the clock's range", what, steps,
                    clock.period_us()));
}

Status check_recording_size(std::uint64_t samples, std::size_t bytes_per_sample, const char* what) {
    // Dividing the limit avoids a product that could overflow. bytes_per_sample must not be zero;
    // at 12 bytes the limit is 44739242 samples.
    const std::uint64_t most = kMaxRecordingBytes / bytes_per_sample;
    if (samples <= most) return {};
    return Error::runtime(
        fmt::format("{}: {} samples are more than a recording may hold ({})", what, samples, most));
}

}  // namespace kx::zelko
