// Which call of the kit a thread works for now, so that the log records of a call's work can be
// told from everyone else's: a call's own records travel with it. A thread doing a call's work
// (the thread that made the call, a body on a worker, the tasks the work started and the
// continuations of its waits) has the call's slot as its current one; a record made there counts
// up the call's tally until it is handed over. A task takes the slot of the thread that spawned
// it, so work a call waits for counts as the call's; background work starts with none.
//
// The tally is made with the first record (or task) of the call: work that makes no record pays
// two thread-local writes for it.
#pragma once

#include <atomic>
#include <cassert>
#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

namespace kx::log {
class RecordQueue;
class QueuedRecord;
class RecordLane;
class SettledAction;
#ifndef NDEBUG
// Whether this thread is where a call's outcome is delivered, holding no kit lock
// (record_queue.hpp's HandOverPoint).
bool at_hand_over_point();
#endif
}  // namespace kx::log

namespace kx::rt {

class CallTally;
using TallyRef = std::shared_ptr<CallTally>;

namespace detail {

// The slot current on this thread (null: none). Here, so that a scope costs two inline accesses.
inline thread_local TallyRef* slot_now = nullptr;
// The lane a tally made now from that slot takes (null: none), see CallTally::lane.
inline thread_local const std::shared_ptr<log::RecordLane>* lane_now = nullptr;

}  // namespace detail

// The slot that is current on this thread (null: none), to tell one call's scope from another.
inline const TallyRef* current_slot() {
    return detail::slot_now;
}

// The records of one call's work that are queued, or in a handler's hands, and not yet handed
// over. Changed only under the record queue's mutex.
class CallTally {
public:
    CallTally();
    ~CallTally();
    CallTally(const CallTally&) = delete;
    CallTally& operator=(const CallTally&) = delete;

    // Whether nothing of the call's records waits for its outcome: none waits for a hand-over,
    // and no handler's interrupt is kept for the call (two loads). The call's own work asks only
    // where its outcome is delivered (a Debug check): a record maker never waits for its own
    // record, which may wait for the call's end, or for the interpreter lock that the maker's
    // caller holds.
    bool settled() const {
        assert((!asked_by_its_work() || log::at_hand_over_point()) &&
               "a record maker never waits for its own record");
        // Kept before the record it came from is done with: seen with it.
        return pending.load(std::memory_order_acquire) == 0 &&
               !interrupted.load(std::memory_order_relaxed);
    }

    // The call has taken its records for its outcome: what its work makes later (work that
    // outlived the call) counts for no call.
    bool closed = false;

    // The threads that hand over the records its kit workers make while it runs, when the call
    // has some of its own (an event loop's); null: the delivery thread. Set when the tally is
    // made, read by the record queue.
    std::shared_ptr<log::RecordLane> lane;

    // The order of the records its kit workers make.
    std::uint64_t order_key() const { return order_key_; }

    // The first interrupt (an exception that is no Exception) that a handler of one of the call's
    // records raised on a thread whose caller it is not: the call's outcome becomes it, as it
    // would leave the caller's logging call. Kept by the bridge to Python, under its interpreter
    // lock (opaque here); `interrupted` says whether one is kept, to any thread.
    std::shared_ptr<void> interrupt;
    std::atomic<bool> interrupted{false};

private:
    friend class log::RecordQueue;
    friend class log::QueuedRecord;

    bool asked_by_its_work() const {
        const TallyRef* slot = current_slot();
        return slot != nullptr && slot->get() == this;
    }

    std::atomic<std::uint32_t> pending{0};
    // The place of the call's records made by the kit's workers: one order of their own, whatever
    // thread made them.
    const std::uint64_t order_key_;
    // The orders the call's records went to (by key), each with the place of the call's last
    // record there: all the queue looks at to take them. Mostly one or two.
    struct Place {
        std::uint64_t order;
        std::uint64_t last;
    };
    std::vector<Place> places_;
    // What its outcome does once none of its records is undone, when it waits for them. Shared,
    // so that the tally needs nothing of what an outcome is (the record queue made it, and the
    // pointer carries how it ends).
    std::shared_ptr<log::SettledAction> on_settled_;
};

// A key, unique in the process, for one order of records: a thread's, or a call's work on the
// kit's workers.
std::uint64_t new_order_key();

// Makes `slot` (a call's tally, still empty or made) the current one of this thread for the
// scope's life, then restores the one it replaced. A scope without a slot marks work done for no
// call: its records count for nobody.
class TallyScope {
public:
    explicit TallyScope(TallyRef& slot)
        : outer_(std::exchange(detail::slot_now, &slot)),
          outer_lane_(std::exchange(detail::lane_now, nullptr)) {}
    // For a call whose kit workers' records have threads of their own to be handed over by (an
    // awaitable's, its loop's): a tally made from `slot` in the scope takes `lane`.
    TallyScope(TallyRef& slot, const std::shared_ptr<log::RecordLane>& lane)
        : outer_(std::exchange(detail::slot_now, &slot)),
          outer_lane_(std::exchange(detail::lane_now, &lane)) {}
    TallyScope()
        : outer_(std::exchange(detail::slot_now, nullptr)),
          outer_lane_(std::exchange(detail::lane_now, nullptr)) {}
    // For work that carries the tally of the call it works for (a task, a lock's continuation):
    // that call's, or none when it works for no call; never a tally of its own, which no call
    // would take.
    struct Carried {};
    TallyScope(TallyRef& carried, Carried)
        : outer_(std::exchange(detail::slot_now, carried ? &carried : nullptr)),
          outer_lane_(std::exchange(detail::lane_now, nullptr)) {}
    ~TallyScope() {
        detail::slot_now = outer_;
        detail::lane_now = outer_lane_;
    }
    TallyScope(const TallyScope&) = delete;
    TallyScope& operator=(const TallyScope&) = delete;

private:
    TallyRef* outer_;
    const std::shared_ptr<log::RecordLane>* outer_lane_;
};

// The tally that a record made now on this thread counts against, made with the first one; null
// when the thread works for no call.
TallyRef current_tally();

}  // namespace kx::rt
