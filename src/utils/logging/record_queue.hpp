// The records on their way from the threads that make them to the threads that hand them to the
// sink's handlers. A maker never waits for a handler (nor for anything a handler may hold): it
// only puts its record at the back of its order under a leaf mutex.
//
// The order a user can see is kept, and no more: each call's records in the order they were made,
// and each Python thread's. A record keeps its place in one order: that of its thread (a Python
// thread, or work done for no call), or, for work a kit worker does for a call, that of its call,
// since a worker runs one call after another and its calls are not one thread's work. Each order
// is a queue of its own, and one thread at a time hands its records over (its holder): a record
// goes to its handlers only once the one before it in its order is done with. Across orders no
// order is promised. Every step (a record queued, handed over, taken by its call) costs the same
// however many records wait, in this order or any other.
//
// Who hands an order's records over: the delivery thread, made with the first record, takes the
// orders whose records are ready in turn, one record each (background work, Python threads'
// records, calls without a lane of their own); a lane (RecordLane: an event loop's hand-over
// threads) those of the calls that have one, as their kit workers make them; and the thread that
// delivers a call's outcome takes what is left of the call's own records (those its tally
// counts), with the records of their orders made before them, and hands them over itself.
//
// When a record is ready for those threads: at once, as a rule; a record the GIL's holder makes
// for its call waits for that call's end without waking the delivery thread (wake() lets it go);
// a kit worker's record for a call is kept for a short while for its call's outcome, which takes
// it soon as a rule: once the worker begins to wait (release()) or the while has passed, it goes
// to its lane. So a record reaches a handler within that while, whatever its maker does next,
// unless a handler before it blocks.
//
// The queue holds at most a set number of bytes of records (its cap): a record that would go past
// it is dropped and counted, and once delivery has caught up (nothing is queued, however it
// emptied) one Warn record says how many were dropped. Below the cap it has a bound: work that
// would start while the queue is past it waits for room without a thread (park_until_room()), as
// Python's own threads would wait for their handlers, so that a burst of calls drops nothing and
// holds no thread meanwhile. At the end of
// delivery every record not handed over is counted. A forked child leaves the queue it inherited
// alone: its records are the parent's.
#pragma once

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include "utils/logging/log.hpp"
#include "utils/logging/record_lane.hpp"
#include "utils/runtime/call_tally.hpp"
#include "utils/runtime/clock.hpp"
#include "utils/runtime/fork.hpp"

namespace kx::log {

// One record as it waits: the target and the message in one text, so that a record costs one
// allocation besides itself.
class QueuedRecord {
public:
    // Which records it keeps its place among: those of the thread that makes it (a Python thread,
    // or work done for no call), or, for work a kit worker does for a call, the call's.
    enum class Order { Thread, Call };

    QueuedRecord(Level level, std::string_view target, std::string_view message, const char* file,
                 int line, rt::TallyRef owner = nullptr);

    Level level() const { return level_; }
    std::string_view target() const { return std::string_view(text_).substr(0, target_size_); }
    std::string_view message() const { return std::string_view(text_).substr(target_size_); }
    const char* file() const { return file_; }
    int line() const { return line_; }

    // What the record counts against the queue's cap.
    std::size_t bytes() const { return sizeof(QueuedRecord) + text_.capacity(); }

    // The tally of the call the record counts in (null: none).
    const rt::TallyRef& owner() const { return owner_; }

private:
    friend class RecordQueue;

    std::string text_;
    rt::TallyRef owner_;
    std::size_t target_size_;
    const char* file_;
    int line_;
    std::uint64_t seq_ = 0;  // its place among every record queued
    QueuedRecord* next_ = nullptr;
    Level level_;
};
using RecordPtr = std::unique_ptr<QueuedRecord>;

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

    struct Options {
        std::size_t cap_bytes;  // past it a record is dropped
        // Past it work that would start waits for room; 0: three quarters of the cap.
        std::size_t bound_bytes = 0;
        // How long a kit worker's record is kept for its call's outcome.
        rt::Clock::duration keep_for = std::chrono::milliseconds(2);
        // The clock the keeping and the outcomes' bounds are timed by.
        rt::Clock::time_point (*now)() = &rt::Clock::now;
        // Whether threads of the queue's own hand its records over and run its timers; else
        // whoever calls next() and run_timers().
        bool delivery_thread = true;
        bool timer_thread = true;
        // Whether this thread holds the interpreter lock, which every hand-over needs: such a
        // thread never waits for one (a Debug check). Null: no thread ever does.
        bool (*holds_interpreter)() = nullptr;
    };

