// Which call of the kit a thread works for now, so that the log records of a call's work can be
// told from everyone else's: a call waits only for its own records. A thread doing a call's work
// (the thread that made the call, a body on a worker, the tasks the work started and the
// continuations of its waits) has the call's slot as its current one; a record made there counts
// up the call's tally, and its delivery counts it down. A task takes the slot of the thread that
// spawned it, so work a call waits for counts as the call's; background work starts with none.
//
// The tally is made with the first record (or task) of the call: work that makes no record pays
// two thread-local writes for it.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>

namespace kx::rt {

// The records of one call's work that are queued and not yet handed to their handlers.
class CallTally {
public:
    // Whether none of the call's records waits for delivery.
    bool settled() const { return pending.load(std::memory_order_acquire) == 0; }

    // Changed only under the record queue's mutex; read anywhere.
    std::atomic<std::uint32_t> pending{0};
    // What runs once the tally is settled (the record queue's); under the queue's mutex.
    std::shared_ptr<void> waiter;
};

using TallyRef = std::shared_ptr<CallTally>;

// Makes `slot` (a call's tally, still empty or made) the current one of this thread for the
// scope's life, then restores the one it replaced. A scope without a slot marks work done for no
// call: its records count for nobody.
class TallyScope {
public:
    explicit TallyScope(TallyRef& slot);
    TallyScope();
    ~TallyScope();
    TallyScope(const TallyScope&) = delete;
    TallyScope& operator=(const TallyScope&) = delete;

private:
    TallyRef* outer_;
};

// The tally that a record made now on this thread counts against, made with the first one; null
// when the thread works for no call.
TallyRef current_tally();

}  // namespace kx::rt
