// The bridge from the kit's log records to Python's `logging`, and what a Python call of the kit
// needs from it: the records of its own work handed to their handlers by the thread that hands
// its outcome over, right before the outcome, and no wait at all behind anyone else's.
#pragma once

#include <vector>

#include "python/logging/held_records.hpp"
#include "utils/logging/record_queue.hpp"
#include "utils/result.hpp"
#include "utils/runtime/call_tally.hpp"
#include "utils/runtime/fork.hpp"

namespace kx::log {

// Installs the bridge to Python's `logging` as the process-wide sink and sets the maximum
// level to Debug. Fails (as a panic) when `logging` cannot be imported or when a sink is
// installed already: the bridge can be installed once per process.
Status install_python_bridge();

// A call's own records, taken for its outcome: what `tally` counts and is not handed over yet.
class CallRecordsTaken {
public:
    CallRecordsTaken() = default;
    CallRecordsTaken(CallRecordsTaken&& other) noexcept;
    CallRecordsTaken& operator=(CallRecordsTaken&& other) noexcept;
    // Records that no outcome took with it (the call's awaitable was never made, or went) are not
    // lost: the delivery thread hands them over. Inline: most calls take none.
    ~CallRecordsTaken() {
        if (!records_.empty()) give_back();
    }

    // Without the GIL, on the thread that has the call's outcome: takes the records out of the
    // queue; what the call's work makes from now on counts for no call. A record of the call in
    // a handler's hands is waited for (it comes first), within the call bound: a handler may be
    // waiting for that very call.
    static CallRecordsTaken take(const rt::TallyRef& tally);

    // Records taken later follow these.
    void append(CallRecordsTaken&& later);

    // GIL held, no kit lock: hands them to their handlers on this thread, in order, keeping an
    // exception set. A child forked in a handler hands over none of the rest: they were made in
    // the parent, which hands them over.
    void hand_over();

private:
    friend void hand_over_call_records(const rt::TallyRef& tally);

    // Hands what is left to the delivery thread, unless this process is a child forked after
    // the take: the records are its parent's, which hands them over.
    void give_back() noexcept;

    std::vector<QueuedRecord> records_;
    std::uint64_t taken_in_ = rt::fork_generation();
};

// GIL held, no kit lock: takes the call's own records and hands them over on this thread, the GIL
// given up only while a record of the call is in a handler's hands elsewhere.
void hand_over_call_records(const rt::TallyRef& tally);

// Brackets work done for a Python call on this thread with the GIL held (a call's frame, a loop
// callback's step): the records made meanwhile count in the call's tally, and so do those of the
// tasks it starts. Records this thread makes while it holds the GIL wait for end(), which is
// near, without waking the delivery thread; a wait with the GIL given up (GilRelease) wakes it
// for them first. end(), GIL held, no kit lock: hands the call's records over on this thread.
class CallRecords {
public:
    CallRecords();
    ~CallRecords();
    CallRecords(const CallRecords&) = delete;
    CallRecords& operator=(const CallRecords&) = delete;

    void end();

private:
    rt::TallyRef tally_;  // made with the first record or task
    rt::TallyScope counted_;
    const rt::TallyRef* outer_held_;  // the call this thread held records for before
    bool outer_held_some_;            // and whether it did hold some
    bool ended_ = false;
};

}  // namespace kx::log
