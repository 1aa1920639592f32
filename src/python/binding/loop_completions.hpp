// The outcomes that workers finished for one event loop, waiting for the loop's thread. A worker
// queues its outcome without the GIL and wakes the loop only when no wake-up is pending yet; the
// loop's thread then converts and completes everything queued in one go. One queue per event
// loop and thread, made with the first awaitable of the loop on that thread.
//
// The loop is woken through an eventfd that it watches with add_reader. Until it watches one, and
// for a loop that cannot, a worker wakes it with loop.call_soon_threadsafe instead: the one
// worker that finds no wake-up pending takes the GIL for that, once for the whole batch. The
// first such wake-up has the loop watch the descriptor (add_reader runs Python code, and runs
// there, on the loop's thread, rather than inside the call that makes a future). The queue
// closes when the loop drops its reader (the loop closes, or the reader is removed), when the
// descriptor is gone, or when the loop refuses a wake-up or drops it unrun (it is closed). What
// is left in it then, and what comes later, is completed only where the future may still take an
// outcome: the future of a closed loop takes none (see future_completion.hpp).
//
// The queue is also the loop's lane of log records (log::RecordLane): the threads that hand over
// the records that kit workers make for the loop's awaitables, as the calls run and before their
// outcomes, as Python's executor threads would run the same records' handlers.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "python/binding/executor_bound.hpp"
#include "python/binding/future_completion.hpp"
#include "python/binding/gil.hpp"
#include "python/binding/loop_registry.hpp"
#include "python/binding/py.hpp"
#include "utils/logging/record_lane.hpp"
#include "utils/runtime/call_tally.hpp"
#include "utils/runtime/capped_runners.hpp"
#include "utils/runtime/fork.hpp"
#include "utils/runtime/start_slots.hpp"

namespace kx::py {

class LoopCompletions : public LoopReader,
                        public log::RecordLane,
                        public std::enable_shared_from_this<LoopCompletions> {
public:
    // The queue of `loop`, the running loop of this thread (GIL held; only C-level calls,
    // nothing that could hand the GIL to another thread), its hand-over threads bound by the
    // loop's default executor as it stood when the queue was made. Null only when the loop
    // cannot be referred to weakly: those outcomes go through call_soon_threadsafe one by one.
    static std::shared_ptr<LoopCompletions> of_running_loop(PyObject* loop);

    LoopCompletions(PyObject* loop_weakref, std::size_t hand_over_bound);
    ~LoopCompletions() override;
    LoopCompletions(const LoopCompletions&) = delete;
    LoopCompletions& operator=(const LoopCompletions&) = delete;

    // Any thread: queues the call and wakes the loop unless a wake-up is pending. A call the loop
    // will not complete (the queue is closed) is scheduled on its own. Waking a loop that does not
    // watch its descriptor (yet), and scheduling a call alone, take the GIL: with Gil::Elsewhere a
    // spare thread does that, and this one never waits for the GIL (the thread may be one that
    // must not: the record queue's timer).
    enum class Gil { MayTake, Elsewhere };
    void post(FinishedCall call, Gil gil = Gil::MayTake);

    // As post(), for a call whose work made records that a thread other than the loop's hands
    // over: they reach their handlers first, outside any runtime's work, and a handler's
    // interrupt becomes the outcome. The thread that finished the work hands them over itself
    // when no thread does so for this loop; else it queues them for that one, which takes them
    // with the GIL it holds, and goes on at once. Once one of those threads has been in one
    // job for a while (a handler blocks, or takes long), another thread joins them, up to as many
    // as the loop's default executor runs: a burst of calls that log takes no more threads than
    // the same calls run in that executor, and no more time.
    void post_after_records(rt::TallyRef records, FinishedCall call);

    // The lane: the records of an order of the loop's calls wait for a hand-over thread, which
    // is started when none runs (this thread may hold a kit lock).
    void order_ready(std::uint64_t key) override;

    // The loop's side, GIL held: the wake-up, which completes everything queued (and first has
    // the loop watch the descriptor when it does not yet), and the end of the reader, which
    // completes what is left and refuses later calls.
    void complete_queued();
    void close();

    void on_readable() override { complete_queued(); }
    void reader_dropped() override { close(); }

    bool is_open();

    // The slots of the loop's awaitable bodies, as many as its default executor runs (read with
    // the queue): a body past them waits without a thread (BridgeCall::run_in_slot).
    const std::shared_ptr<rt::StartSlots>& body_slots() const { return body_slots_; }
    // Made by a process that this one was forked from: the queue is its, and left alone here.
    bool inherited() const override { return made_in_.inherited(); }

private:
    // How the loop hears of queued calls.
    enum class Wake {
        Call,      // call_soon_threadsafe; the next wake-up tries to watch a descriptor
        CallOnly,  // call_soon_threadsafe for good: the loop cannot watch a descriptor
        Fd,        // the eventfd the loop watches
    };

    std::vector<FinishedCall> take_all(bool closing);
    // Runs `work` on a spare thread (rt::spare_threads), never a runtime's own unless the system
    // makes no thread.
    static void elsewhere(std::function<void()> work);
    void watch_descriptor(PyObject* loop);
    bool schedule_wake(PyObject* loop);
    void wake_by_call(std::shared_ptr<FutureTarget> keeps_loop);
    void remove_reader();

    // A hand-over thread's job: an order of the lane whose records are ready, or a call whose
    // outcome follows its records.
    struct HandOverJob {
        std::uint64_t order = 0;
        rt::TallyRef records;
        std::optional<FinishedCall> call;
    };
    template <class Next>
    void hand_over_jobs(HandOverJob& first, Next& next);
    void run_job(HandOverJob& job);
    // A thread of the bridge runtime that adds a hand-over thread while they stall.
    void watch_hand_overs();
    void start_hand_overs(HandOverJob job);
    rt::CappedRunners<HandOverJob> handing_over_;
    const std::shared_ptr<rt::StartSlots> body_slots_;

    SharedObject loop_weakref_;
    std::mutex mu_;  // leaf: its holder only moves queued calls and flags
    std::vector<FinishedCall> queued_;
    int fd_ = -1;  // set once, on the loop's thread, before `wake_` turns Fd
    Wake wake_ = Wake::Call;
    bool wake_pending_ = false;
    bool closed_ = false;
    const rt::ForkStamp made_in_;
};

}  // namespace kx::py
