#include "utils/runtime/fifo_lock.hpp"

#include "utils/runtime/wait.hpp"

namespace kx::rt::detail {

bool FifoLock::try_lock() {
    std::lock_guard g(mu_);
    if (locked_) return false;
    locked_ = true;
    return true;
}

WaitOutcome FifoLock::lock_until(std::optional<Clock::time_point> deadline,
                                 const StopToken& token) {
    Waiter w;
    {
        std::lock_guard g(mu_);
        if (!locked_) {
            locked_ = true;
            return WaitOutcome::Ready;
        }
        // The place in the queue is taken now, before the stop callback is registered (which
        // must happen without `mu_`: a token stopped already runs it on this thread).
        enqueue(&w);
    }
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

void FifoLock::unlock() {
    std::lock_guard g(mu_);
    if (head_ == nullptr) {
        locked_ = false;
        return;
    }
    Waiter* w = head_;
    remove(w);
    w->granted = true;
    // Under mu_: the waiter cannot return (and destroy its cv) before this call ends.
    w->cv.notify_one();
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
