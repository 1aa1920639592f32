// The outcomes that workers finished for one event loop, waiting for the loop's thread. A worker
// queues its outcome without the GIL and wakes the loop only when no wake-up is pending yet (an
// eventfd the loop watches with add_reader); the loop's thread then converts and completes
// everything queued in one go. One queue per event loop, made on the loop's thread once one of
// its first futures is done, and closed when the loop drops its reader (the loop closes, or the
// reader is removed) or the descriptor is gone.
#pragma once

#include <memory>
#include <mutex>
#include <vector>

#include "python/binding/future_completion.hpp"
#include "python/binding/gil.hpp"
#include "python/binding/py.hpp"
#include "utils/runtime/fork.hpp"

namespace kx::py {

class LoopCompletions {
public:
    // The queue of `loop`, the running loop of this thread, for a call whose future is `future`
    // (GIL held; only C-level calls, nothing that could hand the GIL to another thread). Null
    // until the loop watches its queue, which starts when one of the futures made meanwhile is
    // done, and for a loop that cannot watch a descriptor: those outcomes go through
    // call_soon_threadsafe.
    static std::shared_ptr<LoopCompletions> of_running_loop(PyObject* loop, PyObject* future);

    LoopCompletions(int fd, PyObject* loop_weakref);
    ~LoopCompletions();
    LoopCompletions(const LoopCompletions&) = delete;
    LoopCompletions& operator=(const LoopCompletions&) = delete;

    // Any thread, without the GIL: queues the call and wakes the loop unless a wake-up is
    // pending. Gives back the calls the loop will not complete (the queue is closed, or the
    // wake-up failed): the caller schedules those itself.
    std::vector<FinishedCall> post(FinishedCall call);

    // The loop's side, GIL held: the reader callback, which completes everything queued, and
    // the end of the reader, which completes what is left and refuses later calls.
    void complete_queued();
    void close();

    bool is_open();
    // Made by a process that this one was forked from: the queue is its, and left alone here.
    bool inherited() const { return made_in_.inherited(); }

private:
    std::vector<FinishedCall> take_all(bool closing);
    void remove_reader();

    const int fd_;
    SharedObject loop_weakref_;
    std::mutex mu_;  // leaf: its holder only moves queued calls and flags
    std::vector<FinishedCall> queued_;
    bool wake_pending_ = false;
    bool closed_ = false;
    const rt::ForkStamp made_in_;
};

}  // namespace kx::py
