// A call that an event loop drives (rtu_loop_call.hpp) holds the context's lock and its line's
// turn until the loop serves it. A loop that stalls (busy, blocked, stopped without closing) must
// never hold them hostage, so a kit worker can take the call over: when another caller waits for
// what the call holds (a contention hook on the lock), or when the loop has not served the call by
// its due time (OverdueWatch). The worker then finishes the call with the same exchange state
// machine and passes the outcome to the loop.
//
// StepOwner decides who runs the call's next step: its loop (one step at a time, from its
// callbacks) or the worker. Exactly one of them runs each step: a takeover between steps moves the
// call to the worker at once; one during a step is carried out by the loop as that step ends.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "utils/runtime/clock.hpp"
#include "utils/runtime/runtime.hpp"
#include "utils/runtime/stop_token.hpp"

namespace kx::modbus {

class StepOwner {
public:
    // A call begins inside its loop's first step.
    StepOwner() = default;
    StepOwner(const StepOwner&) = delete;
    StepOwner& operator=(const StepOwner&) = delete;

    // The loop's side. begin_step(): false when the call is no longer the loop's. end_step(),
    // after a step that did not end the call or move it to a worker itself: true when a takeover
    // came during the step; the call is then the worker's, and the loop starts the worker.
    bool begin_step();
    [[nodiscard]] bool end_step();
    // Inside a step: the call goes on on a worker.
    void move_to_worker();

    // Any thread: true when the call was the loop's between two steps and is now the caller's,
    // to go on on a worker; false when a step runs (it moves the call to a worker as it ends), or
    // the call is a worker's or over already.
    [[nodiscard]] bool take_over();

    // By whoever runs the call: it is over.
    void finish();

    bool in_step() const;
    bool on_loop() const;
    bool done() const;

private:
    enum class State : std::uint8_t {
        Loop,      // the loop's, between steps
        Stepping,  // the loop runs a step
        Wanted,    // the loop runs a step, and a takeover came meanwhile
        Worker,
        Done,
    };
    std::atomic<State> state_{State::Stepping};
};

// The calls whose loops must serve them by a due time: one task on a runtime looks at them while
// there are any, and for a while after the last one (so that a steady stream of calls never has
// to start it again), and tells those whose loop has let their due time pass by a grace. A new
// call never has to wake the task: the task looks again at least once per `tick`, which is no
// longer than a call's time to its due time.
class OverdueWatch {
public:
    class Call {
    public:
        virtual ~Call() = default;
        // Any thread, once: the loop has not served the call in time.
        virtual void overdue() = 0;

        // When the loop is to have served the call next (a time bound it watches); any thread.
        void set_due(rt::Clock::time_point when) {
            due_.store(when.time_since_epoch().count(), std::memory_order_relaxed);
        }
        rt::Clock::time_point due() const {
            return rt::Clock::time_point(rt::Clock::duration(due_.load(std::memory_order_relaxed)));
        }

    private:
        std::atomic<rt::Clock::rep> due_{rt::Clock::time_point::max().time_since_epoch().count()};
    };

    struct Timing {
        rt::Clock::duration grace;
        rt::Clock::duration tick;
        rt::Clock::duration idle_limit;  // the task ends after this long without calls
    };

    OverdueWatch(rt::Runtime& runtime, Timing timing);
    // Ends the task and waits for it (the kit's own watch lives for the process).
    ~OverdueWatch();
    OverdueWatch(const OverdueWatch&) = delete;
    OverdueWatch& operator=(const OverdueWatch&) = delete;

    // The kit's, on the bridge runtime: a loop is late 20 ms after a due time.
    static OverdueWatch& process_wide();

    // Watches `call` until forget() or until it is told; a call gone meanwhile is let go.
    void watch(std::weak_ptr<Call> call);
    void forget(const std::weak_ptr<Call>& call);

    // For tests: the calls watched now, and whether the task runs.
    std::size_t watched();
    bool running();

private:
    void run(const rt::StopToken& token);
    void task_ended();

    rt::Runtime& runtime_;
    const Timing timing_;
    const rt::StopToken stop_ = rt::StopToken::root();
    std::mutex mu_;
    std::condition_variable ended_;
    std::vector<std::weak_ptr<Call>> calls_;
    bool running_ = false;
    rt::Clock::time_point last_watch_{};
};

}  // namespace kx::modbus
