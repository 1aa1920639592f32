// The data collector's loop: on the collector's own thread, a paced cycle that reads the motor
// status (and, on a schedule, the tactile data) of one slave through a shared device context
// and appends the records to the sample buffers, until the collector's `running` flag is clear.
//
// The loop never waits for the device lock: a read whose context is busy is skipped, and the
// lock is held for that one read only, never across an append, a log record or the sleep. The
// run's stop token ends whatever wait is in flight (a bus attempt, the pacing sleep) when the
// collector is stopped, so a stop takes effect within one stop point.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>

#include "utils/result.hpp"
#include "utils/runtime/stop_token.hpp"
#include "zelko/device.hpp"
#include "zelko/records.hpp"
#include "zelko/shared_buffer.hpp"
#include "zelko/structs.hpp"

namespace kx::zelko {

inline constexpr const char* kDataCollectorLogTarget = "kx_tavi3_sdk::zelko::data_collector";

// The two reads of a cycle, each called with the context's lock held and the run's stop token.
template <class Record>
using CollectorRead =
    std::function<Result<Record>(DeviceState&, std::uint8_t slave_id, const rt::StopToken&)>;

struct CollectorReads {
    CollectorRead<Tavi3MotorStatusData> motor_status;
    CollectorRead<Tavi3TouchData> touch_data;
};

// The hand's own operations: the bulk motor status read (which also refreshes the slave's status
// cache) and the full tactile read.
CollectorReads hand_reads();

// The values a collector was made with. The loop reads slave_id and enable_stats from here; the
// frequencies it uses are the live ones of CollectorInner (these show in the start log only).
struct CollectorSettings {
    std::uint8_t slave_id = 1;
    std::uint32_t motor_frequency = 60;
    std::uint32_t touch_frequency = 0;
    bool enable_stats = true;
};

// The state a collector shares with the thread it runs.
struct CollectorInner {
    CollectorInner(std::shared_ptr<DeviceContext> context,
                   std::shared_ptr<MotorStatusBuffer> motor_buffer,
                   std::shared_ptr<TouchDataBuffer> touch_buffer, CollectorSettings settings,
                   CollectorReads reads);

    const std::shared_ptr<DeviceContext> ctx;
    // Set by start, cleared by stop, by the release of the collector and by a run that ends
    // abnormally; the loop ends when it finds it clear.
    std::atomic<bool> running{false};
    std::atomic<std::uint32_t> motor_frequency;
    std::atomic<std::uint32_t> touch_frequency;
    const std::shared_ptr<MotorStatusBuffer> motor_buffer;
    const std::shared_ptr<TouchDataBuffer> touch_buffer;  // null: motor status only
    const CollectorSettings settings;
    const CollectorReads reads;
};

// One run: the start log, cycles until `running` is found clear, the stopped log. `token` is the
// run's own stop token (the collector stops it together with clearing `running`).
void collector_loop(CollectorInner& inner, const rt::StopToken& token);

// The context's lock if it is free at once; "Collector stopped" when `running` is clear before
// or after taking it, "Collector skipped: context busy" when another holder has it.
Result<DeviceContext::Guard> try_acquire_context(CollectorInner& inner);

}  // namespace kx::zelko
