// Processes forked while the kit runs. A child keeps only the thread that forked: the parent's
// other threads are gone from it in the middle of whatever they were doing, with whatever locks
// they held and whatever queues and counters they were changing. The child never waits for them:
//
// - fork_generation() tells a process from the one it was forked from. An at-fork handler counts
//   the fork in the child before anything else runs there.
// - PerProcess<T> holds a process-wide object that the kit's threads own or use (a runtime, a slot
//   they lock, a queue they fill): each process makes its own on first use. The parent's object
//   stays behind in the child as it was, unused and never destroyed.
// - ForkStamp marks an object that belongs to the process that made it (a context's transport, a
//   loop's completion queue): one that a child inherited is left alone there, never used for
//   work and never destroyed. ForkLocal<T> is a thread's own registry (a thread_local) that the
//   forking thread starts afresh in the child.
#pragma once

#include <atomic>
#include <cstdint>
#include <new>

namespace kx::rt {

// 0 in the process that loaded the kit; in a forked child, one more than in its parent.
std::uint64_t fork_generation();

// Whether the object that keeps it was made in another process (an ancestor this one was forked
// from).
class ForkStamp {
public:
    ForkStamp() : generation_(fork_generation()) {}
    bool inherited() const { return generation_ != fork_generation(); }

private:
    std::uint64_t generation_;
};

// A process-wide object made on first use in each process. Keep it in a static (its constant
// initialization takes no guard that a parent's thread could hold at a fork); what it made is
// never destroyed.
template <class T>
class PerProcess {
public:
    constexpr PerProcess() = default;
    PerProcess(const PerProcess&) = delete;
    PerProcess& operator=(const PerProcess&) = delete;

    // This process's object. Made on first use by `make(left_behind)`, which gets the object of
    // the process this one was forked from (null in the first process) to copy what still holds
    // from it, without using it otherwise, and returns a new object, or null when none can be
    // made now (asked again, it is tried again). Two threads making the first one at the same time
    // may both call `make`: one object is kept, the other is left unused.
    template <class Make>
    T* get(Make&& make) {
        const std::uint64_t generation = fork_generation();
        Made* made = made_.load(std::memory_order_acquire);
        if (made != nullptr && made->generation == generation) return made->object;
        T* object = make(made != nullptr ? made->object : nullptr);
        if (object == nullptr) return nullptr;
        auto* fresh = new Made{object, generation};
        while (!made_.compare_exchange_weak(made, fresh, std::memory_order_acq_rel,
                                            std::memory_order_acquire)) {
            if (made != nullptr && made->generation == generation) {
                delete fresh;
                return made->object;  // `object` stays unused
            }
        }
        return object;
    }

private:
    struct Made {
        T* object;
        std::uint64_t generation;
    };
    std::atomic<Made*> made_{nullptr};
};

}  // namespace kx::rt
