// What an event loop watches for the calls that run on its own thread: one epoll set holding the
// descriptors those calls await and one timer descriptor for their time bounds, handed to the loop
// once as a single reader (loop_registry.hpp). A descriptor joins the set with its first call and
// stays in it, edge-triggered, until its file is closed: starting and ending a call's watch costs
// no system call, and input that comes while no call waits wakes the loop once per arrival, never
// again and again. Input that comes while no call waits is left on the line: the set may not
// have told the loop of it yet when the next call begins, so each call reads the line away
// itself (modbus/rtu_client.hpp).
//
// One per event loop, made on first use on the loop's thread and closed when the loop drops its
// reader (the loop closes); closing drops the watchers it still holds. Everything here runs on
// the loop's thread with the GIL held.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "python/binding/loop_registry.hpp"
#include "python/binding/py.hpp"
#include "utils/runtime/clock.hpp"
#include "utils/runtime/fork.hpp"

namespace kx::py {

// A descriptor and what it is open on: a number that tells one stream from a later one given the
// same descriptor number.
struct WatchedFile {
    int fd = -1;
    std::uint64_t stream_id = 0;
};

class LoopWatch : public LoopReader {
public:
    class Watcher {
    public:
        virtual ~Watcher() = default;
        // Its descriptor turned readable (or may have: the loop woke, most often for its input).
        virtual void readable() = 0;
        // When it wants wake() called; nothing when it waits for no time.
        virtual std::optional<rt::Clock::time_point> wake_time() const = 0;
        // Its wake time has come. It has been told of every arrival of input the set reported.
        virtual void wake() = 0;
    };

    // The watch of `loop`, the running loop of this thread, made when the loop has none yet; null
    // when the loop cannot watch a descriptor (nothing then runs on it).
    static std::shared_ptr<LoopWatch> of_running_loop(PyObject* loop);
    // The watch `loop` has already; null when it has none (nothing is made).
    static std::shared_ptr<LoopWatch> made_for(PyObject* loop);

    LoopWatch(int epoll_fd, int timer_fd);
    ~LoopWatch() override;
    LoopWatch(const LoopWatch&) = delete;
    LoopWatch& operator=(const LoopWatch&) = delete;

    // Watches `file` for input on behalf of `watcher`, which it holds until remove(); false when
    // the descriptor cannot be watched. The watcher is told of each arrival of input.
    bool add(WatchedFile file, std::shared_ptr<Watcher> watcher);
    // Lets the watcher of `fd` go (a descriptor may have a watcher that has not let go yet, its
    // call taken over by a worker, beside a new one). The descriptor stays in the set.
    void remove(int fd, const Watcher* watcher);
    // Makes sure the timer fires by `when` (the watchers whose wake_time() has come are woken).
    void wake_at(rt::Clock::time_point when);

    // The loop's side: the reader callback, and the end of the reader.
    void dispatch();
    void close();
    bool is_open() const { return !closed_; }

    void on_readable() override { dispatch(); }
    void reader_dropped() override { close(); }
    // Made by a process that this one was forked from: left alone here.
    bool inherited() const override { return made_in_.inherited(); }

private:
    struct Entry {
        int fd;
        std::shared_ptr<Watcher> watcher;
    };
    // A descriptor in the epoll set besides the timer's, watched or not.
    struct InSet {
        WatchedFile file;
    };
    void wake_due();
    void arm(std::optional<rt::Clock::time_point> when);
    bool listen(WatchedFile file);

    const int epoll_fd_;
    const int timer_fd_;
    bool closed_ = false;
    std::vector<Entry> entries_;
    std::vector<InSet> in_set_;
    std::optional<rt::Clock::time_point> armed_;
    const rt::ForkStamp made_in_;
};

}  // namespace kx::py