    RecordQueue(Options options, HandOver hand_over);
    RecordQueue(std::size_t cap_bytes, HandOver hand_over)
        : RecordQueue(Options{.cap_bytes = cap_bytes}, hand_over) {}
    // Ends delivery and joins the queue's threads. The process's own queue is never destroyed.
    ~RecordQueue();
    RecordQueue(const RecordQueue&) = delete;
    RecordQueue& operator=(const RecordQueue&) = delete;

    // How a record waits to be ready for the threads that hand records over.
    enum class Ready {
        Now,
        // Made by the GIL's holder for its call, whose end takes it soon: the delivery thread is
        // not woken for it (wake() does).
        Unwoken,
        // A kit worker's record for its call, kept for the call's outcome until release() or the
        // keeping's end, whichever comes first.
        Kept,
    };

    // Any thread: queues the record at the back of its order (`order`: see QueuedRecord::Order;
    // Call without an owner is Thread), counted in `owner` (the tally of the call it was made
    // for, if any, unless that call has taken its records already) until it is handed over.
    // False when it was dropped (the queue is full, or delivery has ended). Starts the delivery
    // thread on the first record.
    bool push(Level level, std::string_view target, std::string_view message, const char* file,
              int line, rt::TallyRef owner = nullptr,
              QueuedRecord::Order order = QueuedRecord::Order::Thread, Ready ready = Ready::Now);

    // Wakes the delivery thread for the records queued without waking it, if any.
    void wake();

    // The records of `call` that its kit worker keeps for it go to their lane now (the worker
    // begins to wait: its call may take long).
    void release(const rt::CallTally& call);

    // The outcome of `call` is on its way to a thread that takes its records first (queued behind
    // other calls' hand-overs): what its kit worker keeps for it stays for that take, which hands
    // them over as soon as it may, rather than going to its lane meanwhile.
    void await_outcome(const rt::CallTally& call);

    // The delivery thread, from HandOver: the record handed over before is done with; gives the
    // next one, or the record that counts the dropped ones once none is left, or nothing.
    RecordPtr next();

    // A thread of a lane, for an order the lane was told of (RecordLane::order_ready): the next
    // record of the order, the one it gave before done with; nothing once the order has none
    // left, or another thread hands its records over (it then does so itself).
    struct OrderHold {
        std::uint64_t key;
        bool holding = false;
        std::uint64_t thread = this_thread_key();  // the thread that hands them over
    };
    RecordPtr next_in_order(OrderHold& hold);

    // The take of one call's own records by the thread that delivers its outcome: from each order
    // they are in, the records up to the call's last one there (those of other calls and of no
    // call made before them included), handed over by this thread in their orders. Made with
    // begin_take(), which closes the call's tally (what its work makes later counts for no call).
    class Take {
    public:
        Take() = default;
        ~Take();
        Take(Take&& other) noexcept;
        Take& operator=(Take&&) = delete;
        Take(const Take&) = delete;

    private:
        friend class RecordQueue;
        struct Waiter {
            Waiter* next = nullptr;
            Waiter* prev = nullptr;
            std::uint64_t order = 0;   // the key of the order it waits for
            std::uint64_t thread = 0;  // the waiting thread's key
            std::uint64_t last = 0;    // the place of the take's last record in that order
            bool handed = false;       // the order's holder gave it to this take
            bool linked = false;       // in the order's list of waiters
            std::condition_variable woken;
        };
        RecordQueue* queue_ = nullptr;
        std::uint64_t thread_ = 0;  // the thread that hands them over
        rt::TallyRef tally_;
        std::vector<rt::CallTally::Place> places_;
        std::size_t place_ = 0;
        bool holding_ = false;
        std::unique_ptr<Waiter> waiter_;  // while it waits
    };
    Take begin_take(const rt::TallyRef& tally, std::uint64_t thread = this_thread_key());

