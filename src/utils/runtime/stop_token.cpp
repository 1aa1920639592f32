/*
 * Carries a stop down a tree of states whose links only point upwards: a callback registers with
 * its own state and its ancestors, so a stop of any of them finds it directly. An atomic claim
 * settles which scope, or which registering or destroying thread, has the callback, so it runs at
 * most once. Deadlines are compared with the clock only when asked about, and passing one invokes
 * no callback.
 */
#include "utils/runtime/stop_token.hpp"

#include <algorithm>

namespace kx::rt {

namespace detail {

void StopState::request_stop() {
    std::unique_lock lk(mu);
    // A repeated request returns at once, even while the first is still running callbacks.
    if (stopped.load(std::memory_order_relaxed)) return;
    stopped.store(true, std::memory_order_release);
    while (!callbacks.empty()) {
        StopCallbackBase* cb = callbacks.back();
        callbacks.pop_back();
        if (!cb->claim(this)) continue;  // run by another scope, or being destroyed
        bool destroyed = false;
        cb->invoker_ = std::this_thread::get_id();
        // The flag lives on this stack frame, so it can still be read after the callback object is
        // gone.
        cb->destroyed_flag_ = &destroyed;
        // Unlocked because the callback may come back to this state, for instance to destroy its
        // own registration.
        lk.unlock();
        cb->invoke();
        lk.lock();
        // The callback may have destroyed its own registration while it ran.
        if (!destroyed) {
            cb->destroyed_flag_ = nullptr;
            cb->done_ = true;
        }
        callback_done.notify_all();
    }
}

bool StopCallbackBase::claim(void* by) {
    void* expected = nullptr;
    return claimed_by_.compare_exchange_strong(expected, by, std::memory_order_acq_rel);
}

void StopCallbackBase::attach() {
    if (!state_) return;
    bool stopped_already = false;
    for (StopState* node = state_.get(); node != nullptr; node = node->parent.get()) {
        std::lock_guard g(node->mu);
        if (node->stopped.load(std::memory_order_relaxed)) {
            stopped_already = true;
            break;
        }
        // The flag is tested and the callback added under one lock, so a concurrent stop is either
        // seen here or finds the callback in the list.
        node->callbacks.push_back(this);
    }
    if (stopped_already && claim(this)) {
        // Claimed by ourselves: detach() will see `this` and not wait.
        invoke();
    }
}

void StopCallbackBase::detach() {
    if (!state_) return;
    void* expected = nullptr;
    // Winning the claim here keeps a later stop from invoking an object that is being destroyed.
    if (!claimed_by_.compare_exchange_strong(expected, this, std::memory_order_acq_rel) &&
        expected != this) {
        // A scope claimed the invocation: wait for it unless it runs on this very thread (the
        // callback destroying itself).
        auto* by = static_cast<StopState*>(expected);
        std::unique_lock lk(by->mu);
        if (invoker_ == std::this_thread::get_id()) {
            if (destroyed_flag_ != nullptr) *destroyed_flag_ = true;
        } else {
            by->callback_done.wait(lk, [&] { return done_; });
        }
    }
    // Every list must drop the pointer before the object's memory goes. Each lock also waits out a
    // request_stop() that has popped it and is about to try its claim.
    for (StopState* node = state_.get(); node != nullptr; node = node->parent.get()) {
        std::lock_guard g(node->mu);
        auto& v = node->callbacks;
        v.erase(std::remove(v.begin(), v.end(), this), v.end());
    }
}

}  // namespace detail

StopToken StopToken::root() {
    return StopToken(std::make_shared<detail::StopState>());
}

StopToken StopToken::make_child(std::optional<Clock::time_point> own_deadline) const {
    auto s = std::make_shared<detail::StopState>();
    s->parent = state_;
    s->own_deadline = own_deadline;
    // The inherited limit is folded in here, so stop_requested() need not read the ancestors'
    // deadlines. With a parent due in 5 seconds and an own deadline of 10, the token stops at 5,
    // while own_deadline_passed() stays false until 10.
    s->deadline = earliest(own_deadline, state_ ? state_->deadline : std::nullopt);
    return StopToken(std::move(s));
}

StopToken StopToken::child() const {
    return make_child(std::nullopt);
}

StopToken StopToken::child_with_deadline(Clock::time_point deadline) const {
    return make_child(deadline);
}

void StopToken::request_stop() const {
    if (state_) state_->request_stop();
}

bool StopToken::stop_requested() const {
    if (!state_) return false;
    for (const detail::StopState* node = state_.get(); node != nullptr; node = node->parent.get()) {
        if (node->stopped.load(std::memory_order_acquire)) return true;
    }
    return state_->deadline && Clock::now() >= *state_->deadline;
}

std::optional<Clock::time_point> StopToken::deadline() const {
    return state_ ? state_->deadline : std::nullopt;
}

bool StopToken::own_deadline_passed() const {
    return state_ && state_->own_deadline && Clock::now() >= *state_->own_deadline;
}

}  // namespace kx::rt
