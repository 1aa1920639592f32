#include "python/binding/gil.hpp"

#include <atomic>
#include <mutex>
#include <vector>

namespace kx::py {

namespace {

// Set on a thread whose stack is being unwound because the interpreter ended it while it asked
// for the GIL: nothing on it may ask again, nor touch a reference count.
thread_local bool ended_by_interpreter = false;

// Runs `take`, which asks for the GIL, and notes the end of the thread if CPython ends it there.
template <class F>
decltype(auto) noting_thread_end(F&& take) {
    try {
        return std::forward<F>(take)();
    } catch (abi::__forced_unwind&) {
        ended_by_interpreter = true;
        throw;
    }
}

// Leaf lock: its holder only moves pointers.
std::mutex deferred_mutex;
std::vector<PyObject*>* deferred = new std::vector<PyObject*>();  // leaked on purpose
std::atomic<bool> deferred_pending{false};

// Depth of GilAcquire scopes on this thread: inside one we know we hold the GIL. Elsewhere we
// cannot ask (the limited API has no PyGILState_Check), so releases are deferred.
thread_local int gil_scopes = 0;

// --- thread states ---------------------------------------------------------------------------
//
// A native thread keeps one Python thread state for its whole life: without it every
// acquisition would create and destroy a thread state, which costs more than the work done under
// the GIL. When the thread ends, its state goes to a queue (a thread-exit destructor must not
// ask for the GIL) and the next acquisition, on any thread, deletes it.

enum class Pin : unsigned char { None, Pinned, Retired };
thread_local Pin pin = Pin::None;  // trivially destructible: readable while the thread ends

// Leaf lock: its holder only moves pointers.
std::mutex retired_mutex;
std::vector<PyThreadState*>* retired = new std::vector<PyThreadState*>();  // leaked on purpose
std::atomic<bool> retired_pending{false};

void retire(PyThreadState* state) {
    pin = Pin::Retired;
    // A finalizing interpreter deletes the states of other threads itself.
    if (interpreter_exiting()) return;
    std::lock_guard lock(retired_mutex);
    retired->push_back(state);
    retired_pending.store(true, std::memory_order_release);
}

// The thread state this thread made for itself, handed over when the thread ends.
struct PinnedState {
    PyThreadState* state = nullptr;
    ~PinnedState() {
        if (state) retire(state);
    }
};
thread_local PinnedState pinned;

// With the GIL held: deletes the states of threads that have ended.
void delete_retired_states() {
    std::vector<PyThreadState*> batch;
    {
        std::lock_guard lock(retired_mutex);
        batch.swap(*retired);
        retired_pending.store(false, std::memory_order_relaxed);
    }
    for (PyThreadState* state : batch) {
        PyThreadState_Clear(state);
        PyThreadState_Delete(state);
    }
}

// Gives this thread a state of its own unless it has one (a Python thread). May end the thread.
void pin_thread_state() {
    pin = Pin::Pinned;
    if (PyGILState_GetThisThreadState() != nullptr) return;
    PyGILState_Ensure();
    pinned.state = PyEval_SaveThread();
}

}  // namespace

bool interpreter_exiting() {
    return ended_by_interpreter || !Py_IsInitialized();
}

GilAcquire::GilAcquire() {
    if (pin == Pin::Retired || interpreter_exiting()) return;
    blocking_.enter();
    noting_thread_end([&] {
        if (pin == Pin::None) pin_thread_state();
        state_ = PyGILState_Ensure();
    });
    acquired_ = true;
    ++gil_scopes;
    // Dropping objects may run Python code, which may give the GIL up and ask for it again.
    run([] {
        if (retired_pending.load(std::memory_order_acquire)) delete_retired_states();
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
    ended_by_interpreter = true;
    if (!acquired_) return;
    acquired_ = false;
    --gil_scopes;
}

GilRelease::GilRelease() : save_(PyEval_SaveThread()), saved_scopes_(gil_scopes) {
    gil_scopes = 0;
}

GilRelease::~GilRelease() noexcept(false) {
    // Unwinding a thread the interpreter has ended: asking again would end it a second time,
    // in the middle of this unwind.
    if (ended_by_interpreter) return;
    noting_thread_end([&] { PyEval_RestoreThread(save_); });
    gil_scopes = saved_scopes_;
}

void release_later(PyObject* obj) {
    if (!obj || interpreter_exiting()) return;
    if (gil_scopes > 0) {
        Py_DECREF(obj);
        return;
    }
    std::lock_guard lock(deferred_mutex);
    deferred->push_back(obj);
    deferred_pending.store(true, std::memory_order_relaxed);
}

void drain_deferred_releases() {
    std::vector<PyObject*> batch;
    {
        std::lock_guard lock(deferred_mutex);
        batch.swap(*deferred);
        deferred_pending.store(false, std::memory_order_relaxed);
    }
    for (PyObject* o : batch) Py_DECREF(o);
}

}  // namespace kx::py
