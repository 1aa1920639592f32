// Each thread's records that wait, and when they go.
//
// A thread's queue fills while the thread counts a held kit lock or an open DeferScope, and while
// older records of the thread still wait or are being handed over, so that they keep their order.
// One thread at a time hands a queue over ("delivering"), calling the sink outside the queue's
// mutex and only while the queue's thread counts no lock: the thread itself once it is in no
// DeferScope either, any other thread that is free whenever. A queue whose records its own thread
// is not about to hand over (made in a DeferScope, its lock released by a thread that holds
// another, its thread ended) is listed as left behind: the next record or flush of a free thread
// hands it over first, so that records handed from one thread to another keep their order too.
#include "utils/logging/thread_records.hpp"

#include <deque>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "utils/runtime/fork.hpp"

namespace kx::log {

struct ThreadRecords {
    struct Record {
        Level level = Level::Off;
        std::string target;
        std::string message;
        const char* file = nullptr;
        int line = 0;
    };

    std::mutex mutex;  // leaf lock: its holder only counts and moves records in or out
    std::deque<Record> records;
    int holds = 0;             // kit locks counted on the thread, wherever their guards went
    int scopes = 0;            // DeferScopes open on the thread
    bool delivering = false;   // a thread is handing the records over
    bool left_behind = false;  // listed for the next free thread

    // Whether the thread itself may call the sink.
    bool free() const { return holds == 0 && scopes == 0; }

    // Under `mutex`, by a thread that may call the sink: true when it is now the one to hand the
    // records over (it then must).
    bool start_delivering() {
        if (delivering || holds > 0 || records.empty()) return false;
        delivering = true;
        return true;
    }

    // Under `mutex`: true when the caller is to list the queue as left behind.
    bool leave_behind() {
        if (left_behind || delivering || holds > 0 || records.empty()) return false;
        left_behind = true;
        return true;
    }
};

namespace {

using Queue = std::shared_ptr<ThreadRecords>;

// The thread's own queue, made on its first record or lock. A forked child starts the forking
// thread's afresh: a thread of the parent may have held the old one's mutex, which is left as
// it is, never destroyed.
struct OwnQueue {
    Queue queue;
    std::uint64_t generation = 0;
    ~OwnQueue();
};
thread_local OwnQueue own;
thread_local bool own_gone = false;  // the thread is ending: its records go straight to the sink

ThreadRecords* own_queue() {
    if (own_gone) return nullptr;
    const std::uint64_t generation = rt::fork_generation();
    if (!own.queue || own.generation != generation) {
        if (own.queue) (void)new Queue(std::move(own.queue));
        own.queue = std::make_shared<ThreadRecords>();
        own.generation = generation;
    }
    return own.queue.get();
}

bool is_free(ThreadRecords& queue) {
    std::lock_guard lock(queue.mutex);
    return queue.free();
}

// Leaked: threads may log during exit. Per process, like the queues.
struct LeftBehind {
    std::mutex mutex;  // leaf lock: its holder only moves queues in or out
    std::vector<Queue> queues;
};
LeftBehind& left_behind() {
    static constinit rt::PerProcess<LeftBehind> made;
    return *made.get([](LeftBehind*) { return new LeftBehind; });
}
std::atomic<bool> some_left_behind{false};

void list_left_behind(Queue queue) {
    LeftBehind& list = left_behind();
    std::lock_guard lock(list.mutex);
    list.queues.push_back(std::move(queue));
    some_left_behind.store(true);
}

// Hands the queue's records to the sink, oldest first, for as long as its thread counts no lock.
// The caller started delivering.
void deliver(ThreadRecords& queue, Sink sink) {
    // An unwind out of the sink (the interpreter ending this thread) lets another thread go on.
    struct StopsDelivering {
        ThreadRecords& queue;
        bool stopped = false;
        ~StopsDelivering() {
            if (stopped) return;
            std::lock_guard lock(queue.mutex);
            queue.delivering = false;
        }
    } stop{queue};
    for (;;) {
        ThreadRecords::Record record;
        {
            std::lock_guard lock(queue.mutex);
            if (queue.records.empty() || queue.holds > 0) {
                queue.delivering = false;
                stop.stopped = true;
                return;
            }
            record = std::move(queue.records.front());
            queue.records.pop_front();
        }
        sink(record.level, record.target, record.message, record.file, record.line);
    }
}

// By a thread that holds no kit lock and is in no DeferScope.
void deliver_left_behind(Sink sink) {
    if (!some_left_behind.load(std::memory_order_acquire)) return;
    std::vector<Queue> queues;
    {
        LeftBehind& list = left_behind();
        std::lock_guard lock(list.mutex);
        queues.swap(list.queues);
        some_left_behind.store(false);
    }
    for (const Queue& queue : queues) {
        bool start = false;
        {
            std::lock_guard lock(queue->mutex);
            queue->left_behind = false;
            start = queue->start_delivering();
        }
        if (start) deliver(*queue, sink);
    }
}

OwnQueue::~OwnQueue() {
    own_gone = true;
    if (!queue) return;
    bool leave = false;
    {
        std::lock_guard lock(queue->mutex);
        leave = queue->leave_behind();
    }
    if (leave) list_left_behind(queue);
}

// The hand-overs begun at a release, which the interpreter's exit waits for. Per process: a
// forked child counts none of its parent's.
struct ReleaseHandOvers {
    std::atomic<int> under_way{0};
    std::atomic<bool> ended{false};
};
ReleaseHandOvers& release_hand_overs() {
    static constinit rt::PerProcess<ReleaseHandOvers> made;
    return *made.get([](ReleaseHandOvers*) { return new ReleaseHandOvers; });
}

// Releasing threads that hand records over at once, at most: each waits for the interpreter
// lock, and a pool counts a thread that waits as not running and starts another one for its
// tasks. Without a bound, a lock handed on from waiter to waiter faster than the interpreter lock
// serves the records would start a thread for every hand-on.
constexpr int kParallelHandOvers = 4;

// One hand-over at a release, counted while it runs; false once they have ended, or while enough
// threads are at it.
class HandOverAtRelease {
public:
    HandOverAtRelease() : counts_(release_hand_overs()) {
        const int before = counts_.under_way.fetch_add(1);
        began_ = before < kParallelHandOvers && !counts_.ended.load();
        if (!began_) finish();
    }
    ~HandOverAtRelease() {
        if (began_) finish();
    }
    HandOverAtRelease(const HandOverAtRelease&) = delete;
    HandOverAtRelease& operator=(const HandOverAtRelease&) = delete;
    explicit operator bool() const { return began_; }

private:
    void finish() {
        if (counts_.under_way.fetch_sub(1) == 1) counts_.under_way.notify_all();
    }

