// Work that runs on the threads that bring it. One of them runs the jobs as a rule: a thread that
// finds another at work queues its job for it and goes on at once, and the runner takes what was
// queued, in order, before it goes back to its own business. A thread that may not run a job
// itself has a thread started for it when nobody runs jobs. Work that holds one resource for
// every job (the interpreter lock) goes fastest so. A job that takes long (it blocks, or waits)
// holds its runner: once a runner has been in one job for the stall time, a thread that brings a
// job, or the watcher of the queue, adds a runner, up to a cap, as an executor gives a job a thread
// of its own while its threads are busy. So jobs that block run side by side on as many threads
// as the cap allows, and jobs that do not run on one. The watcher sleeps until a runner may have
// stalled, or, at the cap, until a runner leaves or the cap changes: the runners take the queued
// jobs themselves meanwhile, so a queue behind blocked runners wakes nobody.
#pragma once

#include <algorithm>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "utils/runtime/clock.hpp"
#include "utils/runtime/stop_token.hpp"
#include "utils/runtime/wait.hpp"

namespace kx::rt {

template <class Job>
class CappedRunners {
public:
    CappedRunners(std::size_t cap, Clock::duration stall)
        : cap_(cap == 0 ? 1 : cap), stall_(stall) {}
    CappedRunners(const CappedRunners&) = delete;
    CappedRunners& operator=(const CappedRunners&) = delete;

    // The most runners at once from now on (at least one); those running already go on.
    void set_cap(std::size_t cap) {
        std::lock_guard g(mu_);
        const std::size_t before = std::exchange(cap_, cap == 0 ? 1 : cap);
        if (cap_ != before) changed_locked();
    }

    // Runs `run(job, next)` on this thread when nobody runs jobs, or when a runner has been in one
    // job for the stall time and fewer than the cap run; else queues the job and returns at once.
    // `next()` gives the runner its next job, or nothing once none is queued (the runner has left
    // then). True when the job was queued and nobody watches the queue yet: the caller starts a
    // watcher, a thread that calls watch().
    template <class Run>
    [[nodiscard]] bool run_or_queue(Job job, Run&& run) {
        std::size_t slot = 0;
        {
            std::lock_guard g(mu_);
            const Clock::time_point now = Clock::now();
            if (!starts_.empty() && !may_add(now)) {
                queued_.push_back(std::move(job));
                return !std::exchange(watched_, true);
            }
            slot = take_slot(now);
        }
        run_as_runner(slot, std::move(job), std::forward<Run>(run));
        return false;
    }

    // For a thread that may not run jobs itself (it may hold what a job would wait for): queues
    // the job, and when nobody runs jobs, or a runner has been in one job for the stall time and
    // fewer than the cap run, takes the first queued job for a new runner (`start(job)` starts a
    // thread that calls run_taken()). True when the job was queued and nobody watches the queue
    // yet: the caller starts a watcher.
    template <class Start>
    [[nodiscard]] bool queue_or_start(Job job, Start&& start) {
        std::optional<Job> taken;
        {
            std::lock_guard g(mu_);
            queued_.push_back(std::move(job));
            const Clock::time_point now = Clock::now();
            if (!may_add(now)) return !std::exchange(watched_, true);
            taken_slots_.push_back(take_slot(now));
            taken.emplace(std::move(queued_.front()));
            queued_.pop_front();
        }
        start(std::move(*taken));
        return false;
    }

    // The watcher's thread: looks at the queue (see look()) and sleeps until its next look, or
    // until a runner leaves its place or the cap changes, until nothing is queued any more. Its
    // sleeps count as blocking for a pool's thread.
    template <class Start>
    void watch(Start&& start) {
        std::unique_lock lk(mu_);
        while (const std::optional<Clock::time_point> next = look_locked(lk, start)) {
            const std::uint64_t seen = changes_;
            std::optional<Clock::time_point> until;
            if (*next != Clock::time_point::max()) until = *next;
            (void)detail::wait_loop(changed_, lk, until, StopToken{},
                                    [&] { return changes_ != seen; });
        }
    }

    // One look of the watcher: when a runner has been in one job for the stall time and fewer than
    // the cap run, takes the first queued job for a new runner (`start(job)` starts a thread that
    // calls run_taken()). Gives when to look again: nothing once nothing is queued (the watcher
    // leaves, and the next queued job calls for a new one); Clock::time_point::max() while the cap
    // is reached, when only a runner that leaves or a new cap can let it add one; else the moment
    // the first runner will have been in its job for the stall time, and a stall time after it
    // added a runner.
    template <class Start>
    std::optional<Clock::time_point> look(Start&& start) {
        std::unique_lock lk(mu_);
        return look_locked(lk, start);
    }

