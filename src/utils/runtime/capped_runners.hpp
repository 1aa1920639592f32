// Work that runs on the threads that bring it. One of them runs the jobs as a rule: a thread that
// finds another at work queues its job for it and goes on at once, and the runner takes what was
// queued, in order, before it goes back to its own business. Work that holds one resource for
// every job (the interpreter lock) goes fastest so. Only when the runners have started no job for
// a while (a job blocks) does a thread that brings one, or the watcher of the queue, add a runner,
// up to a cap: a job waits for a blocked one no longer than that while and the cap allow.
#pragma once

#include <cstddef>
#include <deque>
#include <mutex>
#include <optional>
#include <utility>

#include "utils/runtime/clock.hpp"

namespace kx::rt {

template <class Job>
class CappedRunners {
public:
    CappedRunners(std::size_t cap, Clock::duration stall)
        : cap_(cap == 0 ? 1 : cap), stall_(stall) {}
    CappedRunners(const CappedRunners&) = delete;
    CappedRunners& operator=(const CappedRunners&) = delete;

    // How long the runners may start no job before another one is added.
    Clock::duration stall() const { return stall_; }

    // Runs `run(job, next)` on this thread when nobody runs jobs, or when the runners started none
    // within the stall time and fewer than the cap run; else queues the job and returns at once.
    // `next()` gives the runner its next job, or nothing once none is queued (the runner has left
    // then). True when the job was queued and nobody watches the queue yet: the caller starts a
    // watcher, a thread that calls watch() until it says false.
    template <class Run>
    [[nodiscard]] bool run_or_queue(Job job, Run&& run) {
        {
            std::lock_guard g(mu_);
            const Clock::time_point now = Clock::now();
            if (running_ > 0 && !(running_ < cap_ && now - last_start_ >= stall_)) {
                queued_.push_back(std::move(job));
                return !std::exchange(watched_, true);
            }
            ++running_;
            last_start_ = now;
        }
        run_as_runner(std::move(job), std::forward<Run>(run));
        return false;
    }

    // The watcher, every stall time while jobs are queued: when the runners started none within
    // the stall time and fewer than the cap run, takes the first queued job for a new runner
    // (`start(job)` starts a thread that calls run_taken()). False once nothing is queued: the
    // watcher leaves, and the next queued job calls for a new one.
    template <class Start>
    bool watch(Start&& start) {
        std::optional<Job> taken;
        {
            std::lock_guard g(mu_);
            if (queued_.empty()) {
                watched_ = false;
                return false;
            }
            const Clock::time_point now = Clock::now();
            if (running_ < cap_ && now - last_start_ >= stall_) {
                ++running_;
                last_start_ = now;
                taken.emplace(std::move(queued_.front()));
                queued_.pop_front();
            }
        }
        if (taken) start(std::move(*taken));
        return true;
    }

    // On the thread that start() started: runs the job it took, and what follows, as a runner.
    template <class Run>
    void run_taken(Job job, Run&& run) {
        run_as_runner(std::move(job), std::forward<Run>(run));
    }

private:
    template <class Run>
    void run_as_runner(Job job, Run&& run) {
        // A job that unwinds this thread (the interpreter ends it) leaves its place to others.
        struct Place {
            CappedRunners& runners;
            bool held = true;
            ~Place() {
                if (!held) return;
                std::lock_guard g(runners.mu_);
                --runners.running_;
            }
        } place{*this};
        run(job, [&]() -> std::optional<Job> {
            std::lock_guard g(mu_);
            if (queued_.empty()) {
                --running_;
                place.held = false;
                return std::nullopt;
            }
            last_start_ = Clock::now();
            std::optional<Job> next(std::move(queued_.front()));
            queued_.pop_front();
            return next;
        });
        // A run that stopped before it asked for the end of the queue leaves the rest to others.
        if (place.held) {
            std::lock_guard g(mu_);
            --running_;
            place.held = false;
        }
    }

    const std::size_t cap_;
    const Clock::duration stall_;
    std::mutex mu_;  // leaf: its holder only moves jobs and counts
    std::deque<Job> queued_;
    std::size_t running_ = 0;
    Clock::time_point last_start_{};  // when a runner last started a job
    bool watched_ = false;            // a watcher looks at the queue
};

}  // namespace kx::rt
