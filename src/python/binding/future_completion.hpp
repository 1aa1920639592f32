// Completing an awaitable's future with its body's outcome: on the loop's own thread at once, or
// from another thread through loop.call_soon_threadsafe. Either way the result is set (or the
// exception) unless the future is done by then, and a failure to deliver is printed with
// PyErr_Display.
#pragma once

#include <functional>
#include <memory>

#include "python/binding/gil.hpp"
#include "python/binding/py.hpp"
#include "utils/result.hpp"

namespace kx::py {

// Runs with the GIL held when the body has finished; returns the result object (new reference)
// or null with an exception set.
using Completion = std::function<PyObject*()>;

// Where an awaitable's outcome goes: its future, the loop it belongs to and the caller's context.
struct FutureTarget {
    SharedObject loop;
    SharedObject context;
    SharedObject future;
};

// A body's outcome on its way to the future.
struct FinishedCall {
    std::shared_ptr<FutureTarget> target;
    Result<Completion> outcome;
};

// With the GIL held, on the loop's thread: converts the outcome and completes the future now.
void complete_now(FinishedCall& call);

// With the GIL held, on any thread: converts the outcome and schedules the completion on the
// loop, in the caller's context.
void schedule_completion(FinishedCall& call);

// Prints the pending exception (if any) as a failed delivery and clears it.
void print_delivery_failure();

}  // namespace kx::py
