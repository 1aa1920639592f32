// The kit's process-wide runtimes, each made on first use (never at import) and kept for good,
// and the rule that picks one for a background task. A forked child makes its own on first use:
// the parent's have no threads there (see fork.hpp).
#pragma once

#include <cstddef>
#include <optional>
#include <utility>

#include "utils/result.hpp"
#include "utils/runtime/call_tally.hpp"
#include "utils/runtime/runtime.hpp"

namespace kx::rt {

// Runs the bodies of the Python API's awaitables.
Runtime& bridge_runtime();
// Background tasks started from a thread that runs inside no runtime.
Runtime& main_runtime();
// Data collection. Its worker count comes from COLLECTOR_THREADS; a value of 0 refuses the build
// with Runtime error "Worker threads cannot be set to 0" (asked again, it is tried again).
Result<Runtime*> collector_runtime();

// The worker count COLLECTOR_THREADS asks for (`value` null when unset): an optional "+" and
// then only digits; anything else, or a number past 64 bits, gives 4. nullopt: the value is 0,
// which is refused.
std::optional<std::size_t> parse_collector_threads(const char* value);

// True on a thread of any of the kit's runtimes (outside a Runtime::Leave scope), or inside a
// Runtime::Enter scope: a thread that must not block waiting for work its own runtime may have to
// do.
bool on_kit_runtime_thread();

// Where a background task started from synchronous code runs: the runtime the calling thread
// runs inside, else main_runtime().
inline Runtime& background_runtime() {
    Runtime* rt = Runtime::current();
    return rt != nullptr ? *rt : main_runtime();
}

// Starts a background task from synchronous code (on background_runtime()). Callers that do not
// want the outcome drop the handle.
template <class F>
auto spawn_background_task(F&& f) {
    TallyScope no_call;  // it outlives the call that starts it: its records are no call's
    return background_runtime().spawn(std::forward<F>(f));
}

}  // namespace kx::rt
