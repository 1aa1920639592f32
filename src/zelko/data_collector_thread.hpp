// A data collector as its Python object holds it: the state shared with the collector's thread,
// and the handle of that thread from a successful start until a wait takes it.
//
// Each start runs the collector loop on a new operating-system thread of its own, which enters
// the process-wide collector runtime and drives its loop to the end on itself. Stopping clears
// `running` and stops the run's token, so a run stuck in a wait ends at its next stop point. A
// run that ends abnormally clears `running` itself, so `is_running` never reports a thread that
// is gone and a later start can succeed. Releasing the collector stops the run without waiting
// for it. The thread is never joined as a system thread: a wait waits for the end the thread
// signals as the last thing it does with the collector, so no thread is left to be joined when
// the process ends with a collector still referenced.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>

#include "utils/result.hpp"
#include "utils/runtime/call_tally.hpp"
#include "utils/runtime/clock.hpp"
#include "zelko/data_collector.hpp"

namespace kx::zelko {

// How the thread a wait joined had ended.
enum class CollectorJoin {
    NoThread,      // no thread handle was held
    Ended,         // its loop ran to its end
    Failed,        // an internal failure ended it
    StillRunning,  // the wait's deadline came first; the handle is kept for a later wait
};

class DataCollector {
public:
    explicit DataCollector(std::shared_ptr<CollectorInner> inner);
    DataCollector(DataCollector&&) noexcept;
    DataCollector& operator=(DataCollector&&) = delete;
    // The release: stops the run (Debug "Data collector stop signal sent" when it was running)
    // and lets its thread end on its own.
    ~DataCollector();

    // False when a thread handle is held (also one whose thread has ended), or, with a Warn
    // "Data collector is already running", when `running` is set. Throws std::runtime_error
    // "failed to spawn thread: ..." when the system refuses the thread (`running` is cleared).
    bool start() const;
    // Clears `running` and stops the run; Debug "Data collector stop signal sent" when it was
    // set. Does not wait for the thread.
    void stop() const;
    // Waits for the end of the thread whose handle is held (blocking: the caller releases
    // whatever lock the thread may need), then takes the handle. With a deadline that comes
    // first, StillRunning and the handle stays. Of several waiters for one run, the one that
    // takes the handle reports its end, the others NoThread. Fails without waiting when called on
    // the collector's own thread. A wait that reports the run's end gives, in `run_records`, the
    // tally of the log records its work made, which the joiner hands over as a joined thread's.
    Result<CollectorJoin> wait(std::optional<rt::Clock::time_point> deadline = std::nullopt,
                               rt::TallyRef* run_records = nullptr) const;

    bool is_running() const;
    std::uint32_t motor_frequency() const;
    std::uint32_t touch_frequency() const;
    // Each logs "{Motor,Touch} frequency updated: {}Hz -> {}Hz" at Info when the value changes.
    void update_motor_frequency(std::uint32_t freq) const;
    void update_touch_frequency(std::uint32_t freq) const;

private:
    struct Control;
    std::unique_ptr<Control> control_;
};

}  // namespace kx::zelko
