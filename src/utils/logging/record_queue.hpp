// The records on their way from the threads that make them to the one thread that hands them to
// the sink's handlers. A maker never waits for a handler (nor for anything a handler may hold):
// it only puts its record at the back of one FIFO under a leaf mutex, so records keep the order
// in which each thread made them. The delivery thread is made with the first record, takes the
// records from the front one by one and hands them over, outside the mutex.
//
// The queue holds at most a set number of bytes of records: a record that would go past it is
// dropped and counted, and once delivery has caught up (the queue is empty) one Warn record says
// how many were dropped. A record made for a call's work counts in that call's tally
// (rt::CallTally) until it has been handed over; what must follow the delivery of a call's
// records waits for its tally only, within a bound of its own: a thread that waits, or an action
// that the delivery thread runs once the tally is settled (a task on a runtime, should the bound
// pass first).
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "utils/logging/log.hpp"
#include "utils/runtime/call_tally.hpp"
#include "utils/runtime/clock.hpp"
#include "utils/runtime/runtime.hpp"

namespace kx::log {

// One record as it waits: the target and the message in one text, so that a record costs one
// allocation.
class QueuedRecord {
public:
    QueuedRecord(Level level, std::string_view target, std::string_view message, const char* file,
                 int line, rt::TallyRef owner = nullptr);

    Level level() const { return level_; }
    std::string_view target() const { return std::string_view(text_).substr(0, target_size_); }
    std::string_view message() const { return std::string_view(text_).substr(target_size_); }
    const char* file() const { return file_; }
    int line() const { return line_; }

    // What the record counts against the queue's cap.
    std::size_t bytes() const { return sizeof(QueuedRecord) + text_.capacity(); }

    // The tally of the call the record was made for (null: none); the queue keeps it.
    rt::TallyRef take_owner() { return std::move(owner_); }

private:
    std::string text_;
    rt::TallyRef owner_;
    std::size_t target_size_;
    const char* file_;
    int line_;
    Level level_;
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
    // if any) until it is handed over, and returns its sequence number, or 0 when it was dropped
    // (the queue is full, or delivery has ended). Starts the delivery thread on the first record.
    std::uint64_t push(Level level, std::string_view target, std::string_view message,
                       const char* file, int line, rt::TallyRef owner = nullptr);

    // The delivery thread, from HandOver: the record handed over before is done with; gives the
    // next one, or the record that counts the dropped ones once none is left, or nothing.
    std::optional<QueuedRecord> next();

    // Whether every record queued so far has been handed over (or delivery has ended): one
    // relaxed load.
    bool all_delivered() const { return undelivered_.load(std::memory_order_relaxed) == 0; }
    // Whether delivery has passed record `seq` (or ended): one relaxed load.
    bool passed(std::uint64_t seq) const {
        return passed_seen_.load(std::memory_order_relaxed) >= seq;
    }
    // Waits until every record counted in `tally` has been handed over, or delivery has ended,
    // or `deadline` passes; false when some were still waiting by then. Returns at once on the
    // delivery thread, which would wait for itself.
    bool wait_for(const rt::CallTally& tally, rt::Clock::time_point deadline);

    // Runs `then` once every record counted in `tally` has been handed over: on the delivery
    // thread, right after the hand-over of the last of them; or as a task on `runtime` once
    // `bound` has passed first, or delivery has ended. At once, on this thread, when none waits.
    // `then` must not wait for the delivery thread. One action per tally.
    void after_delivery(const rt::TallyRef& tally, rt::Clock::duration bound, rt::Runtime& runtime,
                        std::function<void()> then);

    // Whether this thread is the queue's delivery thread.
    bool on_delivery_thread() const;

    // For the process's exit: waits until what is queued now has been handed over, at most until
    // `deadline`, then ends delivery for good (the record in a handler's hands is left to it;
    // later records are dropped). Returns the records that were never handed over: those still
    // queued, and the dropped ones not yet counted in a record.
    std::uint64_t end_delivery(rt::Clock::time_point deadline);

private:
    struct After;
    using Afters = std::vector<std::shared_ptr<After>>;

    void start_thread();
    void deliver_until_ended();
    // Under mu_: the record taken before has been handed over; what waited for it is moved to
    // `due`.
    void done_with_taken(Afters& due);
    // Under mu_: one of `tally`'s records has been handed over (or will never be).
    void count_down(rt::CallTally& tally, Afters& due);
    // Under mu_: delivery ends for good; returns what it leaves, and moves what waits for
    // delivery to `left`.
    std::uint64_t end_locked(Afters& left);
    // Without mu_: delivery ends for good, and what waits for it goes on on its runtime.
    void end_now();
    // Without mu_: what waits for delivery that has ended goes on on its runtime.
    static void let_go(Afters& left);
    // On the delivery thread, which the interpreter is ending: nobody will join it.
    void leave_unjoined();

    const std::size_t cap_bytes_;
    const HandOver hand_over_;

    std::mutex mu_;                      // leaf lock: its holder only moves records and counts
    std::condition_variable work_;       // the delivery thread waits for records on it
    std::condition_variable delivered_;  // callers wait on it for delivery to pass a record
    std::deque<QueuedRecord> records_;
    std::size_t bytes_ = 0;
    std::uint64_t queued_ = 0;  // sequence number of the last record queued
    std::uint64_t passed_ = 0;  // sequence number of the last record handed over
    std::uint64_t taken_ = 0;   // sequence number of the record in a handler's hands, or 0
    rt::TallyRef taken_owner_;  // the tally that record counts in
    // The record that counts the dropped ones is in a handler's hands.
    bool counting_drops_ = false;
    std::uint64_t dropped_ = 0;  // dropped and not yet counted in a record
    int waiting_ = 0;            // callers waiting on `delivered_`
    bool sleeping_ = false;      // the delivery thread waits on `work_`
    bool started_ = false;       // the delivery thread is made (or being made)
    bool ended_ = false;         // delivery has ended for good
    bool stopping_ = false;      // the queue is being destroyed: the thread leaves
    bool thread_left_ = false;   // the interpreter ended the delivery thread, which is detached
    std::atomic<std::uint64_t> undelivered_{0};  // queued_ - passed_, for all_delivered()
    std::atomic<std::uint64_t> passed_seen_{0};  // passed_, or all once delivery has ended
    std::thread thread_;
};

}  // namespace kx::log
