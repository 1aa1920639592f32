// The cell of one enumeration member's shared object: empty, being made, or made.
//
// At most one thread at a time runs the initialiser; others wait until it finishes. A failed
// initialiser leaves the cell empty, so the next request (or a waiter) tries again. Once made,
// the cell never changes.
//
// get_or_make() adds the interpreter-lock discipline: the caller holds a lock (the GIL) that the
// initialiser also needs, so the lock is given up before waiting and taken again by the
// initialiser itself; a waiter that kept it would block the filler forever. The lock is a
// template parameter so that native tests can stand in for the GIL.
#pragma once

#include <cxxabi.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <thread>

namespace kx::proto {

class MemberCell {
public:
    // The made object, or null (acquire load; never blocks).
    void* get() const { return state_.load(std::memory_order_acquire) == kMade ? value_ : nullptr; }

    // Returns the object, running `init` (returns the object or null on failure) when the cell
    // is empty. Returns null when this call's own `init` failed, and also, without waiting, when
    // the calling thread is the one filling the cell (a re-entrant request that would wait for
    // itself).
    template <class Init>
    void* get_or_init(Init&& init) {
        std::unique_lock lock(mutex_);
        for (;;) {
            const int state = state_.load(std::memory_order_acquire);
            if (state == kMade) return value_;
            if (state == kEmpty) break;
            if (filler_ == std::this_thread::get_id()) return nullptr;
            changed_.wait(lock);
        }
        state_.store(kBeingMade, std::memory_order_relaxed);
        filler_ = std::this_thread::get_id();
        lock.unlock();

        // Back to empty on every way out but success, exceptions included, and wake the waiters.
        struct Finish {
            MemberCell& cell;
            void* made = nullptr;
            ~Finish() {
                std::lock_guard guard(cell.mutex_);
                cell.filler_ = std::thread::id();
                if (made) cell.value_ = made;
                cell.state_.store(made ? kMade : kEmpty, std::memory_order_release);
                cell.changed_.notify_all();
            }
        } finish{*this};
        finish.made = init();
        return finish.made;
    }

    // The caller holds `lock` (release() gives it up, acquire() takes it back) and holds it
    // again on return. `make` runs with `lock` held and returns the object or null.
    template <class Lock, class Make>
    void* get_or_make(Lock& lock, Make&& make) {
        if (void* made = get()) return made;
        lock.release();
        bool held = false;
        void* result = nullptr;
        try {
            result = get_or_init([&]() -> void* {
                lock.acquire();
                held = true;
                return make();
            });
        } catch (abi::__forced_unwind&) {
            throw;
        } catch (...) {
            if (!held) lock.acquire();
            throw;
        }
        if (!held) lock.acquire();
        return result;
    }

private:
    static constexpr int kEmpty = 0;
    static constexpr int kBeingMade = 1;
    static constexpr int kMade = 2;

    std::atomic<int> state_{kEmpty};
    void* value_ = nullptr;
    std::thread::id filler_;  // under mutex_
    std::mutex mutex_;
    std::condition_variable changed_;
};

}  // namespace kx::proto
