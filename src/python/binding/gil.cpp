#include "python/binding/gil.hpp"

#include <atomic>
#include <mutex>
#include <vector>

namespace kx::py {

namespace {

std::atomic<bool> gate_is_closed{false};

// Leaf lock: its holder only moves pointers.
std::mutex deferred_mutex;
std::vector<PyObject*>* deferred = new std::vector<PyObject*>();  // leaked on purpose
std::atomic<bool> deferred_pending{false};

// Depth of GilAcquire scopes on this thread: inside one we know we hold the GIL. Elsewhere we
// cannot ask (the limited API has no PyGILState_Check), so releases are deferred.
thread_local int gil_scopes = 0;

PyObject* close_gate(PyObject*, PyObject*) {
    gate_is_closed.store(true);
    Py_RETURN_NONE;
}

PyMethodDef close_gate_def = {"_kx_close_gate", close_gate, METH_NOARGS, nullptr};

}  // namespace

bool install_finalization_gate() {
    Ref atexit = Ref::steal(PyImport_ImportModule("atexit"));
    if (!atexit) return false;
    Ref fn = Ref::steal(PyCFunction_New(&close_gate_def, nullptr));
    if (!fn) return false;
    Ref r = Ref::steal(PyObject_CallMethod(atexit.get(), "register", "O", fn.get()));
    return static_cast<bool>(r);
}

bool interpreter_exiting() {
    return gate_is_closed.load(std::memory_order_relaxed);
}

// A native thread keeps one Python thread state for its whole life: without it every
// acquisition would create and destroy a thread state, which costs more than the work done
// under the GIL. The pinning Ensure is never released.
static thread_local bool thread_state_pinned = false;

static void pin_thread_state() {
    thread_state_pinned = true;
    if (PyGILState_GetThisThreadState() != nullptr) return;  // a Python thread has its own
    PyGILState_Ensure();
    PyEval_SaveThread();
}

GilAcquire::GilAcquire() {
    if (gate_is_closed.load()) return;
    if (!thread_state_pinned) pin_thread_state();
    state_ = PyGILState_Ensure();
    acquired_ = true;
    ++gil_scopes;
    if (deferred_pending.load(std::memory_order_relaxed)) drain_deferred_releases();
}

GilAcquire::~GilAcquire() {
    if (acquired_) {
        --gil_scopes;
        PyGILState_Release(state_);
    }
}

void GilAcquire::abandon() {
    if (!acquired_) return;
    acquired_ = false;
    --gil_scopes;
}

GilRelease::GilRelease() : save_(PyEval_SaveThread()), saved_scopes_(gil_scopes) {
    gil_scopes = 0;
}

GilRelease::~GilRelease() {
    PyEval_RestoreThread(save_);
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
