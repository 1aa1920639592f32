// Cooperative cancellation. A StopToken is a cheap handle on one scope of a tree of scopes:
// stopping a scope stops every scope below it, and a scope may carry a deadline that counts as
// a stop once it passes. Blocking waits register a StopCallback so that a stop requested on any
// ancestor wakes them at once; deadlines are honoured by the waits' own wake-up times.
#pragma once

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

#include "utils/runtime/clock.hpp"

namespace kx::rt {

class StopToken;

namespace detail {

class StopCallbackBase;

struct StopState {
    std::shared_ptr<StopState> parent;
    std::optional<Clock::time_point> own_deadline;
    std::optional<Clock::time_point> deadline;  // earliest along the chain to the root
    std::atomic<bool> stopped{false};

    std::mutex mu;
    std::condition_variable callback_done;  // signalled when a callback invocation ends
    std::vector<StopCallbackBase*> callbacks;

    void request_stop();
};

// A registration on every scope from the token's own up to its root. It is invoked at most once,
// by the first of those scopes to be stopped (or at once when one is stopped already).
class StopCallbackBase {
public:
    StopCallbackBase(const StopCallbackBase&) = delete;
    StopCallbackBase& operator=(const StopCallbackBase&) = delete;

protected:
    explicit StopCallbackBase(std::shared_ptr<StopState> state) : state_(std::move(state)) {}
    ~StopCallbackBase() = default;

    // Must be called by the most-derived constructor and destructor respectively.
    void attach();
    void detach();

private:
    friend struct StopState;
    virtual void invoke() noexcept = 0;

    // Claims the single invocation; returns false when someone else (or detach) claimed it.
    bool claim(void* by);

    std::shared_ptr<StopState> state_;
    // Who claimed the invocation: null = nobody yet; `this` = detach claimed it (never runs).
    std::atomic<void*> claimed_by_{nullptr};
    // Set under the invoking scope's mutex.
    std::thread::id invoker_;
    bool done_ = false;
    bool* destroyed_flag_ = nullptr;
};

}  // namespace detail

class StopToken {
public:
    // A token that never stops.
    StopToken() = default;

    // A fresh scope with no parent.
    static StopToken root();

    // A scope below this one: stopped when this one is, or on its own.
    StopToken child() const;
    // Like child(), with a deadline after which the new scope counts as stopped.
    StopToken child_with_deadline(Clock::time_point deadline) const;

    // Stops this scope and every scope below it. No effect on a default token.
    void request_stop() const;

    // This scope or an ancestor was stopped, or a deadline of the chain has passed.
    bool stop_requested() const;
    // The earliest deadline along the chain, if any.
    std::optional<Clock::time_point> deadline() const;
    // The deadline this very scope added has passed (what turns an interruption into the
    // scope's own time-out).
    bool own_deadline_passed() const;
    // Whether this token can ever stop.
    bool stop_possible() const { return state_ != nullptr; }

private:
    template <class F>
    friend class StopCallback;

    explicit StopToken(std::shared_ptr<detail::StopState> state) : state_(std::move(state)) {}
    StopToken make_child(std::optional<Clock::time_point> own_deadline) const;

    std::shared_ptr<detail::StopState> state_;
};

// Runs `f` once when the token (or an ancestor) is stopped; at once, on the registering thread,
// when it is stopped already. The destructor waits for an invocation running on another thread,
// so `f` may refer to locals that outlive this object. Deadlines do not invoke callbacks.
// `f` must not throw.
template <class F>
class StopCallback final : private detail::StopCallbackBase {
public:
    template <class G>
    StopCallback(const StopToken& token, G&& f)
        : detail::StopCallbackBase(token.state_), f_(std::forward<G>(f)) {
        attach();
    }
    ~StopCallback() { detach(); }

private:
    void invoke() noexcept override { f_(); }
    F f_;
};

template <class G>
StopCallback(const StopToken&, G&&) -> StopCallback<std::decay_t<G>>;

}  // namespace kx::rt
