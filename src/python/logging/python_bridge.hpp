// The bridge from the kit's log records to Python's `logging`, and what a Python call of the kit
// needs from it: the records of its own work handed to their handlers, before its outcome, by
// the thread whose work made them (the calling thread, the loop's thread for work done there, the
// worker that finished the call's work), and no wait behind anyone else's records.
#pragma once

#include "python/binding/py.hpp"
#include "python/logging/held_records.hpp"
#include "utils/logging/record_queue.hpp"
#include "utils/result.hpp"
#include "utils/runtime/call_tally.hpp"

namespace kx::log {

// Installs the bridge to Python's `logging` as the process-wide sink and sets the maximum
// level to Debug. Fails (as a panic) when `logging` cannot be imported or when a sink is
// installed already: the bridge can be installed once per process.
Status install_python_bridge();

// How a thread that hands a call's records over treats an interrupt (an exception that is no
// Exception, such as KeyboardInterrupt or SystemExit) that a handler raises.
enum class Interrupts {
    LetOut,  // the call's thread: it reaches the caller, as Python's logging lets it out
    Clear,   // a worker: nobody could take it, it goes as any handler's exception
};

// GIL held, no kit lock: takes the call's own records (what `tally` counts and is not handed
// over yet) and hands them over on this thread, in order, keeping an exception set. The GIL is
// given up only while what they must follow is handled elsewhere, within the call bound (a
// handler may wait for the very call); past it they go to the delivery thread instead. False
// when a handler let an interrupt out: it is set, and the call's remaining records went to the
// delivery thread, in their places.
[[nodiscard]] bool hand_over_call_records(const rt::TallyRef& tally,
                                          Interrupts interrupts = Interrupts::LetOut);

// Without the GIL, no kit lock, on a worker that has the call's outcome: when `tally` holds a
// record (one check), takes the GIL and hands the call's records over as above, before the worker
// passes the outcome on.
void hand_over_worker_records(const rt::TallyRef& tally);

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

}  // namespace kx::log
