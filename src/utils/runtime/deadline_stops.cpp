/*
 * Keeps tokens sorted by deadline in a map that stop_at() fills and a spawned task empties. run()
 * sleeps until the first deadline, stops what is due and ends once the map is empty, so a later
 * stop_at() spawns it anew. The map and both flags are guarded by mu_.
 */
#include "utils/runtime/deadline_stops.hpp"

#include <utility>
#include <vector>

#include "utils/runtime/fork.hpp"
#include "utils/runtime/runtimes.hpp"
#include "utils/runtime/wait.hpp"

namespace kx::rt {

DeadlineStops::~DeadlineStops() {
    stop_.request_stop();
    std::unique_lock lk(mu_);
    changed_.wait(lk, [this] { return !running_; });
}

DeadlineStops& DeadlineStops::process_wide() {
    // A child process has its own, on its own runtime, with none of the parent's tokens.
    static constinit PerProcess<DeadlineStops> made;
    return *made.get([](DeadlineStops*) { return new DeadlineStops(main_runtime()); });
}

void DeadlineStops::stop_at(const StopToken& token, Clock::time_point deadline) {
    if (Clock::now() >= deadline) return token.request_stop();
    bool start = false;
    {
        std::lock_guard g(mu_);
        // Only a new earliest deadline cuts the sleep short: with one 10 s away pending, 5 s wakes
        // the task and 12 s does not.
        const bool first = pending_.empty() || deadline < pending_.begin()->first;
        pending_.emplace(deadline, token);
        start = !std::exchange(running_, true);
        if (!start && first) {
            earlier_ = true;
            changed_.notify_all();
        }
    }
    if (start) {
        TallyScope no_call;  // it serves every call's deadlines
        runtime_.spawn(stop_, [this](const StopToken& stop) { run(stop); });
    }
}

std::size_t DeadlineStops::pending() {
    std::lock_guard g(mu_);
    return pending_.size();
}

bool DeadlineStops::running() {
    std::lock_guard g(mu_);
    return running_;
}

void DeadlineStops::run(const StopToken& stop) {
    // Registered before mu_ is taken: a token stopped already runs the callback on this thread,
    // and it locks mu_.
    StopCallback on_stop(stop, [this]() noexcept {
        std::lock_guard g(mu_);
        changed_.notify_all();
    });
    std::unique_lock lk(mu_);
    for (;;) {
        std::vector<StopToken> due;
        const Clock::time_point now = Clock::now();
        while (!pending_.empty() && pending_.begin()->first <= now) {
            due.push_back(std::move(pending_.begin()->second));
            pending_.erase(pending_.begin());
        }
        if (!due.empty()) {
            // Stopped without mu_: a stop resumes the wait's continuation, which may come back.
            lk.unlock();
            for (const StopToken& token : due) token.request_stop();
            due.clear();
            lk.lock();
            continue;
        }
        // Emptiness is seen and running_ cleared in one hold of mu_, so a concurrent stop_at()
        // either has its token seen here or spawns a new task.
        if (pending_.empty()) return task_ended();
        earlier_ = false;
        const WaitOutcome woke = detail::wait_loop(changed_, lk, pending_.begin()->first, stop,
                                                   [this] { return earlier_; });
        if (woke == WaitOutcome::Interrupted) return task_ended();
    }
}

void DeadlineStops::task_ended() {
    running_ = false;
    changed_.notify_all();
}

StopToken child_stopped_after(const StopToken& token, Clock::duration bound) {
    // A huge bound saturates to the clock's maximum; a bound of zero or less gives now, so
    // stop_at() stops the child at once.
    const Clock::time_point deadline = saturating_add(Clock::now(), bound);
    StopToken child = token.child_with_deadline(deadline);
    DeadlineStops::process_wide().stop_at(child, deadline);
    return child;
}

}  // namespace kx::rt
