// The records on their way from the threads that make them to the threads that hand them to the
// sink's handlers. A maker never waits for a handler (nor for anything a handler may hold): it
// only puts its record at the back of one FIFO under a leaf mutex, marked with its order.
//
// The order a user can see is kept, and no more: each call's records in the order they were made,
// and each Python thread's. A record keeps its place in one order: that of its thread (a Python
// thread, or work done for no call), or, for work a kit worker does for a call, that of its call,
// since a worker runs one call after another and its calls are not one thread's work. A record is
// handed over only once every earlier record of its order is done with (queued nowhere, held by
// no call, in no handler's hands). Across orders no order is promised. Two kinds of thread hand
// records over, each outside the mutex. The delivery thread, made with the first record, takes the
// first record whose order's earlier ones are all done (it skips those whose earlier records a call
// holds). The thread that delivers a call's outcome first takes that call's own records (those its
// tally counts) out of the queue, with the records of their orders made before them that still
// wait there, and hands them over itself, in order. The delivery thread carries what no call takes
// (background work, work that outlived its call, records a call's work makes while it still runs),
// and what a call gives back. A kit worker's records for a call may be kept from it for the call's
// outcome (push's `held`) until let go.
//
// The queue holds at most a set number of bytes of records: a record that would go past it is
// dropped and counted, and once delivery has caught up (the queue is empty, however it emptied)
// one Warn record says how many were dropped. At the end of delivery every record not handed over
// is counted, those a call holds included. A forked child leaves the queue it inherited alone:
// its records are the parent's.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "utils/logging/log.hpp"
#include "utils/runtime/call_tally.hpp"
#include "utils/runtime/clock.hpp"
#include "utils/runtime/fork.hpp"

namespace kx::log {

// One record as it waits: the target and the message in one text, so that a record costs one
// allocation.
class QueuedRecord {
public:
    // Which records it keeps its place among: those of the thread that makes it (a Python thread,
    // or work done for no call), or, for work a kit worker does for a call, the call's.
    enum class Order { Thread, Call };

    QueuedRecord(Level level, std::string_view target, std::string_view message, const char* file,
                 int line, rt::TallyRef owner = nullptr, Order order = Order::Thread);

    Level level() const { return level_; }
    std::string_view target() const { return std::string_view(text_).substr(0, target_size_); }
    std::string_view message() const { return std::string_view(text_).substr(target_size_); }
    const char* file() const { return file_; }
    int line() const { return line_; }

    // What the record counts against the queue's cap.
    std::size_t bytes() const { return sizeof(QueuedRecord) + text_.capacity(); }

    // The tally of the call the record was made for (null: none); the queue keeps it.
    const rt::TallyRef& owner() const { return owner_; }

private:
    friend class RecordQueue;

    std::string text_;
    rt::TallyRef owner_;
    std::size_t target_size_;
    const char* file_;
    int line_;
    std::uint64_t seq_ = 0;    // its place in the queue's order
    std::uint64_t maker_ = 0;  // the order it keeps its place in (its "maker")
    bool held_ = false;        // kept from the delivery thread for its call (RecordQueue::let_go)
    Level level_;
};

// A call's own records, taken out of the queue before its outcome is delivered, with the records
// of their orders ("makers") made before them that were still queued: in the order they were
// queued. A take leaves out what others wait for already (records of the same makers that other
// calls hold or wait for, and the call's own ones before them): those stay where they are, and the
// take waits for them. Until they are given back (RecordQueue::give_back), later records of their
// makers wait for them.
struct OwnRecords {
    std::vector<QueuedRecord> records;
    std::uint64_t flight = 0;  // how the queue knows them while they are out (0: none are)
    // Nothing they must follow is undone elsewhere (a record of the call, or an earlier one of
    // their makers, queued, in a handler's hands or held by another call): they may be handed
    // over now.
    bool in_turn = true;
};

// Marks, for its life, the place where this thread delivers a call's outcome, or ends delivery at
// the exit, holding no kit lock: the only place where a thread takes a call's records or waits
// for a hand-over. A maker that holds a kit lock must never wait for a handler, which may need
// that lock: a Debug build asserts that every such take and wait, by any road, is made at one.
// Without that check (NDEBUG) it is empty.
class HandOverPoint {
public:
#ifdef NDEBUG
    HandOverPoint() {}
    ~HandOverPoint() {}
#else
    HandOverPoint();
    ~HandOverPoint();
#endif
    HandOverPoint(const HandOverPoint&) = delete;
    HandOverPoint& operator=(const HandOverPoint&) = delete;
};

class RecordQueue {
public:
    // On the delivery thread: hands over every record that queue.next() gives, until it gives
    // none. Returns false when records can never be handed over again (the interpreter is gone):
    // delivery then ends for good.
    using HandOver = bool (*)(RecordQueue& queue);

