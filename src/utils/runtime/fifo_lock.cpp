#include "utils/runtime/fifo_lock.hpp"

#include <new>
#include <utility>

#include "utils/runtime/runtime.hpp"
#include "utils/runtime/wait.hpp"

namespace kx::rt::detail {

namespace {

void tell(const std::weak_ptr<ContentionHook>& hook, bool waiter_blocks) {
    if (auto told = hook.lock()) told->contended(waiter_blocks);
}

}  // namespace

bool FifoLock::try_lock() {
    std::lock_guard g(mu_);
    if (locked_) return false;
    locked_ = true;
    return true;
}

WaitOutcome FifoLock::lock_until(std::optional<Clock::time_point> deadline,
                                 const StopToken& token) {
    Waiter w;
    std::weak_ptr<ContentionHook> holder;
    {
        std::lock_guard g(mu_);
        if (!locked_) {
            locked_ = true;
            return WaitOutcome::Ready;
        }
        // The place in the queue is taken now, before the stop callback is registered (which
        // must happen without `mu_`: a token stopped already runs it on this thread).
        enqueue(&w);
        holder = contention_;
    }
    tell(holder, true);
    StopCallback on_stop(token, [this, &w]() noexcept {
        std::lock_guard g(mu_);
        w.cv.notify_one();
    });
    std::unique_lock lk(mu_);
    // A hand-off counts before a stop or a time-out: once granted, the lock is this waiter's,
    // whatever woke it. Giving up and granting are decided under `mu_`, so a waiter that gives
    // up is still queued and no hand-off is lost.
    const WaitOutcome outcome = wait_loop(w.cv, lk, deadline, token, [&] { return w.granted; });
    if (outcome != WaitOutcome::Ready) remove(&w);
    lk.unlock();  // before `on_stop` goes: its destructor may wait for a callback that needs mu_
    return outcome;
}

void FifoLock::lock_async(std::shared_ptr<Continuation> waiter, Runtime& runtime,
                          const StopToken& token) {
    waiter->lock_ = this;
    waiter->runtime_ = &runtime;
    waiter->token_ = token;
    waiter->tally_ = current_tally();
    waiter->node_.continuation = waiter.get();
    if (try_lock()) {
        waiter->state_ = Continuation::State::Granted;
        return dispatch(std::move(waiter), true);
    }
    // Registered before it queues and without mu_: a token stopped already runs the callback
    // here, which then finds the waiter still arriving.
    waiter->on_stop_.emplace(token, Continuation::OnStop{this, waiter.get()});
    bool granted = false;
    bool queued = false;
    std::weak_ptr<ContentionHook> holder;
    {
        std::lock_guard g(mu_);
        if (waiter->state_ != Continuation::State::Withdrawn) {
            if (locked_) {
                waiter->state_ = Continuation::State::Queued;
                waiter->queued_self_ = waiter;
                enqueue(&waiter->node_);
                holder = contention_;
                queued = true;
            } else {
                // Freed meanwhile.
                locked_ = true;
                waiter->state_ = Continuation::State::Granted;
                granted = true;
            }
        }
    }
    if (queued) return tell(holder, false);
    dispatch(std::move(waiter), granted);
}

void FifoLock::withdraw(Continuation* waiter) {
    std::shared_ptr<Continuation> leaving;
    {
        std::lock_guard g(mu_);
        switch (waiter->state_) {
            case Continuation::State::Arriving:
                waiter->state_ = Continuation::State::Withdrawn;  // lock_async resumes it
                return;
            case Continuation::State::Queued:
                // Not the head's hand-off: the lock stays with its holder, the queue closes up.
                remove(&waiter->node_);
                waiter->state_ = Continuation::State::Withdrawn;
                leaving = std::move(waiter->queued_self_);
                break;
            case Continuation::State::Granted:
            case Continuation::State::Withdrawn:
                return;
        }
    }
    dispatch(std::move(leaving), false);
}

void FifoLock::dispatch(std::shared_ptr<Continuation> waiter, bool granted) {
    Runtime& runtime = *waiter->runtime_;
    StopToken token = waiter->token_;
    // Spawned by whoever hands the lock over: the task works for the waiter's call.
    TallyScope counted(waiter->tally_, TallyScope::Carried{});
    runtime.spawn(std::move(token), [waiter = std::move(waiter), granted](const StopToken&) {
        waiter->finish(granted);
    });
}

void FifoLock::Continuation::finish(bool granted) {
    on_stop_.reset();  // waits for a stop callback that runs on another thread
    if (granted && token_.stop_requested()) {
        // Given up after the hand-off: the lock goes on to the next waiter.
        lock_->unlock();
        granted = false;
    }
    resume(granted);
}

void FifoLock::unlock() {
    std::shared_ptr<Continuation> handed;
    std::weak_ptr<ContentionHook> forgotten;  // let go of without mu_
    {
        std::lock_guard g(mu_);
        forgotten = std::move(contention_);
        if (head_ == nullptr) {
            locked_ = false;
            return;
        }
        Waiter* w = head_;
        remove(w);
        if (w->continuation == nullptr) {
            w->granted = true;
            // Under mu_: the waiter cannot return (and destroy its cv) before this call ends.
            w->cv.notify_one();
            return;
        }
        w->continuation->state_ = Continuation::State::Granted;
        handed = std::move(w->continuation->queued_self_);
    }
    dispatch(std::move(handed), true);
}

void FifoLock::forget_parent_threads() {
    // A thread of the parent may have been inside `mu_`: a fresh one takes its place.
    new (&mu_) std::mutex;
    locked_ = false;
    head_ = tail_ = nullptr;
    queued_ = 0;
    // The holder told of contention is the parent's call; its reference is left behind.
    new (&contention_) std::weak_ptr<ContentionHook>();
}

void FifoLock::notify_contention(std::weak_ptr<ContentionHook> hook) {
    bool queued = false;
    {
        std::lock_guard g(mu_);
        contention_ = hook;
        queued = head_ != nullptr;
    }
    if (queued) tell(hook, true);
}

bool FifoLock::is_locked() {
    std::lock_guard g(mu_);
    return locked_;
}

std::size_t FifoLock::queued() {
    std::lock_guard g(mu_);
    return queued_;
}

void FifoLock::enqueue(Waiter* w) {
    w->prev = tail_;
    w->next = nullptr;
    if (tail_ != nullptr) {
        tail_->next = w;
    } else {
        head_ = w;
    }
    tail_ = w;
    ++queued_;
}

void FifoLock::remove(Waiter* w) {
    if (w->prev != nullptr) {
        w->prev->next = w->next;
    } else {
        head_ = w->next;
    }
    if (w->next != nullptr) {
        w->next->prev = w->prev;
    } else {
        tail_ = w->prev;
    }
    w->prev = w->next = nullptr;
    --queued_;
}

}  // namespace kx::rt::detail