    ReleaseHandOvers& counts_;
    bool began_ = false;
};

}  // namespace

namespace detail {

void pass_record(Sink sink, Level level, std::string_view target, std::string_view message,
                 const char* file, int line) {
    if (ThreadRecords* queue = own_queue()) {
        bool queued = false;
        bool start = false;
        bool leave = false;
        {
            std::lock_guard lock(queue->mutex);
            if (!queue->free() || queue->delivering || !queue->records.empty()) {
                queue->records.push_back(
                    {level, std::string(target), std::string(message), file, line});
                queued = true;
                if (queue->scopes == 0) {
                    start = queue->start_delivering();
                } else {
                    leave = queue->leave_behind();
                }
            }
        }
        if (start) deliver(*queue, sink);
        if (leave) list_left_behind(own.queue);
        if (queued) return;
    }
    deliver_left_behind(sink);
    sink(level, target, message, file, line);
}

}  // namespace detail

DeferScope::DeferScope() : queue_(own_queue()) {
    if (queue_ == nullptr) return;
    std::lock_guard lock(queue_->mutex);
    ++queue_->scopes;
}

DeferScope::~DeferScope() {
    if (queue_ == nullptr) return;
    bool leave = false;
    {
        std::lock_guard lock(queue_->mutex);
        --queue_->scopes;
        leave = queue_->leave_behind();
    }
    if (leave && own.queue.get() == queue_) list_left_behind(own.queue);
}

void flush_deferred() {
    const Sink sink = detail::current_sink();
    if (!sink) return;
    if (ThreadRecords* queue = own_queue()) {
        bool start = false;
        bool free = false;
        {
            std::lock_guard lock(queue->mutex);
            free = queue->free();
            start = free && queue->start_delivering();
        }
        if (start) deliver(*queue, sink);
        if (!free) return;
    }
    deliver_left_behind(sink);
}

LockHold::LockHold() {
    if (ThreadRecords* queue = own_queue()) {
        std::lock_guard lock(queue->mutex);
        ++queue->holds;
        thread_ = own.queue;
    }
}

LockHold& LockHold::operator=(LockHold&& other) noexcept {
    if (this != &other) {
        release();
        thread_ = std::move(other.thread_);
    }
    return *this;
}

namespace {

// The thread of `queue` no longer counts one of its locks: when that leaves records waiting that
// nobody is about to hand over, they are listed for the next free thread.
void drop_hold(Queue queue) {
    bool leave = false;
    {
        std::lock_guard lock(queue->mutex);
        --queue->holds;
        leave = queue->leave_behind();
    }
    if (leave) list_left_behind(std::move(queue));
}

}  // namespace

void LockHold::release() {
    Queue queue = std::move(thread_);
    if (!queue) return;
    drop_hold(std::move(queue));
    // Records left behind (this thread's own now, or other threads') may be this thread's to
    // hand over.
    if (!some_left_behind.load()) return;
    // This thread may call the sink only when it counts no kit lock and is in no DeferScope,
    // whether the guard was taken here or moved here from the queue's thread.
    const Sink sink = detail::current_sink();
    ThreadRecords* here = own_queue();
    if (sink == nullptr || (here != nullptr && !is_free(*here))) return;
    // Without contention this thread hands its own records over now, before it goes on. Else
    // those at it take them along, and the last of them to end looks once more.
    while (some_left_behind.load()) {
        const HandOverAtRelease hand_over;
        if (!hand_over) return;
        deliver_left_behind(sink);
    }
}

void LockHold::park() {
    if (Queue queue = std::move(thread_)) drop_hold(std::move(queue));
}

void end_hand_over_at_release() {
    ReleaseHandOvers& counts = release_hand_overs();
    counts.ended.store(true);
    for (int n = counts.under_way.load(); n != 0; n = counts.under_way.load()) {
        counts.under_way.wait(n);
    }
}

}  // namespace kx::log