    // On the thread that start() started: runs the job it took, and what follows, as a runner.
    template <class Run>
    void run_taken(Job job, Run&& run) {
        std::size_t slot = 0;
        {
            std::lock_guard g(mu_);
            slot = taken_slots_.front();
            taken_slots_.pop_front();
        }
        run_as_runner(slot, std::move(job), std::forward<Run>(run));
    }

private:
    template <class Start>
    std::optional<Clock::time_point> look_locked(std::unique_lock<std::mutex>& lk, Start& start) {
        if (queued_.empty()) {
            watched_ = false;
            return std::nullopt;
        }
        const Clock::time_point now = Clock::now();
        if (may_add(now)) {
            // Its place is taken now, so that the cap holds while the thread starts.
            taken_slots_.push_back(take_slot(now));
            Job taken(std::move(queued_.front()));
            queued_.pop_front();
            lk.unlock();
            start(std::move(taken));
            lk.lock();
            return saturating_add(now, stall_);
        }
        if (running_locked() >= cap_) return Clock::time_point::max();
        Clock::time_point first = Clock::time_point::max();
        for (const auto& started : starts_) {
            if (started) first = std::min(first, *started);
        }
        return saturating_add(first, stall_);
    }

    // Under mu_: what the watcher's next look depends on, besides the clock, has changed.
    void changed_locked() {
        ++changes_;
        changed_.notify_one();
    }

    // Under mu_: whether another runner may be added: fewer than the cap run, and a runner has been
    // in one job for the stall time, or none runs (the last one stopped short of the queue's end).
    bool may_add(Clock::time_point now) const {
        const std::size_t running = running_locked();
        if (running >= cap_) return false;
        if (running == 0) return true;
        return std::any_of(starts_.begin(), starts_.end(),
                           [&](const auto& start) { return start && now - *start >= stall_; });
    }

    // Under mu_: how many runners hold a place.
    std::size_t running_locked() const {
        return static_cast<std::size_t>(std::count_if(
            starts_.begin(), starts_.end(), [](const auto& start) { return start.has_value(); }));
    }

    // Under mu_: a runner's place, with its job started now.
    std::size_t take_slot(Clock::time_point now) {
        const auto free = std::find(starts_.begin(), starts_.end(), std::nullopt);
        if (free != starts_.end()) {
            *free = now;
            return static_cast<std::size_t>(free - starts_.begin());
        }
        starts_.emplace_back(now);
        return starts_.size() - 1;
    }

    // Under mu_: the runner leaves its place.
    void leave_slot(std::size_t slot) {
        starts_[slot].reset();
        while (!starts_.empty() && !starts_.back()) starts_.pop_back();
        if (watched_) changed_locked();
    }

    template <class Run>
    void run_as_runner(std::size_t slot, Job job, Run&& run) {
        // A job that unwinds this thread (the interpreter ends it) leaves its place to others.
        struct Place {
            CappedRunners& runners;
            std::size_t slot;
            bool held = true;
            ~Place() {
                if (!held) return;
                std::lock_guard g(runners.mu_);
                runners.leave_slot(slot);
            }
        } place{*this, slot};
        run(job, [&]() -> std::optional<Job> {
            std::lock_guard g(mu_);
            if (queued_.empty()) {
                leave_slot(slot);
                place.held = false;
                return std::nullopt;
            }
            starts_[slot] = Clock::now();
            std::optional<Job> next(std::move(queued_.front()));
            queued_.pop_front();
            return next;
        });
        // A run that stopped before it asked for the end of the queue leaves the rest to others.
        if (place.held) {
            std::lock_guard g(mu_);
            leave_slot(slot);
            place.held = false;
        }
    }

    std::size_t cap_;
    const Clock::duration stall_;
    std::mutex mu_;  // leaf: its holder only moves jobs and counts
    std::deque<Job> queued_;
    // When each runner started the job it is in, by place (empty: a free place).
    std::vector<std::optional<Clock::time_point>> starts_;
    // The places taken for runners that watch() starts, in the order started.
    std::deque<std::size_t> taken_slots_;
    bool watched_ = false;             // a watcher looks at the queue
    std::condition_variable changed_;  // the watcher sleeps on it between looks
    std::uint64_t changes_ = 0;        // bumped with each notification of `changed_`
};

}  // namespace kx::rt
