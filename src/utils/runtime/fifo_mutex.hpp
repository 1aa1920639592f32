// The kit's mutex: holds its value, serves waiters first come first served, and every wait on it
// is a stop point (see FifoLock for the queueing rules).
#pragma once

#include <memory>
#include <optional>
#include <type_traits>
#include <utility>
#include <variant>

#include "utils/result.hpp"
#include "utils/runtime/clock.hpp"
#include "utils/runtime/fifo_lock.hpp"
#include "utils/runtime/stop_token.hpp"

namespace kx::rt {

class Runtime;

// T = std::monostate (the default) gives a plain lock without a value.
template <class T = std::monostate>
class FifoMutex {
public:
    class Guard {
    public:
        Guard(Guard&& other) noexcept : owner_(std::exchange(other.owner_, nullptr)) {}
        Guard& operator=(Guard&& other) noexcept {
            if (this != &other) {
                unlock();
                owner_ = std::exchange(other.owner_, nullptr);
            }
            return *this;
        }
        Guard(const Guard&) = delete;
        Guard& operator=(const Guard&) = delete;
        ~Guard() { unlock(); }

        T& operator*() const { return owner_->value_; }
        T* operator->() const { return &owner_->value_; }
        bool owns_lock() const { return owner_ != nullptr; }

        // Asks to be told whenever another caller queues for the lock while this guard holds
        // it (see ContentionHook): the holder's work then waits for someone else, and a
        // contender can finish it.
        void notify_contention(std::weak_ptr<ContentionHook> hook) const {
            owner_->lock_.notify_contention(std::move(hook));
        }

        // Releases early; the guard is empty afterwards.
        void unlock() {
            if (owner_ != nullptr) std::exchange(owner_, nullptr)->lock_.unlock();
        }

    private:
        friend class FifoMutex;
        explicit Guard(FifoMutex* owner) : owner_(owner) {}
        FifoMutex* owner_;
    };

    template <class... Args>
    explicit FifoMutex(Args&&... args) : value_(std::forward<Args>(args)...) {}
    FifoMutex(const FifoMutex&) = delete;
    FifoMutex& operator=(const FifoMutex&) = delete;

    // Waits without a time limit; Error::cancelled() when the token stops first.
    Result<Guard> lock(const StopToken& token) { return lock_impl(std::nullopt, token); }

    // Error kind TimedOut (empty message) when `deadline` passes first, Error::cancelled() when
    // the token stops first. The caller words its own time-out message.
    Result<Guard> lock_until(Clock::time_point deadline, const StopToken& token) {
        return lock_impl(deadline, token);
    }

    // As lock(), holding no thread while it waits: `continuation(Result<Guard>)` runs as a task
    // on `runtime` once the lock is handed to it, in the same arrival order as lock(). It gets
    // Error::cancelled() instead when the token stops while it waits (it leaves the queue), or
    // when the token has stopped by the time it runs (the lock passes on).
    template <class F>
    void lock_async(const StopToken& token, Runtime& runtime, F&& continuation) {
        class Waiter final : public detail::FifoLock::Continuation {
        public:
            Waiter(FifoMutex* owner, F&& k) : owner_(owner), k_(std::forward<F>(k)) {}

        private:
            void resume(bool granted) override {
                if (granted) {
                    k_(Result<Guard>(Guard(owner_)));
                } else {
                    k_(Result<Guard>(Error::cancelled()));
                }
            }
            FifoMutex* owner_;
            std::decay_t<F> k_;
        };
        lock_.lock_async(std::make_shared<Waiter>(this, std::forward<F>(continuation)), runtime,
                         token);
    }

    std::optional<Guard> try_lock() {
        if (!lock_.try_lock()) return std::nullopt;
        return Guard(this);
    }

    // The value without the lock, for an owner that knows that no thread holds the lock or waits
    // for it, or that every one that may is gone (its parent's threads, to a forked child).
    T& unguarded() { return value_; }
    // See FifoLock::forget_parent_threads.
    void forget_parent_threads() { lock_.forget_parent_threads(); }

    // For tests and diagnostics only: racy snapshots.
    bool is_locked() { return lock_.is_locked(); }
    std::size_t queued() { return lock_.queued(); }

private:
    Result<Guard> lock_impl(std::optional<Clock::time_point> deadline, const StopToken& token) {
        switch (lock_.lock_until(deadline, token)) {
            case WaitOutcome::Ready:
                return Guard(this);
            case WaitOutcome::TimedOut:
                return Error{ErrorKind::TimedOut, {}};
            case WaitOutcome::Interrupted:
                break;
        }
        return Error::cancelled();
    }

    detail::FifoLock lock_;
    T value_;
};

}  // namespace kx::rt
