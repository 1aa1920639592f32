// The queueing lock behind FifoMutex: waiters are served strictly in arrival order and an unlock
// hands the lock straight to the first waiter, so nobody barges past a queue. A waiter either
// blocks its thread, or is a continuation that holds no thread while it waits.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>

#include "utils/runtime/call_tally.hpp"
#include "utils/runtime/clock.hpp"
#include "utils/runtime/stop_token.hpp"

namespace kx::rt {

class Runtime;

// What a lock's holder asks to be told when another caller queues for the lock: a holder whose
// work waits for someone else (an event loop) can then finish it without that someone.
class ContentionHook {
public:
    virtual ~ContentionHook() = default;
    // On the queueing caller's thread, outside the lock's own mutex; it must not block.
    // `waiter_blocks` tells a caller that blocks its thread from a continuation that holds none.
    virtual void contended(bool waiter_blocks) = 0;
};

namespace detail {

class FifoLock {
public:
    class Continuation;

private:
    struct Waiter {
        std::condition_variable cv;
        bool granted = false;
        Continuation* continuation = nullptr;  // null for a blocking waiter
        Waiter* prev = nullptr;
        Waiter* next = nullptr;
    };

public:
    // A waiter without a thread. It takes its place in the same queue as blocking waiters; when
    // the lock is handed to it, or its token stops while it waits (it then leaves the queue and
    // its place passes on), it resumes as a task on its runtime: never inline on the thread that
    // unlocks or stops, and never under a lock. One that finds its token stopped when it resumes
    // after a hand-off passes the lock on instead.
    class Continuation {
    public:
        Continuation() = default;
        virtual ~Continuation() = default;
        Continuation(const Continuation&) = delete;
        Continuation& operator=(const Continuation&) = delete;

    private:
        friend class FifoLock;

        // Runs once, on the runtime: `granted` says whether the lock is now the caller's.
        virtual void resume(bool granted) = 0;
        void finish(bool granted);

        struct OnStop {
            FifoLock* lock;
            Continuation* waiter;
            void operator()() const noexcept { lock->withdraw(waiter); }
        };
        // Where it stands, under the lock's mu_.
        enum class State { Arriving, Queued, Granted, Withdrawn };

        Waiter node_;
        FifoLock* lock_ = nullptr;
        Runtime* runtime_ = nullptr;
        StopToken token_;
        TallyRef tally_;  // the call it waits for: its resumption works for it
        std::optional<StopCallback<OnStop>> on_stop_;
        State state_ = State::Arriving;
        std::shared_ptr<Continuation> queued_self_;  // keeps it alive while it is queued
    };

    FifoLock() = default;
    FifoLock(const FifoLock&) = delete;
    FifoLock& operator=(const FifoLock&) = delete;

    // Takes the lock when it is free and nobody is queued.
    bool try_lock();
    // Ready means the caller now holds the lock. A free lock is taken even when the token is
    // stopped already; otherwise the caller queues until the lock is handed to it, `deadline`
    // passes (TimedOut) or the token stops (Interrupted); a waiter that gives up leaves the
    // queue.
    WaitOutcome lock_until(std::optional<Clock::time_point> deadline, const StopToken& token);
    // Takes the lock for `waiter` when it is free (even when the token is stopped already), else
    // queues it; either way `waiter` resumes later as a task on `runtime` (see Continuation).
    void lock_async(std::shared_ptr<Continuation> waiter, Runtime& runtime, const StopToken& token);
    // Hands the lock to the first waiter, or frees it; the holder's contention hook is forgotten.
    void unlock();
    // For the holder: `hook` is told whenever a caller queues for the lock, at once when one is
    // queued already, until the lock is next unlocked.
    void notify_contention(std::weak_ptr<ContentionHook> hook);

    // In a forked child, before any thread of the child uses the lock: forgets its holder and its
    // waiters, threads and calls of the parent that never go on here (a queued continuation is
    // left as it is, never resumed).
    void forget_parent_threads();

    // For tests and diagnostics.
    bool is_locked();
    std::size_t queued();

private:
    void enqueue(Waiter* w);
    void remove(Waiter* w);
    // A continuation's token stopped: out of the queue, resumed without the lock.
    void withdraw(Continuation* waiter);
    static void dispatch(std::shared_ptr<Continuation> waiter, bool granted);

    std::mutex mu_;
    // Invariant: a non-empty queue implies `locked_`: the lock passes from holder to waiter
    // without ever being free in between.
    bool locked_ = false;
    Waiter* head_ = nullptr;
    Waiter* tail_ = nullptr;
    std::size_t queued_ = 0;
    std::weak_ptr<ContentionHook> contention_;  // the holder's
};

}  // namespace detail
}  // namespace kx::rt