    enum class TakeStep {
        Record,  // `record` is the next one to hand over
        Wait,    // another thread hands over what comes next (wait_take())
        Done,    // nothing more for this take
    };
    // The next record the take hands over (the one it gave before is done with). `may_wait`
    // false: what another thread hands over is left to it, and the take goes on without it. A
    // take never waits for what this thread is handing over already, nor for what waits for
    // that, nor on the delivery thread: those records stay where they are, for their holders.
    TakeStep take_next(Take& take, RecordPtr& record, bool may_wait = true);
    // Waits until the take may go on (what it waits for is done, or its holder gives the order to
    // this take), or `deadline` passes: false then, the take still waiting (end_take() gives it
    // up: its records that are left follow the record in a handler's hands, in their order). The
    // one wait for a hand-over on the way to an outcome; the thread wakes only when its turn may
    // have come.
    bool wait_take(Take& take, rt::Clock::time_point deadline);
    // The take is over: its records not handed over yet go to the threads of their orders.
    void end_take(Take& take);

    // Where the last record this thread queued stands: what a call that receives this thread's
    // work (a find a scan sends) follows (follow()). Empty: none.
    struct Mark {
        std::uint64_t order = 0;
        std::uint64_t seq = 0;
    };
    Mark last_made_here() const;
    // The call of `tally` takes the records up to `mark` in their order along, as its own: its
    // outcome comes after them, as a thread that logged before it handed its work over has handed
    // those records over already in Python. Nothing once they are done with, or the call has
    // taken its records.
    void follow(const rt::TallyRef& tally, Mark mark);

    // For an outcome that does not wait on a thread (an awaitable's), once its take went to its
    // end without waiting: nothing of the call undone gives `action` back, to be done now; else
    // the queue keeps it, and fires it once the call's records are done with, or at the end of
    // delivery. Its own order's records in another thread's hands (its lane's, as Python's
    // executor thread hands its call's records over) are waited for as long as they take; where
    // others are (records it follows on the delivery thread, or in another call's take), it goes
    // on without them once `bound` has passed (a handler may wait for the very call).
    std::unique_ptr<SettledAction> settle(Take& take, std::unique_ptr<SettledAction> action,
                                          rt::Clock::duration bound);

    // Work about to start (an awaitable's body on a pool's thread): while the queue is past its
    // bound, the queue keeps `start` and runs it once there is room (one for each record handed
    // over below the bound, in the order they came), once no record has been handed over for
    // `patience` while it waited (a handler may wait for the very call; a slow one that moves
    // keeps it waiting, as Python's threads wait for their handlers), or at the end of delivery,
    // on the thread that made the room or the timer's, holding nothing: true then, and the
    // caller's thread goes back to its pool. False: the caller starts the work itself. No thread
    // waits meanwhile, so none that would start more work is held. `start` never waits; it must
    // not ask again (it would wait again).
    bool park_until_room(std::function<void()> start, rt::Clock::duration patience);

    // For tests: how much work waits for room now.
    std::size_t parked() const;

    // A kit worker about to wait for the interpreter lock: while a thread hands over (or is about
    // to take) the records of `call`, which holds that lock for them, it waits until none is
    // left to hand, at most until `deadline`. Without it the two would pass the lock back and
    // forth for every record, between cores, which costs more than the record. The worker may
    // hold a kit lock that a handler waits for: a wait that reaches its deadline marks the
    // hand-over as standing still, and no worker waits for it again until it hands another
    // record over. Handed: nothing of the call is being handed over any more; GaveUp: the
    // deadline passed; Skipped: there was nothing to wait for, or the hand-over stands still.
    enum class GiveWay { Handed, GaveUp, Skipped };
    GiveWay give_way_to_hand_over(const rt::CallTally& call, rt::Clock::time_point deadline);

    // Whether this thread is the queue's delivery thread.
    bool on_delivery_thread() const;

    // For the process's exit: waits until what is queued now has been handed over (by whichever
    // thread hands it over), at most until `deadline`, then ends delivery for good (a record in a
    // handler's hands is left to it; later records are dropped). Returns the records that were
    // never handed over: those still queued, and the dropped ones not yet counted in a record.
    std::uint64_t end_delivery(rt::Clock::time_point deadline);

