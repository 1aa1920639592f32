/*
 * Hands queued work to threads that wait on one condition variable, and starts a detached thread
 * when the waiting ones are all spoken for. The queue and both counts change only under mu_, while
 * the work itself runs outside it.
 */
#include "utils/runtime/spare_threads.hpp"

#include <cxxabi.h>

#include <chrono>
#include <system_error>
#include <thread>
#include <utility>

#include "utils/runtime/fork.hpp"
#include "utils/runtime/thread_end.hpp"

namespace kx::rt {

bool SpareThreads::run(std::function<void()> work) {
    {
        std::lock_guard g(mu_);
        queued_.push_back(std::move(work));
        // A notified thread stays in idle_ until it takes its item, so the two sizes compare
        // fairly: with 2 idle, a second item is covered and a third needs a new thread.
        if (idle_ >= queued_.size()) {
            work_come_.notify_one();
            return true;
        }
        ++threads_;
    }
    try {
        std::thread([this] {
            begin_kit_thread();
            serve();
            finish_kit_thread();
        }).detach();
        return true;
    } catch (const std::system_error&) {
        std::lock_guard g(mu_);
        --threads_;
        // Another thread may have taken it meanwhile; else it never runs.
        if (idle_ >= queued_.size()) return true;
        queued_.pop_back();
        return false;
    }
}

void SpareThreads::serve() {
    std::unique_lock lk(mu_);
    for (;;) {
        const Clock::time_point until = Clock::now() + linger_;
        ++idle_;
        while (queued_.empty()) {
            // The queue is looked at again after a time-out, as run() may have counted on this
            // thread just before it woke.
            if (work_come_.wait_until(lk, until) == std::cv_status::timeout && queued_.empty()) {
                --idle_;
                --threads_;
                return;
            }
        }
        --idle_;
        std::function<void()> work = std::move(queued_.front());
        queued_.pop_front();
        lk.unlock();
        try {
            work();
        } catch (abi::__forced_unwind&) {
            // The interpreter ends this thread: it is one fewer.
            lk.lock();
            --threads_;
            // Rethrown because glibc aborts the process when a forced unwind is swallowed.
            throw;
        }
        // Destroys the captures while mu_ is free, since a destructor among them may call run().
        work = nullptr;
        lk.lock();
    }
}

std::size_t SpareThreads::threads() const {
    std::lock_guard g(mu_);
    return threads_;
}

std::size_t SpareThreads::waiting() const {
    std::lock_guard g(mu_);
    return idle_;
}

SpareThreads& spare_threads() {
    static constinit PerProcess<SpareThreads> made;
    return *made.get(
        [](SpareThreads*) { return new SpareThreads(std::chrono::milliseconds(500)); });
}

}  // namespace kx::rt
