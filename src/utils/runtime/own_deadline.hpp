// A scope that adds a deadline of its own below its caller's token turns its interruption into
// its own time-out, and only then: a stop of the caller stays a cancellation.
#pragma once

#include <string>
#include <utility>

#include "utils/result.hpp"
#include "utils/runtime/stop_token.hpp"

namespace kx::rt {

// `result` of work done under `scope`, a child of `caller` with a deadline: a cancellation that
// the scope's own deadline caused, rather than the caller, becomes Error::timed_out(`what`).
template <class T>
Result<T> deadline_as_timeout(Result<T> result, const StopToken& caller, const StopToken& scope,
                              std::string what) {
    if (!result.ok() && result.error().is_cancelled() && !caller.stop_requested() &&
        scope.own_deadline_passed()) {
        return Error::timed_out(std::move(what));
    }
    return result;
}

}  // namespace kx::rt
