// As many running bodies at once as an executor runs threads: a start that finds every slot taken
// is kept, not its thread, and resumes on a pool when a slot is handed to it. The work a burst of
// calls can do at once (host callables, handlers) then holds as many threads as the executor
// would, and the rest wait without one, each as a small record.
//
// A kept start whose token stops leaves the queue at once and resumes without a slot: the call
// its caller gave up never gets one, and what it holds (a lock) goes back at once.
//
// Nothing may wait on a slot for ever: a body that holds one may wait for a call that is kept
// here (a host callable that awaits the kit on its caller's loop). When no slot has been freed for
// a whole stall while starts wait, the first of them runs past the width, one more each stall,
// until slots move again.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>

#include "utils/runtime/clock.hpp"
#include "utils/runtime/stop_token.hpp"

namespace kx::rt {

class Runtime;

class StartSlots : public std::enable_shared_from_this<StartSlots> {
public:
    // `resume_on`: the pool kept starts resume on.
    StartSlots(std::size_t width, Clock::duration stall, Runtime& resume_on);
    StartSlots(const StartSlots&) = delete;
    StartSlots& operator=(const StartSlots&) = delete;

    // Any thread, holding nothing a kept start waits for: true when a slot is the caller's now
    // (it calls leave() once its body is done), and `resume` is dropped. Else `resume` is kept and
    // runs once, as a task on the pool, never inline: `resume(true)` holding the slot handed to
    // it (it calls leave()), or `resume(false)` without one when `token` stops while it is kept
    // (at once when it is stopped already).
    bool enter_or_park(const StopToken& token, std::function<void(bool granted)> resume);

    // Frees the caller's slot, or hands it to the first start kept.
    void leave();

    // On a pool's thread, before a body that holds a slot runs: until run_handed_here(), a slot
    // that this thread hands to a kept start (its body's end frees it) resumes that start on this
    // thread, once its body is done, instead of waking another, as an executor's worker takes the
    // next work item itself. True for the outermost such stretch of the thread, which alone runs
    // them (an inner one's handed starts wait for it): chains of bodies then run one after
    // another, not one inside the other.
    static bool begin_handing_here();
    // After the body of the outermost stretch: runs the starts handed here, in order, and those
    // their bodies hand here in turn, then ends the stretch.
    static void run_handed_here();

    // For tests: bodies that hold a slot now, and starts kept.
    std::size_t running() const;
    std::size_t parked() const;

private:
    struct Kept;
    using Queue = std::list<std::shared_ptr<Kept>>;
    struct Withdraw {
        StartSlots* slots;
        Kept* kept;
        void operator()() const noexcept { slots->withdraw(kept); }
    };
    struct Kept {
        std::function<void(bool)> resume;
        Queue::iterator where;
        bool queued = false;  // under mu_
        std::optional<StopCallback<Withdraw>> on_stop;
    };

    void watch();
    void withdraw(Kept* kept);
    void dispatch(std::shared_ptr<Kept> kept, bool granted);

    const std::size_t width_;
    const Clock::duration stall_;
    Runtime& resume_on_;
    mutable std::mutex mu_;  // leaf: its holder only moves starts and counts
    std::condition_variable parked_gone_;
    Queue parked_;
    std::size_t running_ = 0;
    Clock::time_point moved_{};  // the last time a slot was freed or handed, or a wait began
    bool watching_ = false;
};

}  // namespace kx::rt
