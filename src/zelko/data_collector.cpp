#include "zelko/data_collector.hpp"

#include <string_view>
#include <utility>

#include "utils/logging/log.hpp"
#include "utils/runtime/clock.hpp"
#include "utils/runtime/sleep.hpp"
#include "zelko/collector_schedule.hpp"

namespace kx::zelko {

namespace {

constexpr const char* kLogTarget = kDataCollectorLogTarget;

// What one step did over a run.
struct StepCounts {
    std::uint64_t ok = 0;
    std::uint64_t errors = 0;
};

// One read under the context's lock, given back as soon as the read is over; a record read
// after a stop is discarded.
template <class Record>
Result<Record> read_once(CollectorInner& inner, const CollectorRead<Record>& read,
                         const rt::StopToken& token) {
    auto guard = try_acquire_context(inner);
    if (!guard) return std::move(guard).error();
    Result<Record> outcome = read(**guard, inner.settings.slave_id, token);
    guard->unlock();
    if (outcome.ok() && !inner.running.load(std::memory_order_acquire)) {
        return Error::runtime("Collector stopped");
    }
    return outcome;
}

// A failed step: counted, and logged at its 1st, 101st, ... error of the run; skips and stops
// pass unseen.
void count_error(StepCounts& counts, std::string_view step, const Error& error) {
    if (is_quiet_collector_error(error)) return;
    const std::uint64_t before = counts.errors++;
    if (collector_error_logged(before)) {
        KX_WARN(kLogTarget, "Tavi3 {} collection error: {}", step, error.message);
    }
}

template <class Record>
void run_step(CollectorInner& inner, const CollectorRead<Record>& read,
              SharedBuffer<Record>& buffer, StepCounts& counts, std::string_view step,
              const rt::StopToken& token) {
    Result<Record> outcome = read_once(inner, read, token);
    if (!outcome.ok()) {
        count_error(counts, step, outcome.error());
        return;
    }
    buffer.append(std::move(outcome).value(), kSampleRecordLimit);
    ++counts.ok;
}

}  // namespace

CollectorInner::CollectorInner(std::shared_ptr<DeviceContext> context,
                               std::shared_ptr<MotorStatusBuffer> motor_buffer,
                               std::shared_ptr<TouchDataBuffer> touch_buffer,
                               CollectorSettings settings, CollectorReads reads)
    : ctx(std::move(context)),
      motor_frequency(settings.motor_frequency),
      touch_frequency(settings.touch_frequency),
      motor_buffer(std::move(motor_buffer)),
      touch_buffer(std::move(touch_buffer)),
      settings(settings),
      reads(std::move(reads)) {}

Result<DeviceContext::Guard> try_acquire_context(CollectorInner& inner) {
    if (!inner.running.load(std::memory_order_acquire)) {
        return Error::runtime("Collector stopped");
    }
    std::optional<DeviceContext::Guard> guard = inner.ctx->try_lock();
    if (!guard) return Error::runtime("Collector skipped: context busy");
    if (!inner.running.load(std::memory_order_acquire)) {
        return Error::runtime("Collector stopped");  // the guard gives the lock back
    }
    return std::move(*guard);
}

void collector_loop(CollectorInner& inner, const rt::StopToken& token) {
    const CollectorSettings& settings = inner.settings;
    KX_INFO(kLogTarget,
            "data collector started: slave_id={}, motor_frequency={}Hz, touch_frequency={}Hz",
            settings.slave_id, settings.motor_frequency, settings.touch_frequency);
    StepCounts motor;
    StepCounts touch;
    std::uint64_t cycle = 0;
    for (;;) {
        if (!inner.running.load(std::memory_order_acquire)) {
            KX_INFO(kLogTarget, "Tavi3 data collector stopped");
            return;
        }
        const rt::Clock::time_point cycle_start = rt::Clock::now();

        if (inner.motor_frequency.load(std::memory_order_relaxed) != 0) {
            run_step(inner, inner.reads.motor_status, *inner.motor_buffer, motor, "motor", token);
        }
        if (inner.touch_buffer &&
            touch_read_due(cycle, inner.motor_frequency.load(std::memory_order_relaxed),
                           inner.touch_frequency.load(std::memory_order_relaxed))) {
            run_step(inner, inner.reads.touch_data, *inner.touch_buffer, touch, "touch", token);
        }

        ++cycle;
        if (settings.enable_stats && collector_stats_due(cycle)) {
            KX_DEBUG(kLogTarget,
                     "Tavi3 collector stats: motor ok/errors={}/{}, touch ok/errors={}/{}",
                     motor.ok, motor.errors, touch.ok, touch.errors);
        }

        // The cycle's own work counts toward its period; a late cycle is followed at once and
        // no time is made up. A stop ends the sleep early: the next cycle then ends the run.
        const auto period =
            collector_cycle_period(inner.motor_frequency.load(std::memory_order_relaxed),
                                   inner.touch_frequency.load(std::memory_order_relaxed));
        (void)rt::sleep_until(cycle_start + period, token);
    }
}

}  // namespace kx::zelko
