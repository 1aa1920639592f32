// The bridge from the kit's log records to Python's `logging`, and what a Python call of the kit
// needs from it: the records of its own work handed to their handlers before it returns or its
// future completes, and no wait at all for anyone else's.
#pragma once

#include <functional>

#include "utils/result.hpp"
#include "utils/runtime/call_tally.hpp"

namespace kx::log {

// Installs the bridge to Python's `logging` as the process-wide sink and sets the maximum
// level to Debug. Fails (as a panic) when `logging` cannot be imported or when a sink is
// installed already: the bridge can be installed once per process.
Status install_python_bridge();

// GIL held: whether a call made now on this thread is made by a handler of the kit's records,
// on the delivery thread or in code that a handler started there (the context a handler runs in
// is marked, and tasks and callbacks it schedules copy it). Such a call's records can reach their
// handlers only once the handler returns, and the handler may be waiting for the call: the call
// never waits for them.
bool made_by_record_handler();

// Runs `then` once every record counted in `tally` has reached its handlers, or delivery has
// ended, or the call bound has passed (a handler may be waiting for what `then` does): at once on
// this thread when none waits (no tally, or a settled one), else on the delivery thread or, past
// the bound, as a task on the bridge runtime. No thread waits meanwhile. `then` must not wait for
// a handler.
void after_call_records(const rt::TallyRef& tally, std::function<void()> then);

// GIL held: unless the call made now is a handler's, waits with the GIL given up until the records
// counted in `tally` (work the call waited for: a joined thread's) have reached their handlers, or
// the call bound has passed. At once when none waits.
void wait_for_records(const rt::TallyRef& tally);

// Brackets work done for a Python call on this thread with the GIL held (a call's frame, a loop
// callback's step): the records made meanwhile count in the call's tally, and so do those of the
// tasks it starts. end(), GIL held: unless the call is a handler's, waits with the GIL given up
// until those records have reached their handlers, or the call bound has passed. Work that made
// no record never waits, whatever else is queued.
class CallRecords {
public:
    CallRecords() : counted_(tally_) {}
    CallRecords(const CallRecords&) = delete;
    CallRecords& operator=(const CallRecords&) = delete;

    void end();

private:
    rt::TallyRef tally_;  // made with the first record or task
    rt::TallyScope counted_;
};

}  // namespace kx::log
