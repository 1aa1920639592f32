#include "python/binding/gil.hpp"

#include <atomic>
#include <mutex>
#include <utility>
#include <vector>

#include "python/logging/interpreter_wait.hpp"
#include "utils/runtime/fork.hpp"
#include "utils/runtime/runtime.hpp"
#include "utils/runtime/thread_end.hpp"

namespace kx::py {

namespace {

// Set on a thread whose stack is being unwound because the interpreter ended it while it asked
// for the GIL: nothing on it may ask again, nor touch a reference count.
thread_local bool ended_by_interpreter = false;

// The references dropped without the GIL. Per process: a forked child does not wait for a lock
// that a thread of its parent held, and leaves what the parent's threads queued alone.
struct DeferredReleases {
    std::mutex mutex;  // leaf lock: its holder only moves pointers
    std::vector<PyObject*> queue;
};
DeferredReleases& deferred_releases() {
    static constinit rt::PerProcess<DeferredReleases> releases;
    return *releases.get([](DeferredReleases*) { return new DeferredReleases; });
}
std::atomic<bool> deferred_pending{false};

// Depth of GilAcquire scopes on this thread: inside one we know we hold the GIL. Elsewhere we
// cannot ask (the limited API has no PyGILState_Check), so releases are deferred.
thread_local int gil_scopes = 0;

// --- thread states ---------------------------------------------------------------------------
//
// A kit thread keeps one Python thread state for its whole life: without it every acquisition
// would create and destroy a thread state, which costs more than the work done under the GIL.
// The thread gives the state back on itself as the last thing it does, by taking the GIL with it
// and releasing the GIL-state count that made it, so that CPython clears and deletes it. Nothing
// ever deletes another thread's state: from 3.12 on, that unbinds the deleting thread's own. A
// thread that the kit did not start (and that has no state of its own) cannot be relied on to
// give a state back: it takes a fresh one at each acquisition, which the release deletes again.
// In a forked child, the forking thread's state and the marks below stay as they were: CPython
// keeps that thread's state and deletes the other threads' states itself.

enum class Pin : unsigned char { None, Pinned, Unpinned, Retired };
thread_local Pin pin = Pin::None;
thread_local PyThreadState* pinned_state = nullptr;

// The end-of-thread hook of a kit thread that made a state for itself.
void give_back_thread_state() {
    pin = Pin::Retired;
    PyThreadState* state = std::exchange(pinned_state, nullptr);
    // A finalizing interpreter deletes the states of other threads itself.
    if (state == nullptr || interpreter_exiting()) return;
    calling_python([&] { PyEval_RestoreThread(state); });
    // The count taken when the state was made: at zero CPython clears the state, deletes it and
    // releases the GIL.
    PyGILState_Release(PyGILState_UNLOCKED);
}

// Decides how this thread holds a state. A kit thread makes one for good; a Python thread has
// its own. May end the thread.
void pin_thread_state() {
    if (PyGILState_GetThisThreadState() != nullptr) {
        pin = Pin::Pinned;
        return;
    }
    if (!rt::set_thread_end_hook(&give_back_thread_state)) {
        pin = Pin::Unpinned;
        return;
    }
    pin = Pin::Pinned;
    PyGILState_Ensure();
    pinned_state = PyEval_SaveThread();
}

}  // namespace

std::atomic<bool> detail::a_thread_was_ended{false};

bool detail::this_thread_was_ended() {
    return ended_by_interpreter;
}

void note_ended_by_interpreter() {
    ended_by_interpreter = true;
    detail::a_thread_was_ended.store(true, std::memory_order_relaxed);
}

GilAcquire::GilAcquire() {
    if (pin == Pin::Retired || interpreter_exiting()) return;
    {
        log::InterpreterWait keeps_records(gil_scopes > 0);
        blocking_.enter();
    }
    acquire();
}

GilAcquire::GilAcquire(Glance) {
    if (pin == Pin::Retired || interpreter_exiting()) return;
    // Not counted as blocking, yet a wait: what waits for this thread's task does not wait for it.
    rt::Runtime::let_next_go();
    acquire();
}

void GilAcquire::acquire() {
    calling_python([&] {
        if (pin == Pin::None) pin_thread_state();
        state_ = PyGILState_Ensure();
    });
    acquired_ = true;
    ++gil_scopes;
    // Dropping objects may run Python code, which may give the GIL up and ask for it again.
    run([] {
        if (deferred_pending.load(std::memory_order_relaxed)) drain_deferred_releases();
    });
}

GilAcquire::~GilAcquire() {
    if (acquired_) {
        --gil_scopes;
        PyGILState_Release(state_);
    }
}

void GilAcquire::abandon() {
    note_ended_by_interpreter();
    if (!acquired_) return;
    acquired_ = false;
    --gil_scopes;
}

bool in_gil_scope() {
    return gil_scopes > 0;
}

GilRelease::GilRelease() : save_(PyEval_SaveThread()), saved_scopes_(gil_scopes) {
    gil_scopes = 0;
}

GilRelease::~GilRelease() noexcept(false) {
    // Unwinding a thread the interpreter has ended: asking again would end it a second time,
    // in the middle of this unwind.
    if (ended_by_interpreter) return;
    calling_python([&] { PyEval_RestoreThread(save_); });
    gil_scopes = saved_scopes_;
}

void release_later(PyObject* obj) {
    if (!obj || interpreter_exiting()) return;
    if (gil_scopes > 0) {
        Py_DECREF(obj);
        return;
    }
    DeferredReleases& deferred = deferred_releases();
    std::lock_guard lock(deferred.mutex);
    deferred.queue.push_back(obj);
    deferred_pending.store(true, std::memory_order_relaxed);
}

void drain_deferred_releases() {
    std::vector<PyObject*> batch;
    {
        DeferredReleases& deferred = deferred_releases();
        std::lock_guard lock(deferred.mutex);
        batch.swap(deferred.queue);
        deferred_pending.store(false, std::memory_order_relaxed);
    }
    for (PyObject* o : batch) Py_DECREF(o);
}

}  // namespace kx::py
