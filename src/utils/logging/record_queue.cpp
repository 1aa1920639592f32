/*
 * Queues log records in separate orders and hands each order's records over in sequence. push()
 * files a record under its call's order or the making thread's, and one holder at a time pops from
 * an order: the delivery thread through next(), a lane's thread through next_in_order(), or a call
 * through begin_take(), take_next() and wait_take(). A popped record counts as undone until its
 * holder comes back, and only then are tallies, outcomes and waiters settled. mu_ guards the
 * shared state; what has to happen outside it is gathered in an After, which carry_out() works off
 * once the lock is released.
 */
#include "utils/logging/record_queue.hpp"

#include <cxxabi.h>
#include <fmt/format.h>

#include <algorithm>
#include <cassert>
#include <exception>
#include <utility>

#include "utils/runtime/thread_end.hpp"

namespace kx::log {

namespace {

// The queue whose records this thread hands over as its delivery thread.
thread_local const RecordQueue* handing_over_for = nullptr;

#ifndef NDEBUG
// How many hand-over points this thread is in.
thread_local int hand_over_points = 0;
#endif

// The last record this thread queued, and in which queue.
struct LastMade {
    // Compared by address only, never followed.
    const RecordQueue* queue = nullptr;
    RecordQueue::Mark mark;
};
thread_local LastMade last_made;

// This thread's key: the order of the records it makes for no call, or as a Python thread, and
// the thread that holds an order. Numbered with its first use, among the calls' keys.
std::uint64_t this_maker() {
    // Zero stands for no key yet, as a holder of 0 stands for a free order and a mark with order 0
    // for no record.
    thread_local std::uint64_t maker = 0;
    if (maker == 0) maker = rt::new_order_key();
    return maker;
}

}  // namespace

#ifndef NDEBUG
bool at_hand_over_point() {
    return hand_over_points > 0;
}
#endif

// The Debug check of every take of a call's records and every wait for a hand-over.
#define KX_ASSERT_AT_HAND_OVER_POINT() \
    assert(at_hand_over_point() &&     \
           "records are waited for only where an outcome is delivered, holding no kit lock")

// The Debug check of every wait for a hand-over: each hand-over needs the interpreter lock.
#define KX_ASSERT_NOT_HOLDING_THE_INTERPRETER()                                        \
    assert((options_.holds_interpreter == nullptr || !options_.holds_interpreter()) && \
           "a GIL holder never waits for a hand-over")

#ifndef NDEBUG
// Counted rather than flagged, so that leaving an inner point leaves the thread inside the outer
// one.
HandOverPoint::HandOverPoint() {
    ++hand_over_points;
}

HandOverPoint::~HandOverPoint() {
    --hand_over_points;
}
#endif

// Target and message share one string, reserved once; target_size_ marks where the message begins.
QueuedRecord::QueuedRecord(Level level, std::string_view target, std::string_view message,
                           const char* file, int line, rt::TallyRef owner)
    : owner_(std::move(owner)),
      target_size_(target.size()),
      file_(file),
      line_(line),
      level_(level) {
    text_.reserve(target.size() + message.size());
    text_.append(target);
    text_.append(message);
}

// A take given up midway still lets go of the order it holds and withdraws its waiter. A
// moved-from or empty take has no queue and does nothing.
RecordQueue::Take::~Take() {
    if (queue_ != nullptr) queue_->end_take(*this);
}

// Clearing the source's queue_ keeps its destructor from ending the take that now lives here. The
// waiter moves as a pointer, so its address in the order's list and in waiting_ stays valid.
RecordQueue::Take::Take(Take&& other) noexcept
    : queue_(std::exchange(other.queue_, nullptr)),
      thread_(other.thread_),
      tally_(std::move(other.tally_)),
      places_(std::move(other.places_)),
      place_(other.place_),
      holding_(std::exchange(other.holding_, false)),
      waiter_(std::move(other.waiter_)) {}

// The bound past which work waits for room never exceeds the cap past which records are dropped.
// Left at 0 it is three quarters of the cap: a cap of 1000 gives 1000 / 4 * 3 = 750. A bound of
// 2000 with that cap is cut to 1000.
RecordQueue::RecordQueue(Options options, HandOver hand_over)
    : options_(options),
      bound_bytes_(options.bound_bytes == 0 ? options.cap_bytes / 4 * 3
                                            : std::min(options.bound_bytes, options.cap_bytes)),
      hand_over_(hand_over),
      delivery_key_(rt::new_order_key()) {}

RecordQueue::~RecordQueue() {
    After after;
    {
        std::lock_guard g(mu_);
        end_locked(after);
        stopping_ = true;
    }
    work_.notify_all();
    timer_wake_.notify_all();
    // Joined without the lock, which both threads need in order to see stopping_. A delivery
    // thread that the interpreter ended was detached and is not joinable.
    if (thread_.joinable()) thread_.join();
    if (timer_.joinable()) timer_.join();
    // Whatever waited for the end is let go; the lanes are gone with the queue's users.
    after.ready.clear();
    carry_out(after);
}

// --- making records -------------------------------------------------------------------------

bool RecordQueue::push(Level level, std::string_view target, std::string_view message,
                       const char* file, int line, rt::TallyRef owner, QueuedRecord::Order order,
                       Ready ready) {
    // Made before the lock: its holder only moves records.
    auto record =
        std::make_unique<QueuedRecord>(level, target, message, file, line, std::move(owner));
    const std::size_t size = record->bytes();
    After after;
    bool queued = false;
    bool start = false;
    {
        std::lock_guard g(mu_);
        // After the end a record is refused without being counted as dropped.
        if (ended_) return false;
        start = !std::exchange(started_, true);
        // A record that fills the cap exactly is still queued: with a cap of 1000 and 900 bytes
        // queued, one of 100 bytes goes in, while one of 101 is dropped and counted.
        if (bytes_ + size > options_.cap_bytes) {
            ++dropped_;
            // Nothing queued: their count is due now.
            if (queued_ == 0) signal_delivery(after);
        } else {
            const rt::TallyRef& by = record->owner_;
            // Without an owner there is no call to file the record under, so even Order::Call
            // falls back to the making thread's order, which has no lane.
            const bool of_its_call = order == QueuedRecord::Order::Call && by;
            Order& o =
                of_its_call ? order_of(by->order_key_, by->lane) : order_of(this_maker(), nullptr);
            // A closed call has given its places to its take already. The record keeps its
            // position in the call's order but no longer counts for the tally. `by` refers to this
            // same owner, so the order has to be chosen before the reset.
            if (by && by->closed) record->owner_.reset();
            record->seq_ = ++seq_;
            if (rt::CallTally* call = record->owner_.get()) {
                call->pending.fetch_add(1, std::memory_order_relaxed);
                // One place per order, holding the last number the call has there: records 5 and 9
                // in the same order leave a single place with last 9, which tells a take how far
                // to go.
                auto place = std::find_if(call->places_.begin(), call->places_.end(),
                                          [&](const auto& p) { return p.order == o.key; });
                if (place == call->places_.end()) {
                    call->places_.push_back({o.key, seq_});
                } else {
                    place->last = seq_;
                }
            }
            append(o, std::move(record));
            last_made = {this, {o.key, seq_}};
            queued = true;
            if (o.holder != 0) {
                // Its holder hands it over after the ones before it.
            } else if (o.listed) {
                // Its lane was told; the delivery thread is woken for a record that goes now, and
                // for a kept one once its while has passed, whatever the records before it wait
                // for.
                if (!o.lane.expired()) {
                } else if (ready == Ready::Now) {
                    signal_delivery(after);
                } else if (ready == Ready::Kept) {
                    if (!o.kept) keep(o, after);
                } else if (sleeping_) {
                    // The delivery thread is left asleep for this record; wake() rouses it later
                    // if such records were counted.
                    ++unwoken_;
                }
            } else if (o.kept) {
                // Kept records go at the end of their while, or now: a later record never holds
                // them longer.
                if (ready == Ready::Now) unkeep(o, after);
            } else if (ready == Ready::Kept) {
                keep(o, after);
            } else {
                // Also reached by an order whose keeping await_outcome() cancelled: listing it for
                // this record takes the earlier ones along.
                list(o, after, ready == Ready::Now);
            }
        }
    }
    carry_out(after);
    // start_threads() takes mu_ itself, so it runs after the lock. No signal sent before it is
    // lost, because each thread looks at the queue's state under the lock before it first sleeps.
    if (start) start_threads();
    return queued;
}

void RecordQueue::wake() {
    bool notify = false;
    {
        std::lock_guard g(mu_);
        // The count is cleared whether or not the thread sleeps: one that is awake checks
        // has_work() before it sleeps again.
        if (std::exchange(unwoken_, 0) > 0 && sleeping_) {
            woken_ = true;
            notify = true;
        }
    }
    if (notify) work_.notify_one();
}

// Ends the keeping early, so that the call's records are listed now instead of when the timer
// finds them due. The entry left behind in kept_ is recognised as stale by the order's cleared
// flag or a newer stamp.
void RecordQueue::release(const rt::CallTally& call) {
    After after;
    {
        std::lock_guard g(mu_);
        Order* o = find(call.order_key_);
        if (o == nullptr || !o->kept) return;
        unkeep(*o, after);
    }
    carry_out(after);
}

// Cancels the keeping without listing anything: the records stay in their order for the call's own
// take to pop, and the timer passes over the stale entry.
void RecordQueue::await_outcome(const rt::CallTally& call) {
    std::lock_guard g(mu_);
    if (Order* o = find(call.order_key_); o != nullptr) o->kept = false;
}

// --- the orders -----------------------------------------------------------------------------

RecordQueue::Order& RecordQueue::order_of(std::uint64_t key,
                                          const std::shared_ptr<RecordLane>& lane) {
    ++work_done_;
    auto [it, made] = orders_.try_emplace(key);
    if (made) {
        it->second.key = key;
        // An erased order can be made again under the same key. The fresh stamp tells the two
        // apart, so a leftover entry in ready_ does not give the new order a turn.
        it->second.stamp = ++stamps_;
        it->second.lane = lane;
    }
    return it->second;
}

RecordQueue::Order* RecordQueue::find(std::uint64_t key) {
    ++work_done_;
    const auto it = orders_.find(key);
    return it == orders_.end() ? nullptr : &it->second;
}

// The order owns its records through raw links from here until pop() or end_locked() wraps them
// again. undone_ covers the queued records and those in a handler's hands, so it falls later than
// queued_ does.
void RecordQueue::append(Order& order, RecordPtr record) {
    bytes_ += record->bytes();
    ++queued_;
    ++undone_;
    QueuedRecord* r = record.release();
    if (order.tail != nullptr) {
        order.tail->next_ = r;
    } else {
        order.head = r;
    }
    order.tail = r;
    // Written under mu_ but read without it by park_until_room(), which decides again under the
    // lock.
    if (bytes_ > bound_bytes_ && !over_bound_.load(std::memory_order_relaxed)) {
        over_bound_.store(true, std::memory_order_relaxed);
        // Work that waits for room is timed from here, and from each record handed over.
        moved_at_ = options_.now();
    }
}

// The caller must hold the order, and its head must not be null. The record leaves queued_ and
// bytes_ here but stays marked as in hand until done_in_hand(), so that nobody who waits for it
// goes on while a handler still has it.
RecordPtr RecordQueue::pop(Order& order, After& after) {
    ++work_done_;
    // The order moves again, so give_way_to_hand_over() may wait for it once more.
    order.stalled = false;
    RecordPtr record(order.head);
    order.head = record->next_;
    if (order.head == nullptr) order.tail = nullptr;
    record->next_ = nullptr;
    bytes_ -= record->bytes();
    --queued_;
    order.in_hand = true;
    order.in_hand_seq = record->seq_;
    order.in_hand_owner = record->owner_;
    if (bytes_ <= bound_bytes_) {
        if (over_bound_.load(std::memory_order_relaxed)) {
            over_bound_.store(false, std::memory_order_relaxed);
        }
        // One piece of work for each record handed over below the bound: each makes records.
        if (!parked_.empty()) {
            // Only moved here and run by carry_out(): a start that makes records needs mu_.
            after.starts.push_back(std::move(parked_.front().start));
            parked_.pop_front();
        }
    } else {
        // The handlers move: the work that waits for room waits on, however long that takes.
        moved_at_ = options_.now();
    }
    // The last record gone with dropped ones uncounted: their count is due.
    if (queued_ == 0 && dropped_ > 0) signal_delivery(after);
    return record;
}

// The second half of pop(), called when the holder comes back or lets go. in_hand is cleared first
// because satisfied() reads it in the steps below. Calling it with nothing in hand changes
// nothing.
void RecordQueue::done_in_hand(Order& order, After& after) {
    if (!order.in_hand) return;
    order.in_hand = false;
    --undone_;
    // Records made after end_delivery() took its mark do not count for its wait: with exit_mark_
    // at 40, finishing record 41 leaves exit_left_ alone.
    if (exiting_ && order.in_hand_seq <= exit_mark_) {
        --exit_left_;
        after.exit = true;
    }
    // Empty for a record without a call, and also after end_locked(), which counted the record
    // down itself, so no record is counted down twice.
    if (rt::TallyRef owner = std::move(order.in_hand_owner)) {
        count_down(*owner, after);
        // Its last reference goes outside the lock.
        if (owner.use_count() == 1) after.tallies.push_back(std::move(owner));
    }
    if (!order.followers.empty()) settle_followers(order, after);
    // Placed here by run_timers() for an outcome that is past its bound but still waits for its
    // own order. count_down() above may have fired it already, in which case on_settled_ is empty.
    if (order.settles && satisfied(order, order.settles_last)) {
        rt::TallyRef settles = std::move(order.settles);
        if (settles->on_settled_) after.fire.push_back(std::move(settles->on_settled_));
        after.tallies.push_back(std::move(settles));
    }
    if (order.first_waiter != nullptr) wake_satisfied(order);
}

// Followers are sorted by number, so the walk can stop at the first unsatisfied one. With
// followers at 3, 5 and 9, nothing in hand and record 6 at the head, the first two are counted
// down and erased and 9 stays.
void RecordQueue::settle_followers(Order& order, After& after) {
    auto& followers = order.followers;
    std::size_t settled = 0;
    while (settled < followers.size() && satisfied(order, followers[settled].seq)) {
        ++work_done_;
        count_down(*followers[settled].tally, after);
        after.tallies.push_back(std::move(followers[settled].tally));
        ++settled;
    }
    followers.erase(followers.begin(), followers.begin() + static_cast<std::ptrdiff_t>(settled));
}

// Fails whenever the order is held, even by the same holder. Entries already in ready_ or kept_
// are not searched for; whoever reads them looks at the order's state again.
bool RecordQueue::claim(Order& order, std::uint64_t holder) {
    if (order.holder != 0) return false;
    order.holder = holder;
    order.listed = false;
    order.kept = false;
    return true;
}

// Call done_in_hand() first. The order then passes to the first waiter with records still undone,
// is erased if nothing is left, or is listed again with its remaining records. It may no longer
// exist on return, so the caller must not touch it afterwards.
void RecordQueue::release_order(Order& order, After& after) {
    order.holder = 0;
    if (giving_way_ > 0) after.handed = true;
    // A take that waits for the order gets it before anyone else, unless what it waited for is
    // done already.
    while (Waiter* waiter = order.first_waiter) {
        ++work_done_;
        unlink(order, *waiter);
        if (!satisfied(order, waiter->last)) {
            // Ownership passes without the order ever being free, so no other thread can claim it
            // before the waiter runs. stop_waiting() turns `handed` into the take's hold.
            order.holder = waiter->thread;
            waiter->handed = true;
        }
        waiter->woken.notify_one();
        if (order.holder != 0) return;
    }
    if (order.head == nullptr) return erase_if_idle(order);
    if (!order.listed) list(order, after, true);
}

void RecordQueue::list(Order& order, After& after, bool wake) {
    order.listed = true;
    // lock() gives null for an order that never had a lane and for one whose lane has gone; both
    // go to the delivery thread.
    if (std::shared_ptr<RecordLane> lane = order.lane.lock()) {
        after.ready.emplace_back(std::move(lane), order.key);
        return;
    }
    ++work_done_;
    ready_.push_back({order.key, order.stamp, {}});
    if (wake) {
        signal_delivery(after);
    } else if (sleeping_) {
        ++unwoken_;
    }
}

// The stamp belongs to this one keeping: an order kept, released and kept again is not let go by
// the first entry's earlier time. With keep_for the same for all, kept_ is appended in order of
// due time, and its readers look at the front only.
void RecordQueue::keep(Order& order, After& after) {
    ++work_done_;
    order.kept = true;
    order.kept_stamp = ++stamps_;
    const rt::Clock::time_point due = options_.now() + options_.keep_for;
    kept_.push_back({order.key, order.kept_stamp, due});
    // A timer thread that will wake before this is due anyway is left asleep.
    if (timer_sleeping_ && due < timer_until_) after.timer = true;
}

void RecordQueue::unkeep(Order& order, After& after) {
    order.kept = false;
    // A held order needs no listing here: release_order() deals with what is left when its holder
    // lets go.
    if (order.holder != 0 || order.head == nullptr) return;
    if (!order.listed) {
        list(order, after, true);
    } else if (order.lane.expired()) {
        // Listed without waking the delivery thread (a record of the GIL's holder before them).
        signal_delivery(after);
    }
}

// Notifies only a sleeping thread. One that is awake checks has_work() under the lock before it
// sleeps, so it finds the work by itself.
void RecordQueue::signal_delivery(After& after) {
    woken_ = true;
    if (sleeping_) after.delivery = true;
}

// fetch_sub returns the value before the subtraction: with 3 pending, three calls see 3, 2 and 1,
// and the third releases the outcome. Until settle() stores one, reaching zero fires nothing.
// Moving it out is what makes it fire only once.
void RecordQueue::count_down(rt::CallTally& tally, After& after) {
    if (tally.pending.fetch_sub(1, std::memory_order_acq_rel) == 1 && tally.on_settled_) {
        after.fire.push_back(std::move(tally.on_settled_));
    }
}

// Numbers rise along an order, so its head and the record in hand are enough to judge by. With 7
// in hand and 9 at the head, a last of 6 is satisfied, 8 has to wait until 7 is done, and 9 needs
// both done.
bool RecordQueue::satisfied(const Order& order, std::uint64_t last) const {
    if (order.head != nullptr && order.head->seq_ <= last) return false;
    return !(order.in_hand && order.in_hand_seq <= last);
}

void RecordQueue::wake_satisfied(Order& order) {
    for (Waiter* waiter = order.first_waiter; waiter != nullptr;) {
        ++work_done_;
        // Read before unlink(), which clears the link.
        Waiter* next = waiter->next;
        if (satisfied(order, waiter->last)) {
            unlink(order, *waiter);
            waiter->woken.notify_one();
        }
        waiter = next;
    }
}

// Harmless when repeated: a waiter that wake_satisfied() took out comes here again through
// stop_waiting().
void RecordQueue::unlink(Order& order, Waiter& waiter) {
    if (!waiter.linked) return;
    waiter.linked = false;
    (waiter.prev != nullptr ? waiter.prev->next : order.first_waiter) = waiter.next;
    (waiter.next != nullptr ? waiter.next->prev : order.last_waiter) = waiter.prev;
    waiter.next = waiter.prev = nullptr;
}

// An order lives only while something is queued, held, in hand or waiting on it, which keeps
// orders_ from growing with every call and thread. The reference dangles once the order is erased.
void RecordQueue::erase_if_idle(Order& order) {
    if (order.head != nullptr || order.holder != 0 || order.in_hand ||
        order.first_waiter != nullptr || !order.followers.empty() || order.settles) {
        return;
    }
    ++work_done_;
    orders_.erase(order.key);
}

// A kept order counts as neither: nobody is about to hand its records over, so there is nothing to
// give way to.
bool RecordQueue::being_handed(const Order& order) const {
    return order.holder != 0 || order.listed;
}

// Example: thread 1 holds order A and asks about B, which thread 2 holds while it waits for A. The
// walk goes from holder 2 to order A and its holder 1, which is `self`, so waiting would close a
// circle. A holder that waits for nothing ends the walk with false.
bool RecordQueue::waits_for_itself(const Order& order, std::uint64_t self) const {
    // Each thread waits for one order at a time: follow who holds what it waits for. A take
    // that would close a circle never waits, so no circle exists to walk round.
    std::uint64_t holder = order.holder;
    for (std::size_t step = 0; holder != 0 && step <= waiting_.size(); ++step) {
        if (holder == self) return true;
        const auto waiter = std::find_if(waiting_.begin(), waiting_.end(),
                                         [&](const Waiter* w) { return w->thread == holder; });
        if (waiter == waiting_.end()) return false;
        const auto next = orders_.find((*waiter)->order);
        holder = next == orders_.end() ? 0 : next->second.holder;
    }
    return holder == self;
}

// The count of dropped records is due only once the queue is empty, and not again while a notice
// about earlier drops is still in hand.
bool RecordQueue::has_work() const {
    return !ready_.empty() || (queued_ == 0 && dropped_ > 0 && !counting_drops_);
}

// --- the delivery thread ----------------------------------------------------------------------

void RecordQueue::start_threads() {
    try {
        std::thread made;
        if (options_.delivery_thread) made = std::thread([this] { hand_over_until_ended(); });
        std::thread timer;
        if (options_.timer_thread) timer = std::thread([this] { run_timer_thread(); });
        std::lock_guard g(mu_);
        thread_ = std::move(made);
        timer_ = std::move(timer);
        // The interpreter may have ended the new thread before thread_ was assigned.
        // leave_unjoined() then found nothing to detach and left the flag for this line.
        if (thread_left_) thread_.detach();
    } catch (const std::exception&) {
        // No thread now: the next record tries again.
        std::lock_guard g(mu_);
        started_ = false;
    }
}

void RecordQueue::hand_over_until_ended() {
    handing_over_for = this;
    // A thread of the kit: what it keeps for its hand-overs (a Python thread state) stays with it.
    rt::begin_kit_thread();
    for (;;) {
        {
            std::unique_lock lk(mu_);
            // Once delivery has ended, the thread sleeps here whatever has_work() says, until the
            // destructor sets stopping_.
            while (!stopping_ && (ended_ || !has_work())) {
                sleeping_ = true;
                work_.wait(lk);
                sleeping_ = false;
                unwoken_ = 0;
            }
            if (stopping_) break;
        }
        bool go_on = false;
        try {
            go_on = hand_over_(*this);
        } catch (abi::__forced_unwind&) {
            // The interpreter ended this thread while a handler had given its lock up.
            After after;
            {
                std::lock_guard g(mu_);
                end_locked(after);
            }
            carry_out(after);
            leave_unjoined();
            // The forced unwind has to go on: the C library aborts the process when a handler
            // swallows it.
            throw;
        }
        // A child forked in a handler: this thread is its only one, and its work was the
        // parent's. It ends as a thread whose work is done, touching nothing of the parent's.
        if (made_in_.inherited()) return;
        // False from hand_over_ ends delivery for good, letting go of all that is queued or
        // waiting.
        if (!go_on) {
            After after;
            {
                std::lock_guard g(mu_);
                end_locked(after);
            }
            carry_out(after);
        }
    }
    rt::finish_kit_thread();
}

void RecordQueue::leave_unjoined() {
    std::lock_guard g(mu_);
    thread_left_ = true;
    // Nobody joins a thread that the interpreter ends: what it was is let go with it.
    if (thread_.joinable()) thread_.detach();
}

// Each call also reports the record returned by the call before it as done, so that one must have
// been handled by then. Orders take turns of one record: with 1 and 2 in order A and 3 in order B,
// listed in that sequence, the records go out as 1, 3, 2.
RecordPtr RecordQueue::next() {
    // The parent's records stay the parent's, and so does its lock.
    if (made_in_.inherited()) return nullptr;
    After after;
    RecordPtr record;
    std::uint64_t dropped = 0;
    {
        std::lock_guard g(mu_);
        woken_ = false;
        // The notice handed out last time is done with, which end_delivery() waits for as well.
        if (std::exchange(counting_drops_, false)) after.exit = exiting_;
        if (delivery_holds_ != 0) {
            // Done with: the order goes to the back of the turns, or to a take that waits for it.
            if (Order* o = find(std::exchange(delivery_holds_, 0)); o != nullptr) {
                done_in_hand(*o, after);
                release_order(*o, after);
            }
        }
        while (!ended_ && !ready_.empty()) {
            ++work_done_;
            const Entry entry = ready_.front();
            ready_.pop_front();
            Order* o = find(entry.key);
            if (o == nullptr || o->stamp != entry.stamp) continue;
            o->listed = false;
            // A take may have popped the records after the order was listed.
            if (o->head == nullptr) {
                erase_if_idle(*o);
                continue;
            }
            // Held by another thread, which lists it again when it lets it go.
            if (!claim(*o, delivery_key_)) continue;
            delivery_holds_ = o->key;
            record = pop(*o, after);
            break;
        }
        if (!record && !ended_ && queued_ == 0 && dropped_ > 0) {
            dropped = std::exchange(dropped_, 0);
            counting_drops_ = true;
        }
    }
    carry_out(after);
    if (record || dropped == 0) return record;
    // The notice does not pass through push(): it takes no room under the cap, belongs to no call
    // and is not in undone_. counting_drops_ stands for it until the next call.
    return std::make_unique<QueuedRecord>(
        Level::Warn, kDropTarget,
        fmt::format("{} log records were dropped: the log handlers did not keep up", dropped),
        __FILE__, __LINE__);
}

bool RecordQueue::on_delivery_thread() const {
    return handing_over_for == this;
}

// --- a lane's threads -----------------------------------------------------------------------

RecordPtr RecordQueue::next_in_order(OrderHold& hold) {
    // A lane's thread calls this with the same hold until it gets null, which gives the order
    // back; each further call reports the record before it as done. Null on the first call means
    // that the order is gone, held elsewhere, or that delivery has ended.
    if (made_in_.inherited()) return nullptr;
    After after;
    RecordPtr record;
    {
        std::lock_guard g(mu_);
        Order* o = find(hold.key);
        if (hold.holding) {
            // An order that is held is never erased, so find() has returned it.
            done_in_hand(*o, after);
        } else if (o == nullptr || ended_ || !claim(*o, hold.thread)) {
            return nullptr;
        } else {
            hold.holding = true;
        }
        if (!ended_ && o->head != nullptr) {
            record = pop(*o, after);
        } else {
            hold.holding = false;
            release_order(*o, after);
        }
    }
    carry_out(after);
    return record;
}

// --- a call's take --------------------------------------------------------------------------

RecordQueue::Take RecordQueue::begin_take(const rt::TallyRef& tally, std::uint64_t thread) {
    KX_ASSERT_AT_HAND_OVER_POINT();
    Take take;
    if (made_in_.inherited()) return take;
    take.queue_ = this;
    take.thread_ = thread;
    take.tally_ = tally;
    std::lock_guard g(mu_);
    // Closing the tally and moving its places out share one lock: neither push() nor follow() adds
    // to the call afterwards, so the take's places are final and `pending` can only fall.
    tally->closed = true;
    take.places_ = std::move(tally->places_);
    tally->places_.clear();
    return take;
}

// One step of a take. Record hands one out, and the next call reports it done; Wait asks for
// wait_take() before the next call; Done means that no place is left to work on, though records
// that were passed over may still be undone.
RecordQueue::TakeStep RecordQueue::take_next(Take& take, RecordPtr& record, bool may_wait) {
    if (take.queue_ == nullptr || made_in_.inherited()) return TakeStep::Done;
    After after;
    TakeStep step = TakeStep::Done;
    {
        std::lock_guard g(mu_);
        const std::uint64_t self = take.thread_;
        if (take.holding_) {
            const rt::CallTally::Place& place = take.places_[take.place_];
            Order& o = *find(place.order);
            // Does nothing when release_order() has just handed the order over, as it is then held
            // with no record popped yet.
            done_in_hand(o, after);
            // Later records of the order are left alone. With last 12 and records 10, 12 and 15
            // queued, the take pops 10 and 12, and 15 goes back with the order.
            if (!ended_ && o.head != nullptr && o.head->seq_ <= place.last) {
                record = pop(o, after);
                step = TakeStep::Record;
            } else {
                take.holding_ = false;
                release_order(o, after);
                ++take.place_;
            }
        }
        if (ended_) take.place_ = take.places_.size();
        for (; step == TakeStep::Done && take.place_ < take.places_.size(); ++take.place_) {
            ++work_done_;
            const rt::CallTally::Place& place = take.places_[take.place_];
            Order* o = find(place.order);
            if (o == nullptr || satisfied(*o, place.last)) continue;
            if (claim(*o, self)) {
                take.holding_ = true;
                // There is a record to pop: the order was unsatisfied yet free, and a record is in
                // hand only while its order is held, so the head lies within this place.
                record = pop(*o, after);
                step = TakeStep::Record;
                break;
            }
            // What this thread hands over already, or what waits for that, is never waited for
            // here, nor anything on the delivery thread: those records follow where they are.
            if (!may_wait || o->holder == self || on_delivery_thread() ||
                waits_for_itself(*o, self)) {
                continue;
            }
            // Linked at the back, so the order goes to its waiters first come, first served. The
            // entry in waiting_ is what waits_for_itself() follows from a thread to the order it
            // waits for.
            take.waiter_ = std::make_unique<Waiter>();
            Waiter& waiter = *take.waiter_;
            waiter.order = o->key;
            waiter.thread = self;
            waiter.last = place.last;
            waiter.linked = true;
            waiter.prev = o->last_waiter;
            (o->last_waiter != nullptr ? o->last_waiter->next : o->first_waiter) = &waiter;
            o->last_waiter = &waiter;
            waiting_.push_back(&waiter);
            step = TakeStep::Wait;
            break;
        }
    }
    carry_out(after);
    return step;
}

// False means that the deadline passed; the waiter then stays linked, so the caller can wait again
// or end the take. True lets take_next() go on at the same place.
bool RecordQueue::wait_take(Take& take, rt::Clock::time_point deadline) {
    KX_ASSERT_AT_HAND_OVER_POINT();
    KX_ASSERT_NOT_HOLDING_THE_INTERPRETER();
    if (take.queue_ == nullptr || !take.waiter_) return true;
    std::unique_lock lk(mu_);
    Waiter& waiter = *take.waiter_;
    const auto may_go_on = [&] {
        if (ended_ || waiter.handed) return true;
        const Order* o = find(waiter.order);
        return o == nullptr || satisfied(*o, waiter.last);
    };
    while (!may_go_on()) {
        if (waiter.woken.wait_until(lk, deadline) == std::cv_status::timeout) break;
    }
    // Asked once more after a timeout, because the order may have been handed over just as the
    // deadline passed.
    if (!may_go_on()) return false;
    stop_waiting(take);
    return true;
}

void RecordQueue::end_take(Take& take) {
    if (take.queue_ == nullptr || made_in_.inherited()) return;
    After after;
    {
        std::lock_guard g(mu_);
        leave_take(take, after);
    }
    carry_out(after);
}

void RecordQueue::stop_waiting(Take& take) {
    Waiter& waiter = *take.waiter_;
    std::erase(waiting_, &waiter);
    // A handed waiter was unlinked by release_order() and its thread holds the order already. Any
    // other withdraws, and the order goes too if this waiter was all that kept it.
    if (waiter.handed) {
        take.holding_ = true;
    } else if (Order* o = find(waiter.order); o != nullptr) {
        unlink(*o, waiter);
        erase_if_idle(*o);
    }
    take.waiter_.reset();
}

void RecordQueue::leave_take(Take& take, After& after) {
    // Comes first because it may set holding_: an order handed over at the last moment has to be
    // released below like any other.
    if (take.waiter_) stop_waiting(take);
    if (take.holding_) {
        take.holding_ = false;
        Order& o = *find(take.places_[take.place_].order);
        done_in_hand(o, after);
        release_order(o, after);
    }
    // With no place left, a later take_next() returns Done and a second end finds nothing to give
    // back.
    take.place_ = take.places_.size();
}

// An empty mark when this thread's last record went to another queue, or when it has made none.
RecordQueue::Mark RecordQueue::last_made_here() const {
    return last_made.queue == this ? last_made.mark : Mark{};
}

// Makes the call wait for another order's records up to the mark. `pending` rises by one however
// many records that covers, and the place lets the call's take pop them itself. Nothing is added
// once delivery has ended, the call is closed, or those records are done.
void RecordQueue::follow(const rt::TallyRef& tally, Mark mark) {
    if (!tally || mark.order == 0 || made_in_.inherited()) return;
    std::lock_guard g(mu_);
    Order* o = find(mark.order);
    if (ended_ || tally->closed || o == nullptr || satisfied(*o, mark.seq)) return;
    tally->pending.fetch_add(1, std::memory_order_relaxed);
    auto place = std::find_if(tally->places_.begin(), tally->places_.end(),
                              [&](const auto& p) { return p.order == o->key; });
    if (place == tally->places_.end()) {
        tally->places_.push_back({o->key, mark.seq});
    } else {
        place->last = std::max(place->last, mark.seq);
    }
    // In the order of their places: a later place is settled after an earlier one.
    auto& followers = o->followers;
    const auto at =
        std::upper_bound(followers.begin(), followers.end(), mark.seq,
                         [](std::uint64_t seq, const Order::Follower& f) { return seq < f.seq; });
    // A mark of 5 goes between followers at 3 and 9. settle_followers() depends on this sorting
    // when it stops at the first unsatisfied one.
    followers.insert(at, {mark.seq, tally});
}

// Hands the action back when nothing is pending, for the caller to deal with; null means that the
// queue has taken it and fires it later. The check and the storing share the lock that
// count_down() runs under, so the last record cannot finish unnoticed between them.
std::unique_ptr<SettledAction> RecordQueue::settle(Take& take,
                                                   std::unique_ptr<SettledAction> action,
                                                   rt::Clock::duration bound) {
    if (take.queue_ == nullptr || made_in_.inherited()) return action;
    const rt::TallyRef& tally = take.tally_;
    After after;
    {
        std::lock_guard g(mu_);
        if (ended_ || tally->pending.load(std::memory_order_acquire) == 0) return action;
        tally->on_settled_ = std::move(action);
        // Bounded only where what is undone lies outside the call's own order.
        const bool bounded =
            std::any_of(take.places_.begin(), take.places_.end(), [&](const auto& place) {
                ++work_done_;
                const Order* o = find(place.order);
                return place.order != tally->order_key_ && o != nullptr &&
                       !satisfied(*o, place.last);
            });
        if (bounded) {
            // Saturating, because a very large bound added to the present time would overflow.
            const rt::Clock::time_point due = rt::saturating_add(options_.now(), bound);
            const auto own =
                std::find_if(take.places_.begin(), take.places_.end(),
                             [&](const auto& place) { return place.order == tally->order_key_; });
            // Zero says that the call has no place in its own order; run_timers() then fires the
            // outcome at its bound without looking that order up.
            settling_.push_back({tally, due, own == take.places_.end() ? 0 : own->last});
            if (timer_sleeping_ && due < timer_until_) after.timer = true;
        }
    }
    carry_out(after);
    return nullptr;
}

// --- the bound ------------------------------------------------------------------------------

RecordQueue::GiveWay RecordQueue::give_way_to_hand_over(const rt::CallTally& call,
                                                        rt::Clock::time_point deadline) {
    // Blocks while the call's order is held or listed, until the deadline. It skips the wait when
    // neither holds, or when an earlier wait for this order ran out and no record has been popped
    // from it since.
    KX_ASSERT_NOT_HOLDING_THE_INTERPRETER();
    if (made_in_.inherited()) return GiveWay::Skipped;
    std::unique_lock lk(mu_);
    const auto handed = [&]() -> Order* {
        Order* o = find(call.order_key_);
        return o != nullptr && !ended_ && being_handed(*o) ? o : nullptr;
    };
    if (Order* o = handed(); o == nullptr || o->stalled) return GiveWay::Skipped;
    // Tells release_order() and end_locked() that somebody listens on handed_.
    ++giving_way_;
    GiveWay outcome = GiveWay::Handed;
    while (handed() != nullptr) {
        if (handed_.wait_until(lk, deadline) != std::cv_status::timeout) continue;
        // Looked up anew: while the lock was given up the order may have been let go or erased,
        // which counts as handed and not as given up.
        if (Order* o = handed()) {
            o->stalled = true;
            outcome = GiveWay::GaveUp;
        }
        break;
    }
    --giving_way_;
    return outcome;
}

// False means that there is room or that delivery has ended; `start` is then not run, and going on
// is up to the caller. True means that the queue runs it later: when records are popped below the
// bound, when its patience runs out, or at the end.
bool RecordQueue::park_until_room(std::function<void()> start, rt::Clock::duration patience) {
    if (!over_bound_.load(std::memory_order_relaxed)) return false;
    After after;
    {
        std::lock_guard g(mu_);
        if (ended_ || bytes_ <= bound_bytes_) return false;
        ++work_done_;
        // Patiences are one as a rule; a longer one after a shorter may only be run early.
        parked_.push_back({std::move(start), options_.now(), patience});
        if (timer_sleeping_ && parked_.back().due(moved_at_) < timer_until_) after.timer = true;
    }
    carry_out(after);
    return true;
}

void RecordQueue::unpark_all(After& after) {
    for (Parked& parked : parked_) after.starts.push_back(std::move(parked.start));
    parked_.clear();
}

std::size_t RecordQueue::parked() const {
    std::lock_guard g(mu_);
    return parked_.size();
}

// --- timers ---------------------------------------------------------------------------------

rt::Clock::time_point RecordQueue::run_timers() {
    // Does all that is due at a single reading of the clock and returns the next due time, or the
    // largest time point when nothing is timed. It takes the lock itself, so it can also be driven
    // without the timer thread.
    After after;
    rt::Clock::time_point next = rt::Clock::time_point::max();
    {
        std::lock_guard g(mu_);
        const rt::Clock::time_point now = options_.now();
        while (!kept_.empty() && kept_.front().due <= now) {
            ++work_done_;
            const Entry entry = kept_.front();
            kept_.pop_front();
            Order* o = find(entry.key);
            // Stale when the order was released or claimed since, or kept anew with an entry of
            // its own further back.
            if (o == nullptr || !o->kept || o->kept_stamp != entry.stamp) continue;
            unkeep(*o, after);
        }
        drop_stale_timers(after);
        while (!settling_.empty() && settling_.front().due <= now) {
            ++work_done_;
            rt::TallyRef tally = std::move(settling_.front().tally);
            const std::uint64_t own_last = settling_.front().own_last;
            settling_.pop_front();
            // Past the bound only its own order's records are waited for still.
            Order* own = own_last == 0 ? nullptr : find(tally->order_key_);
            if (tally->on_settled_ && own != nullptr && !satisfied(*own, own_last)) {
                // The outcome now hangs on its own order alone. done_in_hand() fires it once
                // own_last is done, even if other orders still hold records of the call;
                // count_down() fires it sooner if everything finishes first.
                own->settles = std::move(tally);
                own->settles_last = own_last;
                continue;
            }
            if (tally->on_settled_) after.fire.push_back(std::move(tally->on_settled_));
            after.tallies.push_back(std::move(tally));
        }
        while (!parked_.empty() && parked_.front().due(moved_at_) <= now) {
            ++work_done_;
            after.starts.push_back(std::move(parked_.front().start));
            parked_.pop_front();
        }
        if (!kept_.empty()) next = kept_.front().due;
        if (!settling_.empty()) next = std::min(next, settling_.front().due);
        if (!parked_.empty()) next = std::min(next, parked_.front().due(moved_at_));
    }
    carry_out(after);
    return next;
}

void RecordQueue::drop_stale_timers(After& after) {
    // A kept order its call took, or an outcome that went, needs its timer no more: the timer
    // sleeps until the first that does.
    while (!kept_.empty()) {
        const Entry& entry = kept_.front();
        const Order* o = find(entry.key);
        if (o != nullptr && o->kept && o->kept_stamp == entry.stamp) break;
        kept_.pop_front();
    }
    while (!settling_.empty() && !settling_.front().tally->on_settled_) {
        ++work_done_;
        after.tallies.push_back(std::move(settling_.front().tally));
        settling_.pop_front();
    }
}

void RecordQueue::run_timer_thread() {
    rt::begin_kit_thread();
    for (;;) {
        After after;
        {
            std::unique_lock lk(mu_);
            while (!stopping_) {
                drop_stale_timers(after);
                rt::Clock::time_point due = rt::Clock::time_point::max();
                if (!kept_.empty()) due = kept_.front().due;
                if (!settling_.empty()) due = std::min(due, settling_.front().due);
                if (!parked_.empty()) due = std::min(due, parked_.front().due(moved_at_));
                // Tallies to let go of also end the sleep, since they must be dropped without the
                // lock. run_timers() then simply finds nothing due, and the loop comes back here.
                if (due <= options_.now() || !after.tallies.empty()) break;
                timer_sleeping_ = true;
                // keep(), settle() and park_until_room() compare their due times with this to
                // decide whether the thread has to be woken early.
                timer_until_ = due;
                // The largest time point can overflow where wait_until() converts it to another
                // clock, so a sleep without an end uses wait().
                if (due == rt::Clock::time_point::max()) {
                    timer_wake_.wait(lk);
                } else {
                    timer_wake_.wait_until(lk, due);
                }
                timer_sleeping_ = false;
            }
            if (stopping_) break;
        }
        // What it let go of goes outside the lock.
        after.tallies.clear();
        run_timers();
    }
    rt::finish_kit_thread();
}

// --- the end --------------------------------------------------------------------------------

std::uint64_t RecordQueue::end_delivery(rt::Clock::time_point deadline) {
    // Gives the records queued so far until the deadline to reach their handlers, then ends
    // delivery whatever is left. Returns the number of records not handed over, dropped ones
    // included, or 0 if delivery had ended before.
    KX_ASSERT_AT_HAND_OVER_POINT();
    KX_ASSERT_NOT_HOLDING_THE_INTERPRETER();
    After after;
    std::uint64_t left = 0;
    {
        std::unique_lock lk(mu_);
        // The delivery thread cannot wait for its own hand-overs: called there, this ends delivery
        // at once.
        if (!on_delivery_thread() && !ended_) {
            exiting_ = true;
            // Fixing the mark here keeps records made during the wait from prolonging it.
            exit_mark_ = seq_;
            exit_left_ = undone_;
            // Nothing is kept for a call any more, and what is queued wakes the delivery thread,
            // asked or not.
            for (const Entry& entry : kept_) {
                Order* o = find(entry.key);
                if (o == nullptr || !o->kept || o->kept_stamp != entry.stamp) continue;
                unkeep(*o, after);
            }
            kept_.clear();
            if (std::exchange(unwoken_, 0) > 0 || !ready_.empty()) signal_delivery(after);
            lk.unlock();
            carry_out(after);
            // Emptied so that the second carry_out() repeats nothing.
            after = After{};
            lk.lock();
            const auto over = [&] {
                return ended_ || (exit_left_ == 0 && dropped_ == 0 && !counting_drops_);
            };
            while (!over()) {
                if (exit_woken_.wait_until(lk, deadline) == std::cv_status::timeout) break;
            }
            exiting_ = false;
        }
        // Runs under the same hold of the lock as the last check, so no record can slip in
        // between.
        left = end_locked(after);
    }
    carry_out(after);
    return left;
}

// Takes effect once. It empties every order but erases none, because holders and waiters still
// come back to theirs through find(). A record in a handler's hands is not part of the returned
// number.
std::uint64_t RecordQueue::end_locked(After& after) {
    if (ended_) return 0;
    ended_ = true;
    const std::uint64_t left = queued_ + dropped_;
    for (auto& [key, o] : orders_) {
        while (QueuedRecord* r = o.head) {
            o.head = r->next_;
            if (r->owner_) count_down(*r->owner_, after);
            // Destroyed with the After, outside the lock.
            after.records.emplace_back(r);
        }
        o.tail = nullptr;
        // The record in a handler's hands is left to it, and counts no more: what waits for it
        // goes on.
        if (rt::TallyRef owner = std::move(o.in_hand_owner)) {
            count_down(*owner, after);
            after.tallies.push_back(std::move(owner));
        }
        for (Order::Follower& follower : o.followers) {
            count_down(*follower.tally, after);
            after.tallies.push_back(std::move(follower.tally));
        }
        o.followers.clear();
        if (rt::TallyRef settles = std::move(o.settles)) {
            if (settles->on_settled_) after.fire.push_back(std::move(settles->on_settled_));
            after.tallies.push_back(std::move(settles));
        }
        for (Waiter* waiter = o.first_waiter; waiter != nullptr; waiter = waiter->next) {
            // Only woken, not unlinked: each waiter sees ended_ and withdraws by itself in
            // stop_waiting().
            waiter->woken.notify_one();
        }
    }
    for (Settling& s : settling_) {
        // The countdowns above may have fired this outcome already; on_settled_ is then empty.
        if (s.tally->on_settled_) after.fire.push_back(std::move(s.tally->on_settled_));
        after.tallies.push_back(std::move(s.tally));
    }
    settling_.clear();
    unpark_all(after);
    kept_.clear();
    ready_.clear();
    // Leaves the records still in hand, which done_in_hand() subtracts later: of 5 undone with 3
    // queued, 2 remain.
    undone_ -= queued_;
    queued_ = 0;
    bytes_ = 0;
    dropped_ = 0;
    over_bound_.store(false, std::memory_order_relaxed);
    if (giving_way_ > 0) after.handed = true;
    after.exit = true;
    after.delivery = true;
    after.timer = true;
    return left;
}

// --- after the lock -------------------------------------------------------------------------

void RecordQueue::carry_out(After& after) {
    // Call without mu_: lanes, starts and outcomes are outside code that may come back into the
    // queue and lock it again. The notifications go first, so that sleeping threads need not wait
    // for that code to finish.
    if (after.delivery) work_.notify_one();
    if (after.timer) timer_wake_.notify_one();
    if (after.handed) handed_.notify_all();
    if (after.exit) exit_woken_.notify_all();
    for (auto& [lane, key] : after.ready) lane->order_ready(key);
    for (std::function<void()>& start : after.starts) start();
    for (const std::shared_ptr<SettledAction>& action : after.fire) action->fire();
}

// --- for tests ------------------------------------------------------------------------------

std::uint64_t RecordQueue::work() const {
    std::lock_guard g(mu_);
    return work_done_;
}

bool RecordQueue::delivery_woken() const {
    std::lock_guard g(mu_);
    return woken_;
}

std::uint64_t RecordQueue::holder_of(std::uint64_t order) const {
    std::lock_guard g(mu_);
    const auto it = orders_.find(order);
    // Zero for an order that is free and for one that does not exist.
    return it == orders_.end() ? 0 : it->second.holder;
}

std::uint64_t RecordQueue::this_thread_key() {
    return this_maker();
}

std::size_t RecordQueue::giving_way() const {
    std::lock_guard g(mu_);
    return giving_way_;
}

std::uint64_t RecordQueue::waited_for(const Take& take) const {
    std::lock_guard g(mu_);
    return take.waiter_ ? take.waiter_->order : 0;
}

}  // namespace kx::log
