#include "utils/logging/record_queue.hpp"

#include <cxxabi.h>
#include <fmt/format.h>

#include <algorithm>
#include <cassert>
#include <exception>
#include <tuple>
#include <utility>

#include "utils/runtime/thread_end.hpp"

namespace kx::log {

namespace {

// The queue whose records this thread hands over.
thread_local const RecordQueue* handing_over_for = nullptr;

#ifndef NDEBUG
// How many hand-over points this thread is in.
thread_local int hand_over_points = 0;
#endif

// This thread's key: the order of the records it makes for no call, or as a Python thread, and
// the thread that holds a take. Numbered with its first use, among the calls' keys.
std::uint64_t this_maker() {
    thread_local std::uint64_t maker = 0;
    if (maker == 0) maker = rt::new_order_key();
    return maker;
}

// The top bit of a tally's count of records handed over: delivery has ended.
constexpr std::uint32_t kHandingEnded = std::uint32_t{1} << 31;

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

#ifndef NDEBUG
HandOverPoint::HandOverPoint() {
    ++hand_over_points;
}

HandOverPoint::~HandOverPoint() {
    --hand_over_points;
}
#endif

QueuedRecord::QueuedRecord(Level level, std::string_view target, std::string_view message,
                           const char* file, int line, rt::TallyRef owner, Order order)
    : owner_(std::move(owner)),
      target_size_(target.size()),
      file_(file),
      line_(line),
      maker_(order == Order::Call && owner_ ? owner_->order_key_ : this_maker()),
      level_(level) {
    text_.reserve(target.size() + message.size());
    text_.append(target);
    text_.append(message);
}

RecordQueue::RecordQueue(std::size_t cap_bytes, HandOver hand_over)
    : cap_bytes_(cap_bytes), hand_over_(hand_over) {}

RecordQueue::~RecordQueue() {
    {
        std::lock_guard g(mu_);
        end_locked();
        stopping_ = true;
    }
    work_.notify_all();
    if (thread_.joinable()) thread_.join();
}

bool RecordQueue::push(Level level, std::string_view target, std::string_view message,
                       const char* file, int line, rt::TallyRef owner, bool wake,
                       QueuedRecord::Order order, bool held) {
    // Made before the lock: its holder only moves records.
    QueuedRecord record(level, target, message, file, line, std::move(owner), order);
    const std::size_t size = record.bytes();
    bool queued = false;
    bool notify = false;
    bool start = false;
    {
        std::lock_guard g(mu_);
        if (ended_) return false;
        if (bytes_ + size > cap_bytes_) {
            ++dropped_;
        } else {
            if (record.owner_ && record.owner_->closed) record.owner_.reset();
            if (record.owner_) record.owner_->pending.fetch_add(1, std::memory_order_relaxed);
            record.held_ = held && record.owner_;
            record.seq_ = ++queued_;
            records_.push_back(std::move(record));
            bytes_ += size;
            queued = true;
        }
        if (sleeping_ && !wake && queued) {
            ++unwoken_;
        } else {
            notify = sleeping_;
        }
        start = !std::exchange(started_, true);
    }
    if (notify) work_.notify_one();
    if (start) start_thread();
    return queued;
}

void RecordQueue::wake() {
    bool notify = false;
    {
        std::lock_guard g(mu_);
        notify = std::exchange(unwoken_, 0) > 0 && sleeping_;
    }
    if (notify) work_.notify_one();
}

void RecordQueue::let_go(const rt::CallTally* call) {
    bool notify = false;
    {
        std::lock_guard g(mu_);
        bool any = false;
        for (QueuedRecord& record : records_) {
            if (record.held_ && record.owner_.get() == call) {
                record.held_ = false;
                any = true;
            }
        }
        notify = any && delivery_to_wake();
    }
    if (notify) work_.notify_one();
}

void RecordQueue::start_thread() {
    try {
        std::thread made([this] { hand_over_until_ended(); });
        std::lock_guard g(mu_);
        thread_ = std::move(made);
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
            {
                std::lock_guard g(mu_);
                end_locked();
            }
            leave_unjoined();
            throw;
        }
        // A child forked in a handler: this thread is its only one, and its work was the
        // parent's. It ends as a thread whose work is done, touching nothing of the parent's.
        if (made_in_.inherited()) return;
        if (!go_on) {
            std::lock_guard g(mu_);
            end_locked();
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

void RecordQueue::done_with_taken() {
    if (std::exchange(counting_drops_, false)) hand_overs_changed();
    if (std::exchange(taken_, 0) == 0) return;
    taken_maker_ = 0;
    if (rt::TallyRef owner = std::exchange(taken_owner_, nullptr)) count_down(*owner);
    hand_overs_changed();
}

void RecordQueue::hand_overs_changed() {
    for (Waiter* waiter : waiters_) {
        if (turn_locked(*waiter->own, *waiter->tally, waiter->self, false) != Turn::Later) {
            waiter->woken.notify_one();
        }
    }
    if (exit_wait_ != nullptr && exit_wait_over(exit_wait_->mark)) exit_wait_->woken.notify_one();
}

bool RecordQueue::delivery_to_wake() {
    if (!sleeping_ || ended_ || !has_work()) return false;
    unwoken_ = 0;
    return true;
}

bool RecordQueue::held_back(std::uint64_t maker, std::uint64_t seq) const {
    return std::any_of(flights_.begin(), flights_.end(),
                       [&](const Flight& f) { return f.maker == maker && f.first < seq; });
}

bool RecordQueue::has_work() {
    if (records_.empty()) return dropped_ > 0;
    return first_in_turn() != records_.end();
}

std::deque<QueuedRecord>::iterator RecordQueue::first_in_turn() {
    // A maker whose first queued record waits has all its later ones wait too: those held back by
    // a take, and those behind a record held for its call.
    held_makers_.clear();
    return std::find_if(records_.begin(), records_.end(), [&](const QueuedRecord& record) {
        if (record.held_) {
            held_makers_.push_back(record.maker_);
            return false;
        }
        if (!held_makers_.empty() && std::find(held_makers_.begin(), held_makers_.end(),
                                               record.maker_) != held_makers_.end()) {
            return false;
        }
        return flights_.empty() || !held_back(record.maker_, record.seq_);
    });
}

void RecordQueue::count_down(rt::CallTally& tally) {
    tally.pending.fetch_sub(1, std::memory_order_acq_rel);
}

std::optional<QueuedRecord> RecordQueue::next() {
    // The parent's records stay the parent's, and so does its lock.
    if (made_in_.inherited()) return std::nullopt;
    std::uint64_t dropped = 0;
    std::optional<QueuedRecord> record;
    {
        std::lock_guard g(mu_);
        done_with_taken();
        const auto in_turn = ended_ ? records_.end() : first_in_turn();
        if (ended_) {
            // Nothing more.
        } else if (in_turn != records_.end()) {
            record.emplace(std::move(*in_turn));
            records_.erase(in_turn);
            bytes_ -= record->bytes();
            taken_ = record->seq_;
            taken_maker_ = record->maker_;
            taken_owner_ = record->owner();  // the hand-over may need it too
        } else if (!records_.empty()) {
            // What is left waits for the calls that hold earlier records of its makers.
        } else {
            dropped = std::exchange(dropped_, 0);
            counting_drops_ = dropped > 0;
        }
    }
    if (record || dropped == 0) return record;
    return QueuedRecord(
        Level::Warn, kDropTarget,
        fmt::format("{} log records were dropped: the log handlers did not keep up", dropped),
        __FILE__, __LINE__);
}

OwnRecords RecordQueue::take_own(rt::CallTally& tally) {
    KX_ASSERT_AT_HAND_OVER_POINT();
    OwnRecords own;
    bool notify = false;
    {
        std::lock_guard g(mu_);
        tally.closed = true;
        std::uint32_t left = tally.pending.load(std::memory_order_relaxed);
        if (left == 0) return own;
        if (taken_owner_.get() == &tally) --left;
        // The take's entries, one for each maker of the call's records, made in place at the back
        // of flights_ (no allocation once it has grown). A take holds only records of a maker
        // after those that anyone waits for already: the records other takes hold, and those
        // queued for a call that has taken its own (it waits for them). So a take waits only for
        // takes made before it, never the other way round, and no two wait for each other.
        const std::size_t base = flights_.size();
        const std::uint64_t id = flights_made_ + 1;
        const auto entry_of = [&](std::uint64_t maker) -> Flight* {
            for (std::size_t i = base; i < flights_.size(); ++i) {
                if (flights_[i].maker == maker) return &flights_[i];
            }
            return nullptr;
        };
        // A call's records are mostly the latest ones: looked for from the back, until all are
        // found. The first found of a maker is its last.
        std::size_t found = 0;
        for (auto it = records_.end(); left > 0 && it != records_.begin();) {
            --it;
            if (it->owner_.get() != &tally) continue;
            --left;
            ++found;
            if (entry_of(it->maker_) != nullptr) continue;
            std::uint64_t after = 0;
            for (std::size_t i = 0; i < base; ++i) {
                if (flights_[i].maker == it->maker_) after = std::max(after, flights_[i].last);
            }
            flights_.push_back({id, it->maker_, 0, it->seq_, after});
        }
        const auto by_seq = [](std::uint64_t seq, const QueuedRecord& queued) {
            return seq < queued.seq_;
        };
        // The span where records may be taken: from the first after the least `after`, to the
        // last of the call's records.
        const auto span = [&] {
            std::uint64_t from = UINT64_MAX;
            std::uint64_t to = 0;
            for (std::size_t i = base; i < flights_.size(); ++i) {
                if (flights_[i].last <= flights_[i].after) continue;
                from = std::min(from, flights_[i].after);
                to = std::max(to, flights_[i].last);
            }
            return std::pair{std::upper_bound(records_.begin(), records_.end(), from, by_seq), to};
        };
        auto [begin, to] = span();
        for (auto it = begin; it != records_.end(); ++it) {
            Flight* entry = entry_of(it->maker_);
            if (entry != nullptr && it->owner_ && it->owner_.get() != &tally &&
                it->owner_->closed) {
                entry->after = std::max(entry->after, it->seq_);
            }
        }
        // Makers whose records of the call all come before what others wait for stay out of the
        // take: their records stay queued, for the delivery thread, and the call waits for them.
        std::erase_if(flights_, [&](const Flight& f) { return f.id == id && f.last <= f.after; });
        if (flights_.size() > base) {
            own.flight = ++flights_made_;
            own.records.reserve(found);
            Take& take = takes_.emplace_back(Take{own.flight, &tally, this_maker(), 0, 0, {}});
            // The call's records after `after`, and with them those their makers made before them
            // that wait there, in their order; the queue closes up behind them in one pass.
            std::tie(begin, to) = span();
            auto kept = begin;
            auto it = begin;
            for (; it != records_.end() && it->seq_ <= to; ++it) {
                Flight* entry = entry_of(it->maker_);
                if (entry == nullptr || it->seq_ <= entry->after || it->seq_ > entry->last) {
                    if (kept != it) *kept = std::move(*it);
                    ++kept;
                    continue;
                }
                if (entry->first == 0) entry->first = it->seq_;
                bytes_ -= it->bytes();
                if (it->owner_.get() == &tally) {
                    it->owner_.reset();
                    count_down(tally);
                } else if (it->owner_) {
                    // Another call's record, taken along: that call waits for this take.
                    auto other =
                        std::find_if(take.others.begin(), take.others.end(),
                                     [&](const auto& o) { return o.first == it->owner_.get(); });
                    if (other == take.others.end()) {
                        take.others.emplace_back(it->owner_.get(), 1);
                    } else {
                        ++other->second;
                    }
                }
                own.records.push_back(std::move(*it));
            }
            records_.erase(kept, it);
            take.first = own.records.front().seq_;
            take.size = static_cast<std::uint32_t>(own.records.size());
            tally.handed_.store(0, std::memory_order_relaxed);
            hand_overs_changed();
            // A take that empties the queue may leave dropped records to count.
            notify = delivery_to_wake();
        }
        own.in_turn = turn_locked(own, tally, this_maker(), on_delivery_thread()) == Turn::Now;
    }
    if (notify) work_.notify_one();
    return own;
}

std::uint32_t RecordQueue::held_by_other_takes(std::uint64_t flight,
                                               const rt::CallTally& tally) const {
    std::uint32_t held = 0;
    for (const Take& take : takes_) {
        if (take.id == flight) continue;
        for (const auto& [call, count] : take.others) {
            if (call == &tally) held += count;
        }
    }
    return held;
}

bool RecordQueue::waits_at_all(std::uint64_t flight, const rt::CallTally& tally) const {
    // A record of the call queued, in a handler's hands, or held by another take.
    if (tally.pending.load(std::memory_order_relaxed) > 0) return true;
    for (const Flight& mine : flights_) {
        if (mine.id != flight) continue;
        if (taken_ != 0 && taken_maker_ == mine.maker && taken_ < mine.last) return true;
        for (const Flight& other : flights_) {
            if (other.id != flight && other.maker == mine.maker && other.first < mine.last) {
                return true;
            }
        }
        // Queued before its last, a record of its maker can only be one that others held or
        // waited for when the take was made: with none (`after` 0), the take took every one, and
        // whatever others give back later comes after its own.
        if (mine.after == 0) continue;
        for (const QueuedRecord& record : records_) {
            if (record.seq_ >= mine.last) break;
            if (record.maker_ == mine.maker) return true;
        }
    }
    return false;
}

void RecordQueue::takes_waited_for(std::uint64_t flight, const rt::CallTally& tally,
                                   std::vector<std::uint64_t>& found) const {
    const auto add = [&](std::uint64_t id) {
        if (id != flight && std::find(found.begin(), found.end(), id) == found.end()) {
            found.push_back(id);
        }
    };
    // Those that hold an earlier record of one of its makers.
    for (const Flight& mine : flights_) {
        if (mine.id != flight) continue;
        for (const Flight& other : flights_) {
            if (other.maker == mine.maker && other.first < mine.last) add(other.id);
        }
    }
    // Those that hold a record of its call.
    for (const Take& take : takes_) {
        for (const auto& [call, count] : take.others) {
            if (call == &tally) add(take.id);
        }
    }
    // Those that hold back a record of its call still queued.
    const std::uint32_t in_hand = taken_owner_.get() == &tally ? 1 : 0;
    const std::uint32_t pending = tally.pending.load(std::memory_order_relaxed);
    if (pending <= in_hand + held_by_other_takes(flight, tally)) return;
    for (const QueuedRecord& record : records_) {
        if (record.owner_.get() != &tally) continue;
        for (const Flight& other : flights_) {
            if (other.maker == record.maker_ && other.first < record.seq_) add(other.id);
        }
    }
}

RecordQueue::Turn RecordQueue::turn_locked(const OwnRecords& own, const rt::CallTally& tally,
                                           std::uint64_t self, bool delivery) const {
    if (ended_) return Turn::Now;
    if (!waits_at_all(own.flight, tally)) return Turn::Now;
    // What the delivery thread is to hand over, or holds, cannot be waited for on it, nor what
    // waits for that.
    if (delivery) return Turn::Never;
    // Nor what this thread is handing over already (a handler of those made this call), or what
    // waits for that: the takes this one waits for, and those they wait for in turn. A take
    // waits only for takes made before it, so the walk ends.
    std::vector<std::uint64_t> found;
    takes_waited_for(own.flight, tally, found);
    for (std::size_t i = 0; i < found.size(); ++i) {
        const auto take = std::find_if(takes_.begin(), takes_.end(),
                                       [&](const Take& t) { return t.id == found[i]; });
        if (take == takes_.end() || take->id == own.flight) continue;
        if (take->holder == self) return Turn::Never;
        takes_waited_for(take->id, *take->call, found);
    }
    return Turn::Later;
}

bool RecordQueue::wait_turn(const OwnRecords& own, const rt::CallTally& tally,
                            rt::Clock::time_point deadline) {
    KX_ASSERT_AT_HAND_OVER_POINT();
    std::unique_lock lk(mu_);
    const std::uint64_t self = this_maker();
    Turn turn = turn_locked(own, tally, self, on_delivery_thread());
    if (turn != Turn::Later) return turn == Turn::Now;
    // What it waits for may be a record queued without waking the delivery thread.
    if (std::exchange(unwoken_, 0) > 0 && sleeping_) work_.notify_one();
    Waiter waiter{&own, &tally, self, {}};
    waiters_.push_back(&waiter);
    while (turn == Turn::Later) {
        const bool timed_out = waiter.woken.wait_until(lk, deadline) == std::cv_status::timeout;
        turn = turn_locked(own, tally, self, false);
        if (timed_out) break;
    }
    std::erase(waiters_, &waiter);
    return turn == Turn::Now;
}

bool RecordQueue::hand_next(rt::CallTally& tally) {
    std::uint32_t handed = tally.handed_.load(std::memory_order_acquire);
    do {
        if ((handed & kHandingEnded) != 0) return false;
    } while (!tally.handed_.compare_exchange_weak(handed, handed + 1, std::memory_order_acq_rel));
    return true;
}

void RecordQueue::give_back(OwnRecords own, std::size_t handed) {
    if (own.flight == 0 || made_in_.inherited()) return;
    bool notify = false;
    {
        std::lock_guard g(mu_);
        std::erase_if(flights_, [&](const Flight& f) { return f.id == own.flight; });
        std::erase_if(takes_, [&](const Take& t) { return t.id == own.flight; });
        for (std::size_t i = 0; i < own.records.size(); ++i) {
            QueuedRecord& record = own.records[i];
            const std::size_t size = record.bytes();
            // Once delivery has ended, what was not handed over was counted then.
            if (i < handed || ended_ || bytes_ + size > cap_bytes_) {
                if (i >= handed && !ended_) ++dropped_;
                if (record.owner_) count_down(*record.owner_);
                continue;
            }
            const auto later = std::upper_bound(
                records_.begin(), records_.end(), record.seq_,
                [](std::uint64_t seq, const QueuedRecord& queued) { return seq < queued.seq_; });
            record.held_ = false;
            records_.insert(later, std::move(record));
            bytes_ += size;
        }
        hand_overs_changed();
        // For records it may hand over now (given back, or held back by these), or dropped ones
        // to count.
        notify = delivery_to_wake();
    }
    if (notify) work_.notify_one();
}

bool RecordQueue::on_delivery_thread() const {
    return handing_over_for == this;
}

bool RecordQueue::exit_wait_over(std::uint64_t mark) const {
    if (ended_) return true;
    if (!records_.empty() && records_.front().seq_ <= mark) return false;
    if (taken_ != 0 && taken_ <= mark) return false;
    // Records a call took are the call's to hand over.
    for (const Take& take : takes_) {
        if (take.first <= mark) return false;
    }
    return dropped_ == 0 && !counting_drops_;
}

std::uint64_t RecordQueue::end_delivery(rt::Clock::time_point deadline) {
    KX_ASSERT_AT_HAND_OVER_POINT();
    std::unique_lock lk(mu_);
    if (!on_delivery_thread()) {
        ExitWait wait{queued_, {}};
        // Nothing is held for a call any more: the delivery thread hands it over if the call does
        // not.
        for (QueuedRecord& record : records_) record.held_ = false;
        // What is queued now wakes the delivery thread, asked or not.
        if (std::exchange(unwoken_, 0) > 0 && sleeping_) work_.notify_one();
        exit_wait_ = &wait;
        while (!exit_wait_over(wait.mark)) {
            if (wait.woken.wait_until(lk, deadline) == std::cv_status::timeout) break;
        }
        exit_wait_ = nullptr;
    }
    return end_locked();
}

std::uint64_t RecordQueue::end_locked() {
    if (ended_) return 0;
    ended_ = true;
    std::uint64_t records_left = records_.size() + dropped_;
    // What calls took and have not handed over yet: they hand over no more.
    for (const Take& take : takes_) {
        const std::uint32_t handed =
            take.call->handed_.fetch_or(kHandingEnded, std::memory_order_acq_rel);
        records_left += take.size - std::min(handed, take.size);
    }
    for (const QueuedRecord& record : records_) {
        if (record.owner_) count_down(*record.owner_);
    }
    records_.clear();
    bytes_ = 0;
    dropped_ = 0;
    for (Waiter* waiter : waiters_) waiter->woken.notify_one();
    if (exit_wait_ != nullptr) exit_wait_->woken.notify_one();
    work_.notify_all();
    return records_left;
}

}  // namespace kx::log
