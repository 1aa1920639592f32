#include "modbus/loop_takeover.hpp"

#include <algorithm>
#include <chrono>
#include <utility>

#include "modbus/attempt_rules.hpp"
#include "utils/runtime/fork.hpp"
#include "utils/runtime/runtimes.hpp"
#include "utils/runtime/sleep.hpp"

namespace kx::modbus {

using rt::Clock;
using namespace std::chrono_literals;

// --- StepOwner ---------------------------------------------------------------------------------

bool StepOwner::begin_step() {
    State expected = State::Loop;
    return state_.compare_exchange_strong(expected, State::Stepping, std::memory_order_acq_rel);
}

bool StepOwner::end_step() {
    State expected = State::Stepping;
    if (state_.compare_exchange_strong(expected, State::Loop, std::memory_order_acq_rel)) {
        return false;
    }
    // Ended or moved to a worker by the step itself, or wanted by a worker meanwhile.
    return expected == State::Wanted &&
           state_.compare_exchange_strong(expected, State::Worker, std::memory_order_acq_rel);
}

void StepOwner::move_to_worker() {
    state_.store(State::Worker, std::memory_order_release);
}

bool StepOwner::take_over() {
    State seen = state_.load(std::memory_order_acquire);
    for (;;) {
        State next;
        switch (seen) {
            case State::Loop:
                next = State::Worker;
                break;
            case State::Stepping:
                next = State::Wanted;
                break;
            default:
                return false;
        }
        if (state_.compare_exchange_weak(seen, next, std::memory_order_acq_rel)) {
            return next == State::Worker;
        }
    }
}

void StepOwner::finish() {
    state_.store(State::Done, std::memory_order_release);
}

bool StepOwner::in_step() const {
    const State s = state_.load(std::memory_order_acquire);
    return s == State::Stepping || s == State::Wanted;
}

bool StepOwner::on_loop() const {
    const State s = state_.load(std::memory_order_acquire);
    return s == State::Loop || s == State::Stepping || s == State::Wanted;
}

bool StepOwner::done() const {
    return state_.load(std::memory_order_acquire) == State::Done;
}

// --- OverdueWatch ------------------------------------------------------------------------------

namespace {

bool same_call(const std::weak_ptr<OverdueWatch::Call>& a,
               const std::weak_ptr<OverdueWatch::Call>& b) {
    return !a.owner_before(b) && !b.owner_before(a);
}

}  // namespace

OverdueWatch::OverdueWatch(rt::Runtime& runtime, Timing timing)
    : runtime_(runtime), timing_(timing) {}

OverdueWatch::~OverdueWatch() {
    stop_.request_stop();
    std::unique_lock lk(mu_);
    ended_.wait(lk, [this] { return !running_; });
}

OverdueWatch& OverdueWatch::process_wide() {
    // A child process has a watch of its own, on its own runtime, with none of the parent's calls.
    static constinit rt::PerProcess<OverdueWatch> made;
    return *made.get([](OverdueWatch*) {
        // A loop is late when it has not served a call some way past its bound; a new call is
        // due an attempt's time from now at the earliest, so the task looks that often.
        return new OverdueWatch(rt::bridge_runtime(), {20ms, kRtuAttemptTimeout, 2s});
    });
}

void OverdueWatch::watch(std::weak_ptr<Call> call) {
    bool start = false;
    {
        std::lock_guard g(mu_);
        calls_.push_back(std::move(call));
        last_watch_ = Clock::now();
        start = !std::exchange(running_, true);
    }
    if (start) {
        rt::TallyScope no_call;  // it watches every loop's calls
        runtime_.spawn(stop_, [this](const rt::StopToken& token) { run(token); });
    }
}

void OverdueWatch::forget(const std::weak_ptr<Call>& call) {
    std::weak_ptr<Call> forgotten;  // let go of without mu_
    std::lock_guard g(mu_);
    auto it = std::find_if(calls_.begin(), calls_.end(),
                           [&](const std::weak_ptr<Call>& c) { return same_call(c, call); });
    if (it == calls_.end()) return;
    forgotten = std::move(*it);
    *it = std::move(calls_.back());
    calls_.pop_back();
}

std::size_t OverdueWatch::watched() {
    std::lock_guard g(mu_);
    return calls_.size();
}

bool OverdueWatch::running() {
    std::lock_guard g(mu_);
    return running_;
}

void OverdueWatch::run(const rt::StopToken& token) {
    for (;;) {
        // Looked at under the lock, told and let go of after it: a call may end (and go) when
        // its last reference does.
        std::vector<std::shared_ptr<Call>> looked_at;
        std::vector<Call*> late;
        Clock::time_point wake;
        {
            std::lock_guard g(mu_);
            const Clock::time_point now = Clock::now();
            wake = rt::saturating_add(now, timing_.tick);
            std::vector<std::weak_ptr<Call>> kept;
            for (auto& weak : calls_) {
                std::shared_ptr<Call> call = weak.lock();
                if (!call) continue;
                const Clock::time_point late_at = rt::saturating_add(call->due(), timing_.grace);
                if (late_at <= now) {
                    late.push_back(call.get());
                } else {
                    wake = std::min(wake, late_at);
                    kept.push_back(std::move(weak));
                }
                looked_at.push_back(std::move(call));
            }
            calls_ = std::move(kept);
            if (calls_.empty() && late.empty() && now - last_watch_ >= timing_.idle_limit) {
                return task_ended();
            }
        }
        for (Call* call : late) call->overdue();
        looked_at.clear();
        if (rt::sleep_until(wake, token) == rt::WaitOutcome::Interrupted) {
            std::lock_guard g(mu_);
            return task_ended();
        }
    }
}

// Under mu_; the task touches nothing of the watch afterwards.
void OverdueWatch::task_ended() {
    running_ = false;
    ended_.notify_all();
}

}  // namespace kx::modbus
