#include "utils/runtime/task.hpp"

#include <atomic>

#include "utils/runtime/runtime.hpp"
#include "utils/runtime/wait.hpp"

namespace kx::rt::detail {

std::uint64_t next_task_id() {
    static std::atomic<std::uint64_t> counter{1};
    return counter.fetch_add(1, std::memory_order_relaxed);
}

bool TaskCore::claim() {
    std::lock_guard g(mu_);
    if (state_ != State::Pending) return false;
    state_ = State::Running;
    return true;
}

void TaskCore::run_claimed(bool run) {
    {
        TallyScope counted(tally_, TallyScope::Carried{});
        complete(run);
    }
    std::lock_guard g(mu_);
    state_ = State::Finished;
    finished_cv_.notify_all();
}

void TaskCore::run_if_pending() {
    if (claim()) run_claimed(true);
}

void TaskCore::cancel() {
    // Claimed before the stop, so a pending task is certain never to start.
    const bool claimed = claim();
    token_.request_stop();
    if (claimed) run_claimed(false);
}

bool TaskCore::is_finished() {
    std::lock_guard g(mu_);
    return state_ == State::Finished;
}

bool TaskCore::run_here_if_pending() {
    if (!claim()) return false;
    {
        Runtime::Enter inside(*owner_);
        run_claimed(true);
    }
    Runtime::let_next_go();  // the task that waited for this one goes on, and this thread too
    return true;
}

WaitOutcome TaskCore::wait_finished(std::optional<Clock::time_point> deadline,
                                    const StopToken& waiter) {
    {
        std::unique_lock lk(mu_);
        if (state_ == State::Finished) return WaitOutcome::Ready;
        if (state_ == State::Pending && waiter.stop_requested()) return WaitOutcome::Interrupted;
    }
    // Running it here rather than waiting for a worker means a join never deadlocks a pool
    // whose threads are all busy joining.
    if (run_here_if_pending()) return WaitOutcome::Ready;
    StopCallback on_stop(waiter, [this]() noexcept {
        std::lock_guard g(mu_);
        finished_cv_.notify_all();
    });
    std::unique_lock lk(mu_);  // released before `on_stop` is destroyed
    return wait_loop(finished_cv_, lk, deadline, waiter,
                     [this] { return state_ == State::Finished; });
}

}  // namespace kx::rt::detail
