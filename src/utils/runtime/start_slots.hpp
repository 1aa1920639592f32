// As many running bodies at once as an executor runs threads: a start that finds every slot taken
// is kept, not its thread, and runs when a slot is handed to it. The work a burst of calls can do
// at once (host callables, handlers) then holds as many threads as the executor would, and the
// rest wait without one.
//
// Nothing may wait on a slot for ever: a body that holds one may wait for a call that is parked
// here (a host callable that awaits the kit on its caller's loop). When no slot has been freed for
// a whole stall while starts wait, the first of them runs past the width, one more each stall,
// until slots move again.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>

#include "utils/runtime/clock.hpp"

namespace kx::rt {

class StartSlots : public std::enable_shared_from_this<StartSlots> {
public:
    StartSlots(std::size_t width, Clock::duration stall);
    StartSlots(const StartSlots&) = delete;
    StartSlots& operator=(const StartSlots&) = delete;

    // Any thread, holding nothing `start` waits for: true when a slot is the caller's now (it
    // calls leave() once its body is done); else `start` is kept, and runs, holding the slot it
    // was handed, on the thread that frees one or on a spare thread past a stall. `start` must
    // only hand its body to a pool: it runs where a slot is freed.
    bool enter_or_park(std::function<void()> start);

    // Frees the caller's slot, or hands it to the first start kept.
    void leave();

    // For tests: bodies that hold a slot now, and starts kept.
    std::size_t running() const;
    std::size_t parked() const;

private:
    void watch();

    const std::size_t width_;
    const Clock::duration stall_;
    mutable std::mutex mu_;  // leaf: its holder only moves starts and counts
    std::condition_variable parked_gone_;
    std::deque<std::function<void()>> parked_;
    std::size_t running_ = 0;
    Clock::time_point moved_{};  // the last time a slot was freed or handed, or a wait began
    bool watching_ = false;
};

}  // namespace kx::rt
