// Work that runs on the threads that bring it, at most a set number of them at once: a thread
// that finds that many at work queues its job for them and goes on at once; each of them takes
// its share of what was queued, in order, before it goes back to its own business. No thread is
// started for it, and a job never waits for a thread that is free.
#pragma once

#include <algorithm>
#include <cstddef>
#include <deque>
#include <iterator>
#include <mutex>
#include <utility>
#include <vector>

namespace kx::rt {

template <class Job>
class CappedRunners {
public:
    explicit CappedRunners(std::size_t cap) : cap_(cap == 0 ? 1 : cap) {}
    CappedRunners(const CappedRunners&) = delete;
    CappedRunners& operator=(const CappedRunners&) = delete;

    // Runs `run(batch)` on this thread with the job alone, then with its share of the jobs queued
    // meanwhile (the queue split evenly among the threads at work) until none is left, unless
    // `cap` threads run jobs already: then the job waits in the queue for one of them. A batch
    // lets work that needs one resource for every job (a lock) take it once for all.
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
        std::vector<Job> batch;
        batch.push_back(std::move(job));
        while (!batch.empty()) {
            run(batch);
            batch.clear();
            std::lock_guard g(mu_);
            if (queued_.empty()) {
                --running_;
                place.held = false;
                break;
            }
            const std::size_t share = (queued_.size() + running_ - 1) / running_;
            const auto end = queued_.begin() + static_cast<std::ptrdiff_t>(share);
            std::move(queued_.begin(), end, std::back_inserter(batch));
            queued_.erase(queued_.begin(), end);
        }
    }

private:
    const std::size_t cap_;
    std::mutex mu_;  // leaf: its holder only moves jobs and counts
    std::deque<Job> queued_;
    std::size_t running_ = 0;
};

}  // namespace kx::rt
