#include "utils/runtime/runtime.hpp"

#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <system_error>
#include <thread>
#include <utility>

#include "utils/runtime/thread_end.hpp"

namespace kx::rt {

namespace {

// Linux thread names hold 15 bytes plus the terminator.
constexpr std::size_t kMaxThreadName = 15;

thread_local Runtime* t_current = nullptr;
// The pool whose thread this is (a thread running another pool's task inline stays its own
// pool's), and how deep it is in blocking regions.
thread_local Runtime* t_worker_of = nullptr;
thread_local int t_blocking_depth = 0;
// The task that waits for this worker to end its own (Runtime::NextHere), and whether a spawn
// may leave one there now.
thread_local std::shared_ptr<detail::TaskCore> t_next_here;
thread_local bool t_may_keep_next = false;

// How long a queue may stand still before a standby thread joins the pool: far above the time
// a running thread takes to come back for short work, far below a blocking wait.
constexpr auto kStandbyGrace = std::chrono::milliseconds(2);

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

Runtime::Leave::Leave() : previous_(std::exchange(t_current, nullptr)) {}

Runtime::Leave::~Leave() {
    t_current = previous_;
}

std::size_t processor_count() {
    const unsigned n = std::thread::hardware_concurrency();
    return n == 0 ? 1 : n;
}

std::size_t Runtime::thread_count() {
    std::lock_guard g(mu_);
    return core_threads_ + extra_threads_;
}

Runtime::NextHere::NextHere() : previous_(std::exchange(t_may_keep_next, true)) {}

Runtime::NextHere::~NextHere() {
    t_may_keep_next = previous_;
}

bool Runtime::next_waits_here() {
    return static_cast<bool>(t_next_here);
}

void Runtime::let_next_go() {
    if (!t_next_here) return;
    t_worker_of->enqueue(std::move(t_next_here));
}

void Runtime::submit(std::shared_ptr<detail::TaskCore> task) {
    if (t_may_keep_next && t_worker_of == this && t_current == this && t_blocking_depth == 0 &&
        !t_next_here) {
        t_next_here = std::move(task);
        return;
    }
    enqueue(std::move(task));
}

void Runtime::enqueue(std::shared_ptr<detail::TaskCore> task) {
    Staffing staffing;
    {
        std::lock_guard g(mu_);
        queue_.push_back(std::move(task));
        staffing = staff_locked();
    }
    carry_out(staffing);
}

std::size_t Runtime::running_locked() const {
    // Threads being started and threads called from idle count as running.
    return core_threads_ + extra_threads_ - idle_ - blocked_ - (standby_ ? 1 : 0);
}

Runtime::Staffing Runtime::staff_locked() {
    // Threads woken for the queue and not yet there take its tasks: waking another for them
    // only has it find the queue empty.
    if (queue_.size() <= notified_) return {};
    if (idle_ > 0) {
        --idle_;
        ++notified_;
        return {.wake = true};
    }
    if (core_threads_ < config_.core_workers) {
        // The workers stay for the process, so as many as the machine runs at once start
        // together: a burst later finds them there, and what it starts beyond them leaves once it
        // is over. A pool set wider than the machine starts the rest as work comes for them.
        const std::size_t together = std::min(config_.core_workers, processor_count());
        const std::size_t starting = core_threads_ < together ? together - core_threads_ : 1;
        core_threads_ += starting;
        return {.start = Role::Core, .starting = starting};
    }
    if (extra_threads_ >= config_.max_blocking) {
        // The task waits for the first thread to finish its work (or for a join, which runs
        // it inline).
        return {};
    }
    if (running_locked() < config_.core_workers) {
        ++extra_threads_;
        return {.start = Role::Extra};
    }
    // Every running thread may be busy with short work, or blocked where it did not say so:
    // only a queue that does not move for a while tells the second case.
    if (standby_) return {};
    standby_ = true;
    ++extra_threads_;
    return {.start = Role::Standby};
}

void Runtime::carry_out(const Staffing& staffing) {
    // After mu_ is released: a woken thread does not find it still held.
    if (staffing.wake) work_cv_.notify_one();
    if (!staffing.start) return;
    for (std::size_t i = 0; i < staffing.starting; ++i) start_thread(*staffing.start);
}

void Runtime::start_thread(Role role) {
    try {
        std::thread([this, role] {
            begin_kit_thread();
            worker_main(role);
            finish_kit_thread();
        }).detach();
    } catch (const std::system_error&) {
        // The system refused a thread: the queued task waits for another thread or a join.
        std::lock_guard g(mu_);
        if (role == Role::Core) {
            --core_threads_;
        } else {
            --extra_threads_;
            if (role == Role::Standby) standby_ = false;
        }
    }
}

bool Runtime::stand_by(std::unique_lock<std::mutex>& lk) {
    for (;;) {
        if (queue_.empty()) {
            standby_ = false;
            --extra_threads_;
            return false;
        }
        const std::uint64_t seen = taken_;
        const Clock::time_point until = Clock::now() + kStandbyGrace;
        while (Clock::now() < until) standby_cv_.wait_until(lk, until);
        if (!queue_.empty() && taken_ == seen) break;
    }
    // Nothing was taken for a whole grace period: the pool's threads block. This thread takes
    // the first task; whatever waits behind it gets the pool's attention again.
    standby_ = false;
    if (queue_.size() > 1) {
        const Staffing more = staff_locked();
        lk.unlock();
        carry_out(more);
        lk.lock();
    }
    return true;
}

void Runtime::worker_main(Role role) {
    pthread_setname_np(pthread_self(), os_thread_name_.c_str());
    t_current = this;
    t_worker_of = this;
    std::unique_lock lk(mu_);
    if (role == Role::Standby && !stand_by(lk)) return;
    const bool core = role == Role::Core;
    for (;;) {
        while (!queue_.empty()) {
            std::shared_ptr<detail::TaskCore> task = std::move(queue_.front());
            queue_.pop_front();
            ++taken_;
            lk.unlock();
            task->run_if_pending();
            task.reset();  // the last reference may hold the body's captures
            while (t_next_here) std::exchange(t_next_here, nullptr)->run_if_pending();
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

void Runtime::enter_blocking() {
    Staffing staffing;
    {
        std::lock_guard g(mu_);
        ++blocked_;
        staffing = staff_locked();
    }
    carry_out(staffing);
}

void Runtime::leave_blocking() {
    std::lock_guard g(mu_);
    --blocked_;
}

// --- blocking regions ------------------------------------------------------------------------

namespace {
std::atomic<void (*)()> before_blocking{nullptr};
}  // namespace

bool on_pool_thread() {
    return t_worker_of != nullptr;
}

void set_before_blocking(void (*hook)()) {
    before_blocking.store(hook, std::memory_order_release);
}

bool BlockingRegion::would_enter() const {
    return !entered_ && t_worker_of != nullptr && t_blocking_depth == 0;
}

void BlockingRegion::enter() {
    if (entered_) return;
    entered_ = true;
    if (t_blocking_depth++ == 0 && t_worker_of != nullptr) {
        Runtime::let_next_go();  // what waits for this thread's task must not wait for this wait
        if (auto hook = before_blocking.load(std::memory_order_acquire)) hook();
        pool_ = t_worker_of;
        pool_->enter_blocking();
    }
}

BlockingRegion::~BlockingRegion() {
    if (!entered_) return;
    --t_blocking_depth;
    if (pool_ != nullptr) pool_->leave_blocking();
}

}  // namespace kx::rt
