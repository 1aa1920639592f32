// Work that runs on the threads that bring it, at most a set number of them at once: a thread
// that finds that many at work queues its job for them and goes on at once; each of them takes
// what was queued, in order, before it goes back to its own business. No thread is started for
// it, and a job never waits for a thread that is free.
#pragma once

#include <cstddef>
#include <deque>
#include <mutex>
#include <optional>
#include <utility>

namespace kx::rt {

template <class Job>
class CappedRunners {
public:
    explicit CappedRunners(std::size_t cap) : cap_(cap == 0 ? 1 : cap) {}
    CappedRunners(const CappedRunners&) = delete;
    CappedRunners& operator=(const CappedRunners&) = delete;

    // Runs `run(job)` on this thread, then every job queued meanwhile, unless `cap` threads
    // run jobs already: then the job waits in the queue for one of them.
    template <class Run>
    void run_or_queue(Job job, Run&& run) {
        {
            std::lock_guard g(mu_);
            if (running_ >= cap_) {
                queued_.push_back(std::move(job));
                return;
            }
            ++running_;
        }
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
        std::optional<Job> next(std::move(job));
        while (next) {
            run(*next);
            next.reset();
            std::lock_guard g(mu_);
            if (queued_.empty()) {
                --running_;
                place.held = false;
            } else {
                next.emplace(std::move(queued_.front()));
                queued_.pop_front();
            }
        }
    }

private:
    const std::size_t cap_;
    std::mutex mu_;  // leaf: its holder only moves jobs and counts
    std::deque<Job> queued_;
    std::size_t running_ = 0;
};

}  // namespace kx::rt
