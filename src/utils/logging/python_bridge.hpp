// The bridge from the kit's log records to Python's `logging`, and what a Python call of the kit
// needs from it: its records handed to their handlers before it returns or its future completes.
#pragma once

#include <cstdint>
#include <functional>

#include "utils/result.hpp"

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

// Whether every record queued so far has reached its handlers: one relaxed load.
bool queued_records_delivered();

// Runs `then` once every record queued so far has reached its handlers, or delivery has ended,
// or the call bound has passed (a handler may be waiting for what `then` does): at once on this
// thread when none waits, else on the delivery thread or, past the bound, as a task on the bridge
// runtime. No thread waits meanwhile. `then` must not wait for a handler.
void after_queued_records(std::function<void()> then);

// GIL held, at the end of a synchronous call of the kit: unless the call is a handler's, waits
// with the GIL given up until every record queued so far has reached its handlers (the call's
// own, and those of the work it waited for), or the call bound has passed. Costs one relaxed load
// when nothing waits.
void await_queued_records();

// GIL held: as await_queued_records(), for the records this thread queued only: for the loop's
// callbacks, which must not wait for other threads' records.
void await_records_queued_here();

// Brackets a Python call of the kit, made with the GIL held on this thread, so that its records
// reach their handlers before it returns. end(), GIL held: a synchronous call waits for every
// record queued before its end (await_queued_records()); a call that returns an awaitable, only
// when this thread queued records during the call (done on the loop's thread at once), for
// those (as await_records_queued_here() does): the rest of its work's records reach their
// handlers before its future completes.
class CallRecords {
public:
    CallRecords();
    CallRecords(const CallRecords&) = delete;
    CallRecords& operator=(const CallRecords&) = delete;

    void end(bool returns_awaitable);

private:
    std::uint64_t before_;
};

}  // namespace kx::log
