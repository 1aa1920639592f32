#include "utils/runtime/runtime.hpp"

#include <pthread.h>

#include <atomic>
#include <system_error>
#include <thread>

namespace kx::rt {

namespace {

// Linux thread names hold 15 bytes plus the terminator.
constexpr std::size_t kMaxThreadName = 15;

thread_local Runtime* t_current = nullptr;

// Every runtime made, newest first: what lives for the process stays reachable.
std::atomic<Runtime*> all_runtimes{nullptr};

}  // namespace

Runtime& Runtime::create(Config config) {
    // Never destroyed: threads of the pool may run until the process ends.
    auto* rt = new Runtime(std::move(config));
    rt->next_ = all_runtimes.load(std::memory_order_relaxed);
    while (!all_runtimes.compare_exchange_weak(rt->next_, rt, std::memory_order_release,
                                               std::memory_order_relaxed)) {
    }
    return *rt;
}

Runtime::Runtime(Config config)
    : config_(std::move(config)), os_thread_name_(config_.thread_name.substr(0, kMaxThreadName)) {}

Runtime* Runtime::current() {
    return t_current;
}

Runtime::Enter::Enter(Runtime& rt) : previous_(t_current) {
    t_current = &rt;
}

Runtime::Enter::~Enter() {
    t_current = previous_;
}

std::size_t Runtime::thread_count() {
    std::lock_guard g(mu_);
    return core_threads_ + extra_threads_;
}

void Runtime::submit(std::shared_ptr<detail::TaskCore> task) {
    bool start = false;
    bool core = false;
    {
        std::lock_guard g(mu_);
        queue_.push_back(std::move(task));
        if (idle_ > 0) {
            --idle_;
            ++notified_;
            work_cv_.notify_one();
            return;
        }
        if (core_threads_ < config_.core_workers) {
            ++core_threads_;
            start = core = true;
        } else if (extra_threads_ < config_.max_blocking) {
            ++extra_threads_;
            start = true;
        }
        // Otherwise the task waits for the first thread to finish its work (or for a join,
        // which runs it inline).
    }
    if (start) start_thread(core);
}

void Runtime::start_thread(bool core) {
    try {
        std::thread([this, core] { worker_main(core); }).detach();
    } catch (const std::system_error&) {
        // The system refused a thread: the queued task waits for another thread or a join.
        std::lock_guard g(mu_);
        --(core ? core_threads_ : extra_threads_);
    }
}

void Runtime::worker_main(bool core) {
    pthread_setname_np(pthread_self(), os_thread_name_.c_str());
    t_current = this;
    std::unique_lock lk(mu_);
    for (;;) {
        while (!queue_.empty()) {
            std::shared_ptr<detail::TaskCore> task = std::move(queue_.front());
            queue_.pop_front();
            lk.unlock();
            task->run_if_pending();
            task.reset();  // the last reference may hold the body's captures
            lk.lock();
        }
        ++idle_;
        const Clock::time_point idle_until = saturating_add(Clock::now(), config_.keep_alive);
        for (;;) {
            if (core) {
                work_cv_.wait(lk);
            } else {
                work_cv_.wait_until(lk, idle_until);
            }
            if (notified_ > 0) {
                --notified_;  // the submitter took us off the idle count
                break;
            }
            if (!core && Clock::now() >= idle_until) {
                --idle_;
                --extra_threads_;
                return;
            }
        }
    }
}

}  // namespace kx::rt
