// The shared state of one spawned task: its body, its stop token, its outcome, and the claim
// that makes sure exactly one thread (a worker, a joiner running it inline, or a cancel) starts
// it.
#pragma once

#include <cxxabi.h>
#include <fmt/format.h>

#include <condition_variable>
#include <cstdint>
#include <exception>
#include <functional>
#include <mutex>
#include <optional>
#include <type_traits>
#include <utility>

#include "utils/result.hpp"
#include "utils/runtime/call_tally.hpp"
#include "utils/runtime/clock.hpp"
#include "utils/runtime/panic_message.hpp"
#include "utils/runtime/stop_token.hpp"

namespace kx::rt {

class Runtime;

namespace detail {

// Ids come from one process-wide counter; the first task is 1.
std::uint64_t next_task_id();

class TaskCore {
public:
    // The task works for the call the spawning thread works for (see call_tally.hpp).
    TaskCore(Runtime& owner, StopToken token)
        : id_(next_task_id()), owner_(&owner), token_(std::move(token)), tally_(current_tally()) {}
    virtual ~TaskCore() = default;
    TaskCore(const TaskCore&) = delete;
    TaskCore& operator=(const TaskCore&) = delete;

    std::uint64_t id() const { return id_; }
    const StopToken& token() const { return token_; }
    Runtime& owner() const { return *owner_; }
    // The tally of the call the task works for (null: none).
    TallyRef& tally() { return tally_; }

    // A worker's entry: runs the body unless a joiner or a cancel got to the task first.
    void run_if_pending();
    // Stops the token; a task that has not started yet ends cancelled without running its body.
    void cancel();
    bool is_finished();
    // Runs the task on this thread (as if on its runtime) when it has not started yet; returns
    // whether it did, once the body has returned. A waiter for a task whose pool has no thread
    // free never waits forever this way.
    bool run_here_if_pending();
    // Ready once the task has finished. A task that has not started yet is run inline on this
    // thread (run_here_if_pending); otherwise the wait ends early on `deadline` (TimedOut) or
    // when `waiter` stops (Interrupted).
    WaitOutcome wait_finished(std::optional<Clock::time_point> deadline, const StopToken& waiter);

protected:
    // Runs the body (or only drops it, when `run` is false, with a cancelled outcome) and stores
    // the outcome. Called once, by the thread that claimed the task, without `mu_`.
    virtual void complete(bool run) = 0;

    bool claim();
    void run_claimed(bool run);

    std::mutex mu_;  // state_; the outcome is read under it once state_ is Finished

private:
    enum class State { Pending, Running, Finished };

    const std::uint64_t id_;
    Runtime* const owner_;
    const StopToken token_;
    TallyRef tally_;
    std::condition_variable finished_cv_;
    State state_ = State::Pending;
};

template <class T>
class TaskState : public TaskCore {
public:
    using TaskCore::TaskCore;

    // The outcome of a finished task, once; a second take is a misuse reported as a panic.
    Result<T> take_outcome() {
        std::lock_guard g(mu_);
        if (!outcome_) return Error::panic(fmt::format("task {} was joined already", id()));
        Result<T> out = std::move(*outcome_);
        outcome_.reset();
        return out;
    }

    // The outcome goes to `receiver` instead of waiting for a join: on the thread that ends the
    // task, or on this one at once when it has ended already. No lock is held while it runs.
    void hand_outcome_to(std::function<void(Result<T>)> receiver) {
        std::unique_lock g(mu_);
        if (!outcome_) {
            receiver_ = std::move(receiver);
            return;
        }
        Result<T> out = std::move(*outcome_);
        outcome_.reset();
        g.unlock();
        receiver(std::move(out));
    }

protected:
    // Keeps the outcome for a join, or hands it to the receiver given meanwhile.
    void settle(Result<T> out) {
        std::unique_lock g(mu_);
        if (!receiver_) {
            outcome_ = std::move(out);
            return;
        }
        std::function<void(Result<T>)> receiver = std::move(receiver_);
        g.unlock();
        receiver(std::move(out));
    }

private:
    std::optional<Result<T>> outcome_;
    std::function<void(Result<T>)> receiver_;
};

template <class T, class F>
class Task final : public TaskState<T> {
public:
    template <class G>
    Task(Runtime& owner, StopToken token, G&& fn)
        : TaskState<T>(owner, std::move(token)), fn_(std::in_place, std::forward<G>(fn)) {}

private:
    void complete(bool run) override {
        std::optional<Result<T>> out;
        if (!run) {
            out.emplace(Error::runtime(cancelled_message(this->id())));
        } else {
            try {
                if constexpr (std::is_void_v<T>) {
                    (*fn_)(this->token());
                    out.emplace();
                } else {
                    out.emplace((*fn_)(this->token()));
                }
            } catch (abi::__forced_unwind&) {
                throw;
            } catch (const std::exception& e) {
                out.emplace(Error::runtime(panicked_message(this->id(), e.what())));
            } catch (...) {
                out.emplace(Error::runtime(panicked_message(this->id())));
            }
        }
        // What the body captured is released before anyone learns that the task ended.
        fn_.reset();
        this->settle(std::move(*out));
    }

    std::optional<F> fn_;
};

// A task whose body runs in pieces on whichever threads resume it (the continuations of its
// waits), holding no thread between them. It runs from the outset: a join waits for its end and
// never runs it inline, and cancel() only stops its token, which every wait of its pieces heeds.
template <class T>
class PieceTask final : public TaskState<T> {
public:
    PieceTask(Runtime& owner, StopToken token) : TaskState<T>(owner, std::move(token)) {
        this->claim();
    }

    // Runs one piece on this thread; an exception escaping it ends the task as a panic.
    template <class F>
    void run_piece(F&& piece) {
        TallyScope counted(this->tally(), TallyScope::Carried{});
        try {
            std::forward<F>(piece)();
        } catch (abi::__forced_unwind&) {
            throw;
        } catch (const std::exception& e) {
            end(Error::runtime(panicked_message(this->id(), e.what())));
        } catch (...) {
            end(Error::runtime(panicked_message(this->id())));
        }
    }

    // The task's outcome; once. The caller lets go of what the pieces hold before it ends the
    // task: nobody learns of the end before that.
    void end(Result<T> out) {
        {
            std::lock_guard g(this->mu_);
            if (ended_) return;
            ended_ = true;
        }
        outcome_.emplace(std::move(out));
        this->run_claimed(true);
    }

private:
    void complete(bool) override { this->settle(std::move(*outcome_)); }

    bool ended_ = false;  // under mu_
    std::optional<Result<T>> outcome_;
};

}  // namespace detail
}  // namespace kx::rt