    // The timers' work: the records kept past their while go to their lanes, and outcomes past
    // their bound go on. Returns when they next fall due (time_point::max(): none). The queue's
    // timer thread calls it; without one (Options::timer_thread), its user.
    rt::Clock::time_point run_timers();

    // For tests: the steps the queue has taken so far (entries looked at, records moved), to be
    // set against the records it handled; whether the delivery thread was woken for what it has to
    // do (records ready, or the count of dropped ones) since it last looked; the key of an order's
    // holder (0: none), of this thread and of the delivery thread as holders; the order a take
    // waits for (0: none).
    std::uint64_t work() const;
    bool delivery_woken() const;
    std::uint64_t holder_of(std::uint64_t order) const;
    static std::uint64_t this_thread_key();
    std::uint64_t delivery_key() const { return delivery_key_; }
    std::uint64_t waited_for(const Take& take) const;
    // For tests: how many workers give way to a hand-over now.
    std::size_t giving_way() const;

private:
    using Waiter = Take::Waiter;
    struct Order {
        std::uint64_t key = 0;
        std::uint64_t stamp = 0;  // tells this order from one made before under the same key
        QueuedRecord* head = nullptr;
        QueuedRecord* tail = nullptr;
        // Its call's lane; none, or one gone with its loop: the delivery thread's. Weak, so that no
        // lane ends under the mutex.
        std::weak_ptr<RecordLane> lane;
        std::uint64_t holder = 0;  // the thread that hands its records over now (0: none)
        // The record its holder took last, in a handler's hands until the holder comes back.
        bool in_hand = false;
        std::uint64_t in_hand_seq = 0;
        rt::TallyRef in_hand_owner;
        bool kept = false;             // its records are kept for their call (a timer entry)
        std::uint64_t kept_stamp = 0;  // which timer entry stands for it
        bool listed = false;           // an entry of its lane stands for it
        // A worker gave up waiting for its hand-over, which has handed no record since.
        bool stalled = false;
        // Calls that follow its records up to a place (follow()), in the order of their places.
        struct Follower {
            std::uint64_t seq;
            rt::TallyRef tally;
        };
        std::vector<Follower> followers;
        // The outcome of its call that, past its bound, waits only for this order's records up to
        // a place: as long as their handlers take.
        rt::TallyRef settles;
        std::uint64_t settles_last = 0;
        Waiter* first_waiter = nullptr;
        Waiter* last_waiter = nullptr;
    };
    struct Entry {
        std::uint64_t key;
        std::uint64_t stamp;
        rt::Clock::time_point due;
    };
    // What a step found to do once the mutex is let go, and what it lets go of there.
    struct After {
        std::vector<std::shared_ptr<SettledAction>> fire;
        std::vector<std::pair<std::shared_ptr<RecordLane>, std::uint64_t>> ready;
        std::vector<RecordPtr> records;
        std::vector<rt::TallyRef> tallies;
        std::vector<std::function<void()>> starts;
        bool delivery = false;
        bool timer = false;
        bool handed = false;
        bool exit = false;
    };

    void start_threads();
    // Under mu_: the timers at the front that stand for nothing any more go.
    void drop_stale_timers(After& after);
    void hand_over_until_ended();
    void run_timer_thread();
    void carry_out(After& after);

    // All under mu_. An order is looked up by its key; one that has no record, holder or waiter
    // left is erased.
    Order& order_of(std::uint64_t key, const std::shared_ptr<RecordLane>& lane);
    Order* find(std::uint64_t key);
    void append(Order& order, RecordPtr record);
    // The order's first record, taken by its holder: in a handler's hands until done_in_hand().
    RecordPtr pop(Order& order, After& after);
    void done_in_hand(Order& order, After& after);
    // Its holder lets it go: to the first take that waits for it, else back to its lane's turns.
    void release_order(Order& order, After& after);
    // The order's records are ready for its lane's threads (`wake`: the delivery thread is woken
    // for them).
    void list(Order& order, After& after, bool wake);
    void keep(Order& order, After& after);
    // Under mu_: all work that waits for room goes.
    void unpark_all(After& after);
    // The order's records are kept no longer: ready now for the threads that hand them over.
    void unkeep(Order& order, After& after);
    bool claim(Order& order, std::uint64_t holder);
    void count_down(rt::CallTally& tally, After& after);
    // Whether none of the order's records up to `last` is undone.
    bool satisfied(const Order& order, std::uint64_t last) const;
    // Whether a thread hands the order's records over, or is about to.
    bool being_handed(const Order& order) const;
    // Whether the order's holder waits, through other takes, for what `self` holds.
    bool waits_for_itself(const Order& order, std::uint64_t self) const;
    void wake_satisfied(Order& order);
    // The followers of the order whose records are done with count down.
    void settle_followers(Order& order, After& after);
    void unlink(Order& order, Waiter& waiter);
    void erase_if_idle(Order& order);
    bool has_work() const;
    void signal_delivery(After& after);
    // Under mu_: the take waits no more; a turn already handed to it is its to hold.
    void stop_waiting(Take& take);
    void leave_take(Take& take, After& after);
    std::uint64_t end_locked(After& after);
    // On the delivery thread, which the interpreter is ending: nobody will join it.
    void leave_unjoined();

