#include "zelko/data_collector_thread.hpp"

#include <cxxabi.h>
#include <fmt/format.h>
#include <sys/prctl.h>

#include <atomic>
#include <condition_variable>
#include <exception>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <system_error>
#include <thread>
#include <utility>

#include "utils/logging/log.hpp"
#include "utils/runtime/clock.hpp"
#include "utils/runtime/fork.hpp"
#include "utils/runtime/runtime.hpp"
#include "utils/runtime/runtimes.hpp"
#include "utils/runtime/stop_token.hpp"
#include "utils/runtime/thread_end.hpp"

namespace kx::zelko {

namespace {

constexpr const char* kLogTarget = kDataCollectorLogTarget;

// How a run's thread ended, for its joiner: set as the very last thing the thread does with the
// collector, on every way out (an unwind that ends the thread included).
class RunEnd {
public:
    void mark_failed() { failed_.store(true); }

    // The log records of the run's work (its thread's and its tasks'): written by the run's thread
    // only, read by its joiner once signal() has been seen.
    rt::TallyRef records;

    void signal() {
        std::lock_guard lock(mutex_);
        ended_ = true;
        ended_cv_.notify_all();
    }

    // Started by a process that this one was forked from: its thread is not in this one.
    bool inherited() const { return started_in_.inherited(); }

    // Blocks until signal() or the deadline; whether the run failed, nothing when the deadline
    // came first.
    std::optional<bool> wait(std::optional<rt::Clock::time_point> deadline) {
        std::unique_lock lock(mutex_);
        const auto ended = [this] { return ended_; };
        if (!deadline) {
            ended_cv_.wait(lock, ended);
        } else if (!ended_cv_.wait_until(lock, *deadline, ended)) {
            return std::nullopt;
        }
        return failed_.load();
    }

private:
    std::atomic<bool> failed_{false};
    std::mutex mutex_;  // leaf lock
    std::condition_variable ended_cv_;
    bool ended_ = false;
    const rt::ForkStamp started_in_;
};

// A started run: its thread, detached at once (so that no thread object waits to be joined, not
// even at process exit while the collector is still referenced), known by its end.
struct RunThread {
    std::shared_ptr<RunEnd> end;
};

// The end of the run the calling thread carries out, on a collector thread: a thread's id may be
// handed to a new thread once the old one has ended, this marker is not.
thread_local const RunEnd* t_own_run = nullptr;

// Signals the run's end when the thread body leaves, however it leaves.
struct EndOnExit {
    std::shared_ptr<RunEnd> end;
    ~EndOnExit() { end->signal(); }
};

// The run itself, on the collector runtime; the error of a runtime that cannot be made.
Status run_on_collector_runtime(CollectorInner& inner, const rt::StopToken& token) {
    Result<rt::Runtime*> runtime = rt::collector_runtime();
    if (!runtime) return std::move(runtime).error();
    rt::Runtime::Enter inside(**runtime);
    collector_loop(inner, token);
    return {};
}

// The run, with whatever ends it abnormally clearing `running` and marking the run failed. The
// unwind by which a finalizing interpreter ends a thread passes.
void run_collector(CollectorInner& inner, const rt::StopToken& token, RunEnd& end) {
    std::optional<std::string> failure;
    try {
        if (Status s = run_on_collector_runtime(inner, token); !s.ok()) {
            failure = s.error().message;
        }
    } catch (abi::__forced_unwind&) {
        end.mark_failed();
        inner.running.store(false);
        throw;
    } catch (const std::exception& e) {
        failure = e.what();
    } catch (...) {
        failure = "unknown C++ exception";
    }
    if (!failure) return;
    end.mark_failed();
    inner.running.store(false);
    KX_ERROR(kLogTarget, "Data collector thread failed: {}", *failure);
}

// The body of a collector thread. It lets go of the shared state before it signals its end.
void collector_thread_main(std::shared_ptr<CollectorInner> shared, rt::StopToken token,
                           std::shared_ptr<RunEnd> end) {
    // The pacing sleep ends on time: the default slack of 50 µs per wake-up would add up, cycle
    // after cycle, to several per cent of a 500 Hz rate. This thread's own setting only.
    (void)prctl(PR_SET_TIMERSLACK, 1UL, 0UL, 0UL, 0UL);
    rt::begin_kit_thread();
    t_own_run = end.get();
    const EndOnExit on_exit{std::move(end)};
    const rt::TallyScope counted(on_exit.end->records);
    {
        const std::shared_ptr<CollectorInner> inner = std::move(shared);
        run_collector(*inner, token, *on_exit.end);
    }
    // Before the end is signalled: whoever waits for the run finds the thread's Python state
    // already given back.
    rt::finish_kit_thread();
}

}  // namespace

struct DataCollector::Control {
    explicit Control(std::shared_ptr<CollectorInner> shared) : inner(std::move(shared)) {}

