/*
 * Words how a timed wait for the context's lock ends, and reports two other failures of method
 * calls. Blocking calls wait in lock_with_deadline; awaitables queue for the lock elsewhere and
 * pass the result straight to timed_lock_outcome, so both get the same texts.
 */
#include "python/binding/method_frame.hpp"

#include "utils/logging/log.hpp"

namespace kx::py {

Result<zelko::DeviceContext::Guard> lock_with_deadline(zelko::DeviceContext& context,
                                                       const TimedLock& policy, const char* name,
                                                       const rt::StopToken& token) {
    // Read once, so that the deadline and the reported wait count from the same instant.
    const auto start = rt::Clock::now();
    return timed_lock_outcome(context.lock_until(start + policy.limit, token), policy, name, start,
                              token);
}

Result<zelko::DeviceContext::Guard> timed_lock_outcome(Result<zelko::DeviceContext::Guard> guard,
                                                       const TimedLock& policy, const char* name,
                                                       rt::Clock::time_point start,
                                                       const rt::StopToken& token) {
    if (!guard.ok()) {
        const ErrorKind kind = guard.error().kind;
        // An awaitable's wait runs on a child token stopped at the limit, so its expiry can arrive
        // as Cancelled; if the call's own token is stopped too, it stays a cancellation.
        const bool ran_out = kind == ErrorKind::TimedOut ||
                             (kind == ErrorKind::Cancelled && !token.stop_requested());
        if (!ran_out) return guard;
        return Error::runtime(fmt::format("{} timed out waiting for DeviceContext lock after {}ms",
                                          name, policy.limit.count()));
    }
    // Cut to whole milliseconds: 99.9 ms counts as 99 and stays below a warn_at of 100.
    const auto waited =
        std::chrono::duration_cast<std::chrono::milliseconds>(rt::Clock::now() - start);
    if (waited >= policy.warn_at) {
        KX_WARN(policy.log_target, "{} waited {}ms for DeviceContext lock", name, waited.count());
    }
    return guard;
}

PyObject* raise_blocking_on_kit_thread(const char* name) {
    // Needs the GIL, so dispatch calls this before releasing it.
    PyErr_Format(PyExc_RuntimeError,
                 "DeviceContext.%s() waits for the device and cannot be called from a thread "
                 "that runs the kit's asynchronous work",
                 name);
    return nullptr;
}

void log_forgotten_failure(const char* log_target, const char* method, const Error& error) {
    if (error.is_cancelled()) return;
    KX_ERROR(log_target, "{} failed: {}", method, error.message);
}

}  // namespace kx::py
