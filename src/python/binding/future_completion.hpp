// Completing an awaitable's future with its body's outcome: on the loop's own thread at once, or,
// for a call whose loop has no completion queue, from another thread through
// loop.call_soon_threadsafe. Either way the result (or the exception) is set only while the
// future may take it: it is not done, and its loop is not closed; both are asked right before
// it is set. A failure to deliver is printed with PyErr_Display.
#pragma once

#include <functional>
#include <memory>

#include "python/binding/gil.hpp"
#include "python/binding/py.hpp"
#include "python/logging/python_bridge.hpp"
#include "utils/result.hpp"

namespace kx::py {

// Runs with the GIL held when the body has finished; returns the result object (new reference)
// or null with an exception set.
using Completion = std::function<PyObject*()>;

// Where an awaitable's outcome goes: its future, the loop it belongs to and the caller's context.
// `on_cancel` is the future's done callback that stops the call when the future is cancelled;
// completing the future on the loop's thread takes it off first, so that the loop does not
// schedule and run a callback with nothing to do.
struct FutureTarget {
    SharedObject loop;
    SharedObject context;
    SharedObject future;
    SharedObject on_cancel;
};

// The names of the methods called on every call, interned once: a name made from a C string
// each time costs more than some of the calls. Null with an exception set when they could not
// be made. GIL held.
struct MethodNames {
    PyObject* done;
    PyObject* set_result;
    PyObject* set_exception;
    PyObject* add_done_callback;
    PyObject* remove_done_callback;
    PyObject* cancelled;
    PyObject* create_future;
    PyObject* call_soon_threadsafe;
    PyObject* is_closed;
};
const MethodNames* method_names();

// The outcome that raises `exception` (an exception object carrying its traceback): what a call
// whose record's handler let an interrupt out gives its caller, in place of its own outcome.
Completion raising(SharedObject exception);

// The same for an exception that a handler's interrupt left kept for the call
// (rt::CallTally::interrupt), turned into the outcome on the loop's thread; made on any thread.
Completion raising_kept(std::shared_ptr<void> exception);

// A body's outcome on its way to the future. The call's own log records are handed over
// before, by the thread that delivers it.
struct FinishedCall {
    std::shared_ptr<FutureTarget> target;
    Result<Completion> outcome;
};

// Whether the loop runs the code that completes a future: it cannot be closed then, and need not
// be asked.
enum class LoopState {
    Running,  // in a callback of the loop, or code a callback called
    Closing,  // while the loop closes (it runs nothing any more)
};

// With the GIL held, on the loop's thread: converts the outcome and completes the future now.
void complete_now(FinishedCall& call, LoopState loop_state);

// With the GIL held, on any thread: converts the outcome and schedules the completion on the
// loop, in the caller's context.
void schedule_completion(FinishedCall& call);

// Without the GIL, no kit lock, on any thread: takes it, hands the records of `records` over
// (the call's, whose work this thread finished: log::hand_over_call_records, outside any
// runtime's work), then schedules the completion as schedule_completion() does, or the interrupt
// a handler let out in its place; the call, and all its outcome holds, is dropped while the GIL
// is held. Nothing once the interpreter is finalizing.
void schedule_completion_alone(FinishedCall call, const rt::TallyRef& records = nullptr);

// Prints the pending exception (if any) as a failed delivery and clears it.
void print_delivery_failure();

}  // namespace kx::py