    // The target of the record that counts dropped records.
    static constexpr const char* kDropTarget = "kx_tavi3_sdk::utils::logging";

    RecordQueue(std::size_t cap_bytes, HandOver hand_over);
    // Ends delivery and joins the delivery thread. The process's own queue is never destroyed.
    ~RecordQueue();
    RecordQueue(const RecordQueue&) = delete;
    RecordQueue& operator=(const RecordQueue&) = delete;

    // Any thread: queues the record, counted in `owner` (the tally of the call it was made for,
    // if any, unless that call has taken its records already) until it is handed over. False when
    // it was dropped (the queue is full, or delivery has ended). Starts the delivery thread on the
    // first record. `wake` false leaves the delivery thread asleep for this record: its call's
    // outcome takes it soon; wake() wakes the thread for such records when that may take long.
    // `order`: see QueuedRecord::Order (Call without an owner is Thread). `held`: a kit worker's
    // record of a call, which its call's outcome takes soon as a rule: the delivery thread leaves
    // it, and the later records of its order, to the call until let_go() (the worker waits) or
    // the end of delivery.
    bool push(Level level, std::string_view target, std::string_view message, const char* file,
              int line, rt::TallyRef owner = nullptr, bool wake = true,
              QueuedRecord::Order order = QueuedRecord::Order::Thread, bool held = false);

    // Wakes the delivery thread for the records queued without waking it, if any.
    void wake();

    // The records of `call` held for it (push's `held`) go to the delivery thread too from now on.
    void let_go(const rt::CallTally* call);

    // The delivery thread, from HandOver: the record handed over before is done with; gives the
    // next one, or the record that counts the dropped ones once none is left, or nothing.
    std::optional<QueuedRecord> next();

    // The thread that delivers a call's outcome: takes the call's records that still wait, with
    // the earlier ones of their makers (see OwnRecords), and closes the tally (what the call's
    // work makes later counts for no call). Unless they are `in_turn`, wait_turn() waits for what
    // they follow.
    OwnRecords take_own(rt::CallTally& tally);

    // Waits until `own` is in turn (see OwnRecords), or delivery has ended, or `deadline` passes;
    // false when it still was not by then. The one wait for a hand-over on the way to an outcome:
    // for the call's own record, or an earlier one of its orders, in a handler's hands (or held
    // by another call, or queued). At once when what they follow is this thread's own, or waits
    // for it: on the delivery thread, anything; elsewhere, records it is handing over already (a
    // handler made this call). The thread wakes only when its turn may have come.
    bool wait_turn(const OwnRecords& own, const rt::CallTally& tally,
                   rt::Clock::time_point deadline);

    // The thread that hands the call's taken records over, before each one goes to its handlers:
    // false once delivery has ended, and the rest are counted as never handed over (the record in
    // a handler's hands then is left to it).
    static bool hand_next(rt::CallTally& tally);

    // Any thread, once for each take_own(): the first `handed` of the records are done with; the
    // rest go to the delivery thread after all, each in its place among the queued ones, and the
    // later records of their makers wait for them no more. Past the cap they are dropped and
    // counted; once delivery has ended they were counted already; in a forked child they stay the
    // parent's.
    void give_back(OwnRecords own, std::size_t handed = 0);

    // Whether this thread is the queue's delivery thread.
    bool on_delivery_thread() const;

    // For the process's exit: waits until what is queued now has been handed over (by the
    // delivery thread, or by the calls that took it), at most until `deadline`, then ends
    // delivery for good (a record in a handler's hands is left to it; later records are dropped).
    // Returns the records that were never handed over: those still queued, those calls took and
    // have not handed over yet (they hand over no more), and the dropped ones not yet counted in a
    // record.
    std::uint64_t end_delivery(rt::Clock::time_point deadline);

private:
    // A thread waiting for a take to be in turn, woken only when it may be.
    struct Waiter {
        const OwnRecords* own;
        const rt::CallTally* tally;
        std::uint64_t self;  // the waiting thread's key
        std::condition_variable woken;
    };
    // The exit's wait for what is queued to be handed over.
    struct ExitWait {
        std::uint64_t mark;  // the last record queued when it began
        std::condition_variable woken;
    };
    enum class Turn { Now, Later, Never };

