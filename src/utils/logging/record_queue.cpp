#include "utils/logging/record_queue.hpp"

#include <cxxabi.h>
#include <fmt/format.h>

#include <exception>
#include <utility>

#include "utils/runtime/deadline_stops.hpp"
#include "utils/runtime/stop_token.hpp"
#include "utils/runtime/thread_end.hpp"

namespace kx::log {

namespace {

// The queue whose records this thread delivers.
thread_local const RecordQueue* delivering_for = nullptr;

}  // namespace

// An action waiting for a call's records to be handed over: run once, by whichever comes first.
struct RecordQueue::After {
    // The bound passed: the action goes on on its runtime.
    struct OnBound {
        std::weak_ptr<After> after;
        void operator()() const noexcept {
            if (auto waiting = after.lock()) waiting->run_on_runtime();
        }
    };

    rt::Runtime* runtime = nullptr;
    std::function<void()> then;  // only its claimer touches it
    std::atomic<bool> claimed{false};
    std::optional<rt::StopCallback<OnBound>> on_bound;

    bool claim() { return !claimed.exchange(true, std::memory_order_acq_rel); }
    void run_here() {
        if (claim()) std::exchange(then, nullptr)();
    }
    void run_on_runtime() {
        if (!claim()) return;
        runtime->spawn([then = std::exchange(then, nullptr)](const rt::StopToken&) { then(); });
    }
};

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

RecordQueue::RecordQueue(std::size_t cap_bytes, HandOver hand_over)
    : cap_bytes_(cap_bytes), hand_over_(hand_over) {}

RecordQueue::~RecordQueue() {
    Afters left;
    {
        std::lock_guard g(mu_);
        end_locked(left);
        stopping_ = true;
    }
    let_go(left);
    work_.notify_all();
    if (thread_.joinable()) thread_.join();
}

std::uint64_t RecordQueue::push(Level level, std::string_view target, std::string_view message,
                                const char* file, int line, rt::TallyRef owner) {
    // Made before the lock: its holder only moves records.
    rt::CallTally* counted = owner.get();
    QueuedRecord record(level, target, message, file, line, std::move(owner));
    const std::size_t size = record.bytes();
    std::uint64_t seq = 0;
    bool wake = false;
    bool start = false;
    {
        std::lock_guard g(mu_);
        if (ended_) return 0;
        if (bytes_ + size > cap_bytes_) {
            ++dropped_;
        } else {
            if (counted != nullptr) counted->pending.fetch_add(1, std::memory_order_relaxed);
            records_.push_back(std::move(record));
            bytes_ += size;
            seq = ++queued_;
            undelivered_.store(queued_ - passed_, std::memory_order_relaxed);
        }
        wake = sleeping_;
        start = !std::exchange(started_, true);
    }
    if (wake) work_.notify_one();
    if (start) start_thread();
    return seq;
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
            while (!stopping_ && (ended_ || (records_.empty() && dropped_ == 0))) {
                sleeping_ = true;
                work_.wait(lk);
                sleeping_ = false;
            }
            if (stopping_) break;
        }
        bool go_on = false;
        try {
            go_on = hand_over_(*this);
        } catch (abi::__forced_unwind&) {
            // The interpreter ended this thread while a handler had given its lock up.
            end_now();
            leave_unjoined();
            throw;
        }
        if (!go_on) end_now();
    }
    rt::finish_kit_thread();
}

void RecordQueue::leave_unjoined() {
    std::lock_guard g(mu_);
    thread_left_ = true;
    // Nobody joins a thread that the interpreter ends: what it was is let go with it.
    if (thread_.joinable()) thread_.detach();
}

void RecordQueue::done_with_taken(Afters& due) {
    if (std::exchange(counting_drops_, false) && waiting_ > 0) delivered_.notify_all();
    if (taken_ == 0) return;
    passed_ = std::exchange(taken_, 0);
    if (!ended_) {
        undelivered_.store(queued_ - passed_, std::memory_order_relaxed);
        passed_seen_.store(passed_, std::memory_order_relaxed);
    }
    if (rt::TallyRef owner = std::exchange(taken_owner_, nullptr)) count_down(*owner, due);
    if (waiting_ > 0) delivered_.notify_all();
}

