// What an event loop watches for the calls that run on its own thread: one epoll set holding the
// descriptors those calls await and one timer descriptor for their time bounds, handed to the loop
// once as a single reader (loop.add_reader). Starting and ending a call's watch is then a system
// call on the loop's thread, not a reader and a timer made and dropped in Python each time.
//
// One per event loop, made on first use on the loop's thread and closed when the loop drops its
// reader (the loop closes); closing drops the watchers it still holds. Everything here runs on
// the loop's thread with the GIL held.
#pragma once

#include <memory>
#include <optional>
#include <vector>

#include "python/binding/py.hpp"
#include "utils/runtime/clock.hpp"
#include "utils/runtime/fork.hpp"

namespace kx::py {

class LoopWatch {
public:
    class Watcher {
    public:
        virtual ~Watcher() = default;
        // Its descriptor turned readable.
        virtual void readable() = 0;
        // When it wants wake() called; nothing when it waits for no time.
        virtual std::optional<rt::Clock::time_point> wake_time() const = 0;
        virtual void wake() = 0;
    };

    // The watch of `loop`, the running loop of this thread; null when the loop cannot watch a
    // descriptor (nothing then runs on it).
    static std::shared_ptr<LoopWatch> of_running_loop(PyObject* loop);

    LoopWatch(int epoll_fd, int timer_fd);
    ~LoopWatch();
    LoopWatch(const LoopWatch&) = delete;
    LoopWatch& operator=(const LoopWatch&) = delete;

    // Watches `fd` for input on behalf of `watcher`, which it holds until remove(); false when the
    // descriptor cannot be watched. The watcher is told of input once per add(), and again after
    // each readable() that leaves it watched.
    bool add(int fd, std::shared_ptr<Watcher> watcher);
    // Lets the watcher of `fd` go (a descriptor may have a watcher that has not let go yet, its
    // call taken over by a worker, beside a new one). The descriptor stays in the set, disarmed
    // once it has reported input: the next add() of it re-arms it, which costs less than taking
    // it out and putting it back.
    void remove(int fd, const Watcher* watcher);
    // Makes sure the timer fires by `when` (the watchers whose wake_time() has come are woken).
    void wake_at(rt::Clock::time_point when);

    // The loop's side: the reader callback, and the end of the reader.
    void dispatch();
    void close();
    bool is_open() const { return !closed_; }
    // Made by a process that this one was forked from: left alone here.
    bool inherited() const { return made_in_.inherited(); }

private:
    struct Entry {
        int fd;
        std::shared_ptr<Watcher> watcher;
    };
    void wake_due();
    void arm(std::optional<rt::Clock::time_point> when);
    bool listen(int fd);

    const int epoll_fd_;
    const int timer_fd_;
    bool closed_ = false;
    std::vector<Entry> entries_;
    // The descriptors in the epoll set besides the timer's, watched or not.
    std::vector<int> in_set_;
    std::optional<rt::Clock::time_point> armed_;
    const rt::ForkStamp made_in_;
};

}  // namespace kx::py