    void start_thread();
    void hand_over_until_ended();
    // Under mu_: the record taken before has been handed over.
    void done_with_taken();
    // Under mu_: the first queued record whose maker's earlier records are all done with.
    std::deque<QueuedRecord>::iterator first_in_turn();
    // Under mu_: whether a record of `maker` queued as `seq` must wait for one a call holds.
    bool held_back(std::uint64_t maker, std::uint64_t seq) const;
    // Under mu_: whether `own` may be handed over now, later (once what it follows is done), or
    // never by the thread `self` (what it follows is that thread's own, in a handler's hands
    // there, or waits for that); `delivery`: that thread is the delivery thread.
    Turn turn_locked(const OwnRecords& own, const rt::CallTally& tally, std::uint64_t self,
                     bool delivery) const;
    // Under mu_: whether the take `flight` of `tally` (0: it took nothing) waits for anything.
    bool waits_at_all(std::uint64_t flight, const rt::CallTally& tally) const;
    // Under mu_: adds to `found` the takes that the take `flight` of `tally` waits for directly:
    // those that hold a record it follows, or hold back a queued one it follows.
    void takes_waited_for(std::uint64_t flight, const rt::CallTally& tally,
                          std::vector<std::uint64_t>& found) const;
    // Under mu_: the records of `tally` that other takes hold.
    std::uint32_t held_by_other_takes(std::uint64_t flight, const rt::CallTally& tally) const;
    // Under mu_: whether the exit's wait is over.
    bool exit_wait_over(std::uint64_t mark) const;
    // Under mu_: whether the delivery thread has something to hand over.
    bool has_work();
    // Under mu_: records left the queue, or came back to it: every waiter whose turn may have come
    // is woken, and the exit's wait once it is over.
    void hand_overs_changed();
    // Under mu_: wakes the delivery thread when it sleeps with something to do.
    bool delivery_to_wake();
    // Under mu_: one of `tally`'s records has been handed over (or will never be).
    static void count_down(rt::CallTally& tally);
    // Under mu_: delivery ends for good; returns what it leaves.
    std::uint64_t end_locked();
    // On the delivery thread, which the interpreter is ending: nobody will join it.
    void leave_unjoined();

    const std::size_t cap_bytes_;
    const HandOver hand_over_;
    const rt::ForkStamp made_in_;

    std::mutex mu_;                 // leaf lock: its holder only moves records and counts
    std::condition_variable work_;  // the delivery thread waits for records on it
    std::deque<QueuedRecord> records_;
    std::size_t bytes_ = 0;
    std::uint64_t queued_ = 0;       // sequence number of the last record queued
    std::uint64_t taken_ = 0;        // sequence number of the record in a handler's hands, or 0
    std::uint64_t taken_maker_ = 0;  // that record's maker
    rt::TallyRef taken_owner_;       // the tally that record counts in
    // The records calls took: one entry for each take and maker of its records. A take holds only
    // records after `after`, so that it waits only for takes made before it.
    struct Flight {
        std::uint64_t id;     // the take's
        std::uint64_t maker;  // of the records the entry stands for
        std::uint64_t first;  // the take's first record of that maker
        std::uint64_t last;   // its last
        // The last record of that maker that others held, or waited for, when the take was made.
        std::uint64_t after;
    };
    std::vector<Flight> flights_;
    // One entry for each take that holds records.
    struct Take {
        std::uint64_t id;
        rt::CallTally* call;   // whose records it took
        std::uint64_t holder;  // the thread that took them
        std::uint64_t first;   // its first record
        std::uint32_t size;    // how many it holds
        // Other calls' records it holds (taken along as earlier records of its makers): the call,
        // and how many.
        std::vector<std::pair<const rt::CallTally*, std::uint32_t>> others;
    };
    std::vector<Take> takes_;
    std::uint64_t flights_made_ = 0;
    std::vector<Waiter*> waiters_;
    std::vector<std::uint64_t> held_makers_;  // first_in_turn()'s, kept for its allocation
    ExitWait* exit_wait_ = nullptr;
    // The record that counts the dropped ones is in a handler's hands.
    bool counting_drops_ = false;
    std::uint64_t dropped_ = 0;  // dropped and not yet counted in a record
    std::size_t unwoken_ = 0;    // queued while the delivery thread slept, without waking it
    bool sleeping_ = false;      // the delivery thread waits on `work_`
    bool started_ = false;       // the delivery thread is made (or being made)
    bool ended_ = false;         // delivery has ended for good
    bool stopping_ = false;      // the queue is being destroyed: the thread leaves
    bool thread_left_ = false;   // the interpreter ended the delivery thread, which is detached
    std::thread thread_;
};

}  // namespace kx::log
