// Plain threads of the kit's own, outside every runtime's pool, for work that must go on whatever
// those pools are doing: a burst of calls may hold every thread a pool would start (each waits on
// a line, a lock or a host callable), and records handed over behind them would reach their
// handlers only once those calls end. A thread that finishes its work waits for more for a short
// while, so that a burst reuses a few threads, then leaves: none stays once the burst is over.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>

#include "utils/runtime/clock.hpp"

namespace kx::rt {

class SpareThreads {
public:
    explicit SpareThreads(Clock::duration linger) : linger_(linger) {}
    SpareThreads(const SpareThreads&) = delete;
    SpareThreads& operator=(const SpareThreads&) = delete;

    // Any thread, holding nothing the work waits for: runs `work` on a thread of these that waits
    // for work, or on a new one. False when the system made no thread: the work did not run.
    bool run(std::function<void()> work);

    // For tests: how many threads there are now, at work or waiting for it.
    std::size_t threads() const;
    // For tests: how many of them wait for work now.
    std::size_t waiting() const;

private:
    void serve();

    const Clock::duration linger_;
    mutable std::mutex mu_;  // leaf: its holder only moves work and counts
    std::condition_variable work_come_;
    std::deque<std::function<void()>> queued_;
    std::size_t idle_ = 0;
    std::size_t threads_ = 0;
};

// The process's spare threads (a forked child makes its own): each leaves half a second after
// its last work.
SpareThreads& spare_threads();

}  // namespace kx::rt