    const Options options_;
    const std::size_t bound_bytes_;
    const HandOver hand_over_;
    const rt::ForkStamp made_in_;

    mutable std::mutex mu_;         // leaf lock: its holder only moves records and counts
    std::condition_variable work_;  // the delivery thread waits for records on it
    std::condition_variable timer_wake_;
    std::condition_variable handed_;  // workers that give way to a hand-over wait on it
    std::condition_variable exit_woken_;
    std::unordered_map<std::uint64_t, Order> orders_;
    std::deque<Entry> ready_;  // the delivery thread's orders with records ready, in turn
    std::deque<Entry> kept_;   // the kept orders' timers, in the order they fall due
    struct Settling {
        rt::TallyRef tally;
        rt::Clock::time_point due;
        std::uint64_t own_last;  // the place of its last record in its own order (0: none)
    };
    std::deque<Settling> settling_;  // outcomes that wait for their records, by their bound
    struct Parked {
        std::function<void()> start;
        rt::Clock::time_point since;
        rt::Clock::duration patience;
        // Once the handlers have stood still for its patience while it waited.
        rt::Clock::time_point due(rt::Clock::time_point moved_at) const {
            return std::max(since, moved_at) + patience;
        }
    };
    std::deque<Parked> parked_;  // work that waits for room, in the order it came
    // The last record handed over while the queue was past its bound, or its passing the bound.
    rt::Clock::time_point moved_at_{};
    std::vector<Waiter*> waiting_;  // takes that wait, for the check of who waits for whom
    std::uint64_t stamps_ = 0;
    std::uint64_t seq_ = 0;             // the last record queued
    std::size_t bytes_ = 0;             // of the records queued (not in a handler's hands)
    std::uint64_t queued_ = 0;          // records queued (not in a handler's hands)
    std::uint64_t undone_ = 0;          // records queued or in a handler's hands
    std::uint64_t dropped_ = 0;         // dropped and not yet counted in a record
    bool counting_drops_ = false;       // the record that counts them is in a handler's hands
    const std::uint64_t delivery_key_;  // the delivery thread as a holder of orders
    std::uint64_t delivery_holds_ = 0;  // the order it holds (0: none)
    std::size_t unwoken_ = 0;           // ready while the delivery thread slept, without waking it
    bool sleeping_ = false;             // the delivery thread waits on `work_`
    bool woken_ = false;                // the delivery thread was woken and has not looked yet
    rt::Clock::time_point timer_until_ = rt::Clock::time_point::max();  // its sleep's end
    bool timer_sleeping_ = false;
    std::size_t giving_way_ = 0;
    std::atomic<bool> over_bound_{false};  // the queue is past its bound (read without mu_)
    bool exiting_ = false;                 // the exit waits for what was queued before it
    std::uint64_t exit_mark_ = 0;          // the last record queued when the exit began
    std::uint64_t exit_left_ = 0;          // of those, how many are undone
    bool started_ = false;                 // the queue's threads are made (or being made)
    bool ended_ = false;                   // delivery has ended for good
    bool stopping_ = false;                // the queue is being destroyed: its threads leave
    bool thread_left_ = false;  // the interpreter ended the delivery thread, which is detached
    std::uint64_t work_done_ = 0;
    std::thread thread_;
    std::thread timer_;
};

}  // namespace kx::log
