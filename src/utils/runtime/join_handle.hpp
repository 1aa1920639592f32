// The handle on a spawned task: its outcome, its cancellation. Dropping it detaches the task.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <utility>

#include "utils/result.hpp"
#include "utils/runtime/clock.hpp"
#include "utils/runtime/stop_token.hpp"
#include "utils/runtime/task.hpp"

namespace kx::rt {

template <class T>
class JoinHandle {
public:
    JoinHandle() = default;
    explicit JoinHandle(std::shared_ptr<detail::TaskState<T>> task) : task_(std::move(task)) {}

    bool valid() const { return task_ != nullptr; }
    std::uint64_t id() const { return task_->id(); }
    // The task's own token (what cancel() stops).
    const StopToken& stop_token() const { return task_->token(); }

    // Requests a stop of the task's token. A task that has not started yet never runs its body
    // and ends with "task {id} was cancelled"; a running one sees the stop at its next stop point
    // and its outcome is whatever its body returns.
    void cancel() const { task_->cancel(); }
    bool is_finished() const { return task_->is_finished(); }

    // The task's outcome: its value; Runtime error "task {id} was cancelled", "task {id}
    // panicked with message \"...\"" or "task {id} panicked". A task that has not started yet
    // runs inline on the calling thread. Error::cancelled() when `waiter` stops first (the task
    // goes on; join again later). The outcome can be taken once.
    Result<T> join(const StopToken& waiter) { return join_impl(std::nullopt, waiter); }
    // As join(), with Error kind TimedOut (empty message) when `deadline` passes first.
    Result<T> join_until(Clock::time_point deadline, const StopToken& waiter) {
        return join_impl(deadline, waiter);
    }

    // Lets the task run on without anyone waiting for it.
    void detach() { task_.reset(); }
    // The same, with its outcome handed to `receiver` when it ends (see
    // TaskState::hand_outcome_to), for a caller that must not let it pass unseen.
    void detach(std::function<void(Result<T>)> receiver) {
        if (task_) task_->hand_outcome_to(std::move(receiver));
        task_.reset();
    }

    // The task, for a waiter that may have to run it (see UnboundedChannel::set_feeder).
    std::weak_ptr<detail::TaskCore> task() const { return task_; }

private:
    Result<T> join_impl(std::optional<Clock::time_point> deadline, const StopToken& waiter) {
        if (!task_) return Error::panic("join on an empty JoinHandle");
        switch (task_->wait_finished(deadline, waiter)) {
            case WaitOutcome::Ready:
                return task_->take_outcome();
            case WaitOutcome::TimedOut:
                return Error{ErrorKind::TimedOut, {}};
            case WaitOutcome::Interrupted:
                break;
        }
        return Error::cancelled();
    }

    std::shared_ptr<detail::TaskState<T>> task_;
};

}  // namespace kx::rt