void RecordQueue::count_down(rt::CallTally& tally, Afters& due) {
    if (tally.pending.fetch_sub(1, std::memory_order_acq_rel) != 1) return;
    if (tally.waiter) due.push_back(std::static_pointer_cast<After>(std::move(tally.waiter)));
}

std::optional<QueuedRecord> RecordQueue::next() {
    std::uint64_t dropped = 0;
    Afters due;
    std::optional<QueuedRecord> record;
    {
        std::lock_guard g(mu_);
        done_with_taken(due);
        if (ended_) {
            // Nothing more: what waited for the record just handed over still goes.
        } else if (!records_.empty()) {
            record.emplace(std::move(records_.front()));
            records_.pop_front();
            bytes_ -= record->bytes();
            taken_ = passed_ + 1;
            taken_owner_ = record->take_owner();
        } else {
            dropped = std::exchange(dropped_, 0);
            counting_drops_ = dropped > 0;
        }
    }
    for (const auto& after : due) after->run_here();
    if (record || dropped == 0) return record;
    return QueuedRecord(
        Level::Warn, kDropTarget,
        fmt::format("{} log records were dropped: the log handlers did not keep up", dropped),
        __FILE__, __LINE__);
}

void RecordQueue::after_delivery(const rt::TallyRef& tally, rt::Clock::duration bound,
                                 rt::Runtime& runtime, std::function<void()> then) {
    auto after = std::make_shared<After>();
    after->runtime = &runtime;
    after->then = std::move(then);
    bool waits = false;
    {
        std::lock_guard g(mu_);
        if (!ended_ && tally && !tally->settled()) {
            waits = true;
            tally->waiter = after;
        }
    }
    if (!waits) return after->run_here();
    after->on_bound.emplace(rt::child_stopped_after(rt::StopToken::root(), bound),
                            After::OnBound{after});
}

bool RecordQueue::wait_for(const rt::CallTally& tally, rt::Clock::time_point deadline) {
    if (on_delivery_thread()) return false;
    std::unique_lock lk(mu_);
    ++waiting_;
    delivered_.wait_until(lk, deadline, [&] { return tally.settled() || ended_; });
    --waiting_;
    return tally.settled();
}

bool RecordQueue::on_delivery_thread() const {
    return delivering_for == this;
}

std::uint64_t RecordQueue::end_delivery(rt::Clock::time_point deadline) {
    Afters left;
    std::uint64_t records_left = 0;
    {
        std::unique_lock lk(mu_);
        const std::uint64_t mark = queued_;
        if (!on_delivery_thread()) {
            ++waiting_;
            delivered_.wait_until(lk, deadline, [&] {
                return (passed_ >= mark && dropped_ == 0 && !counting_drops_) || ended_;
            });
            --waiting_;
        }
        records_left = end_locked(left);
    }
    let_go(left);
    return records_left;
}

void RecordQueue::end_now() {
    Afters left;
    {
        std::lock_guard g(mu_);
        end_locked(left);
    }
    let_go(left);
}

std::uint64_t RecordQueue::end_locked(Afters& left) {
    if (ended_) return 0;
    ended_ = true;
    const std::uint64_t records_left = records_.size() + dropped_;
    // Records never handed over: what waits for their calls goes on without them.
    for (QueuedRecord& record : records_) {
        if (rt::TallyRef owner = record.take_owner(); owner && owner->waiter) {
            left.push_back(std::static_pointer_cast<After>(std::move(owner->waiter)));
        }
    }
    if (taken_owner_ && taken_owner_->waiter) {
        left.push_back(std::static_pointer_cast<After>(std::move(taken_owner_->waiter)));
    }
    records_.clear();
    bytes_ = 0;
    dropped_ = 0;
    undelivered_.store(0, std::memory_order_relaxed);
    passed_seen_.store(UINT64_MAX, std::memory_order_relaxed);
    delivered_.notify_all();
    work_.notify_all();
    return records_left;
}

void RecordQueue::let_go(Afters& left) {
    for (const auto& after : left) after->run_on_runtime();
    left.clear();
}

}  // namespace kx::log
