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

// The queue whose records this thread delivers.
thread_local const RecordQueue* delivering_for = nullptr;

#ifndef NDEBUG
// How many hand-over points this thread is in.
thread_local int hand_over_points = 0;
#endif

// This thread as the maker of records: numbered with its first record.
std::uint64_t this_maker() {
    static std::atomic<std::uint64_t> made{0};
    thread_local std::uint64_t maker = 0;
    if (maker == 0) maker = made.fetch_add(1, std::memory_order_relaxed) + 1;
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
           "records are waited for only at an outcome's hand-over, holding no kit lock")

#ifndef NDEBUG
HandOverPoint::HandOverPoint() {
    ++hand_over_points;
}

HandOverPoint::~HandOverPoint() {
    --hand_over_points;
}
#endif

QueuedRecord::QueuedRecord(Level level, std::string_view target, std::string_view message,
                           const char* file, int line, rt::TallyRef owner)
    : owner_(std::move(owner)),
      target_size_(target.size()),
      file_(file),
      line_(line),
      maker_(this_maker()),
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
                       const char* file, int line, rt::TallyRef owner, bool wake) {
    // Made before the lock: its holder only moves records.
    QueuedRecord record(level, target, message, file, line, std::move(owner));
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

void RecordQueue::start_thread() {
    try {
        std::thread made([this] { deliver_until_ended(); });
        std::lock_guard g(mu_);
        thread_ = std::move(made);
        if (thread_left_) thread_.detach();
    } catch (const std::exception&) {
        // No thread now: the next record tries again.
        std::lock_guard g(mu_);
        started_ = false;
    }
}

void RecordQueue::deliver_until_ended() {
    delivering_for = this;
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
    if (waiting_ > 0) handled_.notify_all();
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
    if (flights_.empty()) return records_.begin();
    // A maker whose first queued record waits has all its later ones wait too.
    return std::find_if(records_.begin(), records_.end(), [&](const QueuedRecord& record) {
        return !held_back(record.maker_, record.seq_);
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
    std::lock_guard g(mu_);
    tally.closed = true;
    std::uint32_t left = tally.pending.load(std::memory_order_relaxed);
    if (left == 0) return own;
    if (taken_owner_.get() == &tally) --left;
    // A call's records are mostly the latest ones: looked for from the back, until all are found.
    // The call's makers, each with the place of the last record it made for the call.
    struct MakerLast {
        std::uint64_t maker;
        std::uint64_t last;
    };
    std::vector<MakerLast> makers;
    for (auto it = records_.end(); left > 0 && it != records_.begin();) {
        --it;
        if (it->owner_.get() != &tally) continue;
        --left;
        if (std::none_of(makers.begin(), makers.end(),
                         [&](const MakerLast& m) { return m.maker == it->maker_; })) {
            makers.push_back({it->maker_, it->seq_});
        }
    }
    if (!makers.empty()) {
        // The earlier records of the same makers go with them, in their order.
        for (auto it = records_.begin(); it != records_.end();) {
            const bool mine = it->owner_.get() == &tally;
            const bool before_mine = std::any_of(
                makers.begin(), makers.end(),
                [&](const MakerLast& m) { return m.maker == it->maker_ && it->seq_ < m.last; });
            if (!mine && !before_mine) {
                ++it;
                continue;
            }
            bytes_ -= it->bytes();
            if (mine) {
                it->owner_.reset();
                count_down(tally);
            }
            own.records.push_back(std::move(*it));
            it = records_.erase(it);
        }
        own.flight = ++flights_made_;
        for (const MakerLast& maker : makers) {
            const auto first =
                std::find_if(own.records.begin(), own.records.end(),
                             [&](const QueuedRecord& r) { return r.maker_ == maker.maker; });
            flights_.push_back({own.flight, maker.maker, first->seq_, this_maker()});
        }
        hand_overs_changed();
    }
    own.in_turn = turn_locked(own, tally) == Turn::Now;
    return own;
}

RecordQueue::Turn RecordQueue::turn_locked(const OwnRecords& own,
                                           const rt::CallTally& tally) const {
    if (ended_) return Turn::Now;
    // What this thread's own handler holds cannot be waited for here.
    const Turn after_handler = on_delivery_thread() ? Turn::Never : Turn::Later;
    // A record of the call's is in a handler's hands, or another call holds it.
    if (tally.pending.load(std::memory_order_relaxed) > 0) return after_handler;
    for (const Flight& mine : flights_) {
        if (mine.id != own.flight) continue;
        if (taken_ != 0 && taken_maker_ == mine.maker && taken_ < mine.first) {
            return after_handler;
        }
        for (const Flight& other : flights_) {
            if (other.id != own.flight && other.maker == mine.maker && other.first < mine.first) {
                // Records this thread is handing over already, a handler of which made this call.
                return other.holder == this_maker() ? Turn::Never : Turn::Later;
            }
        }
        // Given back by another call after this one took its records.
        for (const QueuedRecord& record : records_) {
            if (record.seq_ >= mine.first) break;
            if (record.maker_ == mine.maker) return after_handler;
        }
    }
    return Turn::Now;
}

bool RecordQueue::wait_turn(const OwnRecords& own, const rt::CallTally& tally,
                            rt::Clock::time_point deadline) {
    KX_ASSERT_AT_HAND_OVER_POINT();
    std::unique_lock lk(mu_);
    Turn turn = turn_locked(own, tally);
    ++waiting_;
    handled_.wait_until(lk, deadline, [&] {
        turn = turn_locked(own, tally);
        return turn != Turn::Later;
    });
    --waiting_;
    return turn == Turn::Now;
}

void RecordQueue::give_back(OwnRecords own, std::size_t handed) {
    if (own.flight == 0 || made_in_.inherited()) return;
    bool notify = false;
    {
        std::lock_guard g(mu_);
        std::erase_if(flights_, [&](const Flight& f) { return f.id == own.flight; });
        for (std::size_t i = 0; i < own.records.size(); ++i) {
            QueuedRecord& record = own.records[i];
            const std::size_t size = record.bytes();
            if (i < handed || ended_ || bytes_ + size > cap_bytes_) {
                if (i >= handed && !ended_) ++dropped_;
                if (record.owner_) count_down(*record.owner_);
                continue;
            }
            const auto later = std::upper_bound(
                records_.begin(), records_.end(), record.seq_,
                [](std::uint64_t seq, const QueuedRecord& queued) { return seq < queued.seq_; });
            records_.insert(later, std::move(record));
            bytes_ += size;
        }
        hand_overs_changed();
        // Only for records it may hand over now: given back, or held back by these.
        notify = sleeping_ && !records_.empty();
    }
    if (notify) work_.notify_one();
}

bool RecordQueue::on_delivery_thread() const {
    return delivering_for == this;
}

std::uint64_t RecordQueue::end_delivery(rt::Clock::time_point deadline) {
    KX_ASSERT_AT_HAND_OVER_POINT();
    std::unique_lock lk(mu_);
    const std::uint64_t mark = queued_;
    if (!on_delivery_thread()) {
        ++waiting_;
        // What is queued now wakes the delivery thread, asked or not.
        if (std::exchange(unwoken_, 0) > 0 && sleeping_) work_.notify_one();
        handled_.wait_until(lk, deadline, [&] {
            // Records a call took have left the queue: the call hands them over.
            const bool queued_before = !records_.empty() && records_.front().seq_ <= mark;
            const bool in_hand_before = taken_ != 0 && taken_ <= mark;
            return (!queued_before && !in_hand_before && dropped_ == 0 && !counting_drops_) ||
                   ended_;
        });
        --waiting_;
    }
    return end_locked();
}

std::uint64_t RecordQueue::end_locked() {
    if (ended_) return 0;
    ended_ = true;
    const std::uint64_t records_left = records_.size() + dropped_;
    records_.clear();
    bytes_ = 0;
    dropped_ = 0;
    handled_.notify_all();
    work_.notify_all();
    return records_left;
}

}  // namespace kx::log
