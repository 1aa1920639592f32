// A runtime is a named pool of threads that runs tasks: plain functions that may block on I/O.
// It keeps `core_workers` threads for good, as many as the machine runs at once started with its
// first task (none before), and grows with extra threads up to `core_workers + max_blocking` only
// for work that blocks: when a task waits while fewer than `core_workers` threads are running (the
// others wait inside a BlockingRegion), or when no queued task has been taken for a short grace
// period (its threads block somewhere unmarked). Extra threads leave after `keep_alive` without
// work. A runtime is never destroyed: its threads are detached and it lives until the process ends.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>

#include "utils/runtime/blocking_region.hpp"
#include "utils/runtime/join_handle.hpp"
#include "utils/runtime/stop_token.hpp"
#include "utils/runtime/task.hpp"

namespace kx::rt {

// The threads the machine runs at once (at least one).
std::size_t processor_count();

class Runtime {
public:
    struct Config {
        std::string name;
        // Borne by every thread of the pool; Linux keeps the first 15 bytes.
        std::string thread_name;
        std::size_t core_workers = 1;
        std::size_t max_blocking = 0;
        std::chrono::milliseconds keep_alive{500};
    };

    // A new runtime, kept for the process (on a process-wide list, never destroyed).
    static Runtime& create(Config config);

    // The runtime the calling thread runs inside: its own runtime on a worker, the runtime of a
    // task being run inline by a joiner, or the one of the innermost Enter scope; else null.
    static Runtime* current();

    // Marks the calling thread as running inside `rt` (a thread that blocks on it) for the
    // scope's lifetime.
    class Enter {
    public:
        explicit Enter(Runtime& rt);
        ~Enter();
        Enter(const Enter&) = delete;
        Enter& operator=(const Enter&) = delete;

    private:
        Runtime* previous_;
    };

    // Marks the calling thread as running no runtime's work for the scope's lifetime: a thread
    // of a pool that runs the caller's Python code (log handlers), where a kit call may wait as
    // on any thread of the caller's. Its waits still count as blocking for its pool.
    class Leave {
    public:
        Leave();
        ~Leave();
        Leave(const Leave&) = delete;
        Leave& operator=(const Leave&) = delete;

    private:
        Runtime* previous_;
    };

    // For a task about to end: a task spawned inside the scope, on a worker of the pool it is
    // spawned on and outside every blocking region, waits for this thread, which runs it once the
    // task is done, without waking another (the next waiter of a lock the task lets go). One
    // such task at most; any further one goes to the pool's queue. The thread lets the one it
    // keeps go to the pool (see let_next_go) before anything on it may wait.
    class NextHere {
    public:
        NextHere();
        ~NextHere();
        NextHere(const NextHere&) = delete;
        NextHere& operator=(const NextHere&) = delete;

    private:
        bool previous_;
    };

    // Whether a task waits for this thread (see NextHere).
    static bool next_waits_here();
    // Hands the task that waits for this thread, if any, to its pool's queue, with a thread for
    // it: for a thread that may wait, or run other work first, before its task ends.
    static void let_next_go();

    Runtime(const Runtime&) = delete;
    Runtime& operator=(const Runtime&) = delete;

    const std::string& name() const { return config_.name; }
    // The name the threads bear (truncated to what Linux keeps).
    const std::string& thread_name() const { return os_thread_name_; }
    std::size_t max_threads() const { return config_.core_workers + config_.max_blocking; }
    // Threads alive now (a racy snapshot, for tests and diagnostics).
    std::size_t thread_count();

    // Runs `f(const StopToken&)` on the pool with a fresh root token; its result type R (void
    // allowed, a Result<X> stays a Result<X>) is what the handle's join gives back.
    template <class F>
    auto spawn(F&& f) {
        return spawn(StopToken::root(), std::forward<F>(f));
    }

    // As above, with the given token as the task's token.
    template <class F>
    auto spawn(StopToken token, F&& f) {
        using Fn = std::decay_t<F>;
        using R = std::remove_cvref_t<std::invoke_result_t<Fn&, const StopToken&>>;
        auto task =
            std::make_shared<detail::Task<R, Fn>>(*this, std::move(token), std::forward<F>(f));
        submit(task);
        return JoinHandle<R>(std::move(task));
    }

private:
    friend class BlockingRegion;

    // A standby thread watches a queue that no thread could take at once, and becomes an extra
    // worker when nothing was taken for a whole grace period.
    enum class Role { Core, Extra, Standby };
    // What the queued tasks need, decided under mu_ and carried out after it.
    struct Staffing {
        bool wake = false;
        std::optional<Role> start{};
        std::size_t starting = 1;  // how many threads of that role
    };

    explicit Runtime(Config config);
    ~Runtime() = default;  // never called

    void submit(std::shared_ptr<detail::TaskCore> task);
    void enqueue(std::shared_ptr<detail::TaskCore> task);
    Staffing staff_locked();
    void carry_out(const Staffing& staffing);
    std::size_t running_locked() const;
    void start_thread(Role role);
    void worker_main(Role role);
    bool stand_by(std::unique_lock<std::mutex>& lk);
    void enter_blocking();
    void leave_blocking();

    const Config config_;
    const std::string os_thread_name_;

    std::mutex mu_;
    std::condition_variable work_cv_;
    std::deque<std::shared_ptr<detail::TaskCore>> queue_;
    std::size_t core_threads_ = 0;
    std::size_t extra_threads_ = 0;
    std::size_t idle_ = 0;                // threads waiting for work and not yet called
    std::size_t notified_ = 0;            // wake-ups handed out and not yet taken
    std::size_t blocked_ = 0;             // threads inside a BlockingRegion
    bool standby_ = false;                // a standby thread watches the queue (counted as extra)
    std::uint64_t taken_ = 0;             // tasks taken from the queue so far
    std::condition_variable standby_cv_;  // never notified: the standby's grace period
    Runtime* next_ = nullptr;             // the runtime made before this one
};

}  // namespace kx::rt