    // Clears `running` and stops the run's token as one step, so that a stop never reaches the
    // token of a later run. Whether `running` was set.
    bool signal_stop() {
        std::lock_guard lock(run_mutex);
        const bool was_running = inner->running.exchange(false);
        // A run a parent process started is not in this one: neither its thread nor the waits
        // registered on its token, whose memory this process's own threads may use by now.
        if (!run_started_in.inherited()) run_token.request_stop();
        return was_running;
    }

    const std::shared_ptr<CollectorInner> inner;
    // Held by start for its whole call and by wait while it takes the handle.
    std::mutex thread_mutex;
    std::optional<RunThread> thread;
    // Leaf lock: `running` set or cleared together with the current run's token.
    std::mutex run_mutex;
    rt::StopToken run_token;
    rt::ForkStamp run_started_in;
};

DataCollector::DataCollector(std::shared_ptr<CollectorInner> inner)
    : control_(std::make_unique<Control>(std::move(inner))) {}

DataCollector::DataCollector(DataCollector&&) noexcept = default;

DataCollector::~DataCollector() {
    if (!control_) return;
    if (control_->signal_stop()) KX_DEBUG(kLogTarget, "Data collector stop signal sent");
    control_->thread.reset();
}

bool DataCollector::start() const {
    Control& c = *control_;
    std::lock_guard lock(c.thread_mutex);
    if (c.thread) return false;
    rt::StopToken token = rt::StopToken::root();
    bool was_running = false;
    {
        std::lock_guard run(c.run_mutex);
        if (c.inner->running.compare_exchange_strong(was_running, true)) {
            c.run_token = token;
            c.run_started_in = rt::ForkStamp{};
        }
    }
    if (was_running) {
        KX_WARN(kLogTarget, "Data collector is already running");
        return false;
    }
    auto end = std::make_shared<RunEnd>();
    try {
        std::thread(&collector_thread_main, c.inner, token, end).detach();
        c.thread = RunThread{std::move(end)};
    } catch (const std::system_error& e) {
        c.signal_stop();
        throw std::runtime_error(fmt::format("failed to spawn thread: {}", e.what()));
    }
    return true;
}

void DataCollector::stop() const {
    if (control_->signal_stop()) KX_DEBUG(kLogTarget, "Data collector stop signal sent");
}

Result<CollectorJoin> DataCollector::wait(std::optional<rt::Clock::time_point> deadline,
                                          rt::TallyRef* run_records) const {
    Control& c = *control_;
    std::shared_ptr<RunEnd> end;
    {
        std::lock_guard lock(c.thread_mutex);
        if (!c.thread) return CollectorJoin::NoThread;
        if (c.thread->end.get() == t_own_run) {
            return Error::runtime("a data collector cannot wait for its own thread");
        }
        // Nothing ends a run whose thread is not in this process: it is over here.
        if (c.thread->end->inherited()) {
            c.thread.reset();
            c.inner->running.store(false);
            return CollectorJoin::Ended;
        }
        end = c.thread->end;
    }
    const std::optional<bool> failed = end->wait(deadline);
    if (!failed) return CollectorJoin::StillRunning;
    {
        std::lock_guard lock(c.thread_mutex);
        if (!c.thread || c.thread->end != end) return CollectorJoin::NoThread;  // taken meanwhile
        c.thread.reset();
    }
    if (run_records != nullptr) *run_records = end->records;
    return *failed ? CollectorJoin::Failed : CollectorJoin::Ended;
}

bool DataCollector::is_running() const {
    return control_->inner->running.load();
}

std::uint32_t DataCollector::motor_frequency() const {
    return control_->inner->motor_frequency.load();
}

std::uint32_t DataCollector::touch_frequency() const {
    return control_->inner->touch_frequency.load();
}

void DataCollector::update_motor_frequency(std::uint32_t freq) const {
    const std::uint32_t old = control_->inner->motor_frequency.exchange(freq);
    if (old != freq) KX_INFO(kLogTarget, "Motor frequency updated: {}Hz -> {}Hz", old, freq);
}

void DataCollector::update_touch_frequency(std::uint32_t freq) const {
    const std::uint32_t old = control_->inner->touch_frequency.exchange(freq);
    if (old != freq) KX_INFO(kLogTarget, "Touch frequency updated: {}Hz -> {}Hz", old, freq);
}

}  // namespace kx::zelko
