// The bridge from the kit's log records to Python's `logging`, and what a Python call of the kit
// needs from it: the records of its own work handed to their handlers, before its outcome, by the
// thread that delivers that outcome (the calling thread, the loop's thread for work done there,
// the worker that finished the call's work or a thread that hands its loop's worker records
// over), waiting only for earlier records of their own orders.
#pragma once

#include <functional>

#include "python/binding/gil.hpp"
#include "python/binding/py.hpp"
#include "python/logging/held_records.hpp"
#include "utils/logging/record_lane.hpp"
#include "utils/logging/record_queue.hpp"
#include "utils/result.hpp"
#include "utils/runtime/call_tally.hpp"

namespace kx::log {

// Installs the bridge to Python's `logging` as the process-wide sink and sets the maximum
// level to Debug. Fails (as a panic) when `logging` cannot be imported or when a sink is
// installed already: the bridge can be installed once per process.
Status install_python_bridge();

// GIL held, no kit lock: takes the call's own records (what `tally` counts and is not handed
// over yet) and hands them over on this thread, in order, keeping an exception set. The GIL is
// given up only while what they must follow is handled elsewhere, within the call bound (a
// handler may wait for the very call); past it they go to the delivery thread instead. False
// when a handler let an interrupt out (an exception that is no Exception, such as
// KeyboardInterrupt or SystemExit, as Python's logging lets it out of a logging call): it is
// set, and the call's remaining records went to the delivery thread, in their places.
[[nodiscard]] bool hand_over_call_records(const rt::TallyRef& tally);

// GIL held: the interrupt that hand_over_call_records() left set, taken out of the error
// indicator as an exception object carrying its traceback, for the call's outcome to become.
py::SharedObject take_interrupt();

// GIL held, no kit lock, on a thread that hands a loop's worker records over (outside any
// runtime's work): hands over the call's records that no other thread hands over now, in order,
// waiting for none, then fires `outcome` (which passes the call's outcome on, or the interrupt
// kept for the call in its place): at once, or, while some of the call's records are in another
// thread's hands, once they are done with: its own, however long their handlers take, as
// Python's executor thread hands its call's records over; those of other orders (the delivery
// thread's, another call's take's), no later than the call bound, as a handler may wait for the
// very call. A handler's interrupt here is kept for the call, and fires it at once.
void hand_over_then(const rt::TallyRef& tally, std::unique_ptr<SettledAction> outcome);

// Any thread: the outcome of the call of `tally` is queued for a thread that hands its records
// over first: what its kit worker keeps for it waits for that thread (RecordQueue::await_outcome).
void await_outcome(const rt::TallyRef& tally);

// GIL held, no kit lock, on a thread of the loop's lane that the order was given to: hands over
// its records, those it gets while it does so included, until none is left or another thread
// hands them over. A handler's interrupt is kept for the call the record was made for.
void hand_over_order(std::uint64_t order);

// Any thread: where the last record this thread made stands, for the call that receives what
// this thread hands on next (a scan's find): follow_records() there, on the receiving call's
// work, makes that call's outcome come after those records, as a Python thread that logged before
// it passed its work on has handed them over already.
RecordQueue::Mark records_made_here();
void follow_records(RecordQueue::Mark mark);

// An awaitable's body about to start on a pool's thread: while the record queue is past its bound,
// the queue keeps `start` and runs it when there is room, or once the handlers have taken no
// record for the call bound (a handler may wait for the very call), and the thread goes back to
// its pool (true). False: start the body now. Work held back, not threads: the records of a
// burst of calls drop none, however slow the handlers, as Python's executor threads would wait
// for their handlers, with no thread waiting.
bool park_until_room(std::function<void()> start);

// Without the GIL, no kit lock, on a thread that has the call's outcome and runs no runtime's
// work (rt::Runtime::Leave: a handler there may call the kit as on any thread of the caller's):
// when `tally` holds a record (one check), takes the GIL and hands the call's records over as
// above, before the thread passes the outcome on. Returns the interrupt a handler let out, which
// the outcome becomes, or nothing.
py::SharedObject hand_over_worker_records(const rt::TallyRef& tally);

// Brackets work done for a Python call on this thread with the GIL held (a call's frame, a loop
// callback's step): the records made meanwhile count in the call's tally, and so do those of the
// tasks it starts. Records this thread makes while it holds the GIL wait for end(), which is
// near, without waking the delivery thread; a wait with the GIL given up (GilRelease) wakes it
// for them first. end(), GIL held, no kit lock: hands the call's records over on this thread;
// false when a handler let an interrupt out (hand_over_call_records).
class CallRecords {
public:
    CallRecords();
    ~CallRecords();
    CallRecords(const CallRecords&) = delete;
    CallRecords& operator=(const CallRecords&) = delete;

    [[nodiscard]] bool end();
    // end() for a call's frame: its result (a new reference, or null with the call's exception),
    // or null with a handler's interrupt in its place, as the interrupt would leave a Python call.
    PyObject* end_with(PyObject* result);

private:
    rt::TallyRef tally_;  // made with the first record or task
    rt::TallyScope counted_;
    const rt::TallyRef* outer_held_;  // the call this thread held records for before
    bool outer_held_some_;            // and whether it did hold some
    bool ended_ = false;
};

// Brackets a step of an awaitable's work that the loop's thread runs for it (an exchange step of
// its reader callback or timer), GIL held: the step's records count in the call's tally, so that
// they reach their handlers before the call's outcome, whoever delivers it, and a handler's
// interrupt becomes that outcome. They wait for the step's end without waking the delivery thread
// (a call that ends in the step hands them over itself); after it the delivery thread hands over
// what is left, as the work goes on.
class CallStep {
public:
    CallStep(rt::TallyRef& call, const std::shared_ptr<RecordLane>& lane);
    ~CallStep();
    CallStep(const CallStep&) = delete;
    CallStep& operator=(const CallStep&) = delete;

private:
    rt::TallyScope counted_;
    const rt::TallyRef* outer_held_;
    bool outer_held_some_;
};

}  // namespace kx::log
