// The bridge from native work to asyncio: every awaitable of the Python API is an asyncio
// future of the caller's running loop whose body runs on the bridge runtime. Cancelling the
// future stops the body at its next stop point; the body's outcome is delivered through
// loop.call_soon_threadsafe unless the future is done by then.
#pragma once

#include <functional>
#include <type_traits>
#include <utility>

#include "python/binding/args.hpp"
#include "python/binding/py.hpp"
#include "utils/result.hpp"
#include "utils/runtime/stop_token.hpp"

namespace kx::py {

// Runs with the GIL held when the body has finished; returns the result object (new reference)
// or null with an exception set.
using Completion = std::function<PyObject*()>;
using AwaitableBody = std::function<Result<Completion>(const rt::StopToken&)>;

// The RuntimeError of an awaitable asked for once the interpreter has begun to finalize.
inline constexpr const char* kAwaitableAfterFinalization =
    "Python interpreter is finalizing: no new awaitable can be made";

// Must be called with the GIL held. Returns the future, or null with an exception set (for
// example when no event loop is running, or when the interpreter is finalizing).
PyObject* make_awaitable(AwaitableBody body);

// Convenience: `work(token)` returns Result<R> (or Status, delivered as an empty tuple).
template <class R, class Work>
PyObject* awaitable(Work work) {
    return make_awaitable(
        [work = std::move(work)](const rt::StopToken& token) mutable -> Result<Completion> {
            if constexpr (std::is_void_v<R>) {
                Status s = work(token);
                if (!s.ok()) return std::move(s).error();
                return Completion([] { return PyTuple_New(0); });
            } else {
                Result<R> r = work(token);
                if (!r.ok()) return std::move(r).error();
                auto shared = std::make_shared<R>(std::move(r).value());
                return Completion([shared] { return ToPy<R>::convert(std::move(*shared)); });
            }
        });
}

}  // namespace kx::py
