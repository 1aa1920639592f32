// Taking and giving up the interpreter lock from native code.
//
// Worker threads take the GIL only around Python work. The gate: once the interpreter has begun
// to finalize (after every atexit handler has run), no native thread asks for the GIL again (log
// records and completions are dropped, host callables fail), because a thread that asks for the
// GIL of a finalizing interpreter never gets it back: CPython ends the thread by unwinding its
// stack. A thread that was already asking when finalization began is ended that way; every frame
// on its way up must let the unwind pass (no noexcept, `catch (abi::__forced_unwind&) { throw; }`
// before every `catch (...)`), and nothing on it asks for the GIL again.
//
// A kit thread keeps one Python thread state for its whole life and gives it back on itself
// before it ends.
#pragma once

#include <cxxabi.h>

#include <utility>

#include "python/binding/py.hpp"
#include "python/logging/held_records.hpp"
#include "utils/runtime/blocking_region.hpp"

namespace kx::py {

// Marks this thread as one that the interpreter ends (it asked for the GIL back while the
// interpreter finalized): nothing on it may touch the interpreter again, reference counts
// included (interpreter_exiting() says true).
void note_ended_by_interpreter();

// Runs `call`, which asks for the GIL or runs Python code that may give it up for a while. When
// the interpreter ends the thread there, the thread is marked before any frame above lets go of
// what it holds, and the unwind passes.
template <class F>
decltype(auto) calling_python(F&& call) {
    try {
        return std::forward<F>(call)();
    } catch (abi::__forced_unwind&) {
        note_ended_by_interpreter();
        throw;
    }
}

// Takes the GIL for the lifetime of the object unless the gate is closed. Re-entrant. The
// constructor may end the thread (see above). On a pool's thread the wait for the GIL and the
// Python code run under it count as blocking: the pool may start a thread for its other tasks.
class GilAcquire {
public:
    GilAcquire();
    // For a glance at a Python object's state: its wait does not count as blocking, so that a
    // burst of glances does not grow the pool. A pool whose threads wait long for the GIL still
    // grows, through its standby thread.
    struct Glance {};
    explicit GilAcquire(Glance);
    ~GilAcquire();
    GilAcquire(const GilAcquire&) = delete;
    GilAcquire& operator=(const GilAcquire&) = delete;
    explicit operator bool() const { return acquired_; }

    // Runs `work`, which calls Python, under this acquisition. Python code may give the GIL
    // up for a moment; when the interpreter starts finalizing meanwhile, CPython ends this
    // thread as it asks for the GIL back. The thread state is then no longer current, and
    // releasing it would abort the process: leave it.
    template <class F>
    decltype(auto) run(F&& work) {
        try {
            return std::forward<F>(work)();
        } catch (abi::__forced_unwind&) {
            abandon();
            throw;
        }
    }

private:
    void acquire();
    void abandon();

    rt::BlockingRegion blocking_;  // first in, last out: it outlives the acquisition
    bool acquired_ = false;
    PyGILState_STATE state_{};
};

// Gives up the GIL for the lifetime of the object: wrap every wait on a kit mutex, condition,
// I/O or join made from a thread that holds it. Taking the GIL back may end the thread when the
// interpreter finalizes meanwhile, so the destructor may throw that unwind. The records the
// thread held back for its call's end go to the delivery thread first.
class GilRelease {
public:
    GilRelease();
    ~GilRelease() noexcept(false);
    GilRelease(const GilRelease&) = delete;
    GilRelease& operator=(const GilRelease&) = delete;

private:
    log::HeldRecordsLetGo let_go_;  // first in, last out
    PyThreadState* save_;
    int saved_scopes_;
};

// Whether this thread holds the GIL through a GilAcquire of its own (not given up since).
bool in_gil_scope();

// Drops a reference now when the GIL is held, else queues it; the queue is drained at the next
// GilAcquire. Use for Python objects captured by native tasks.
void release_later(PyObject* obj);
void drain_deferred_releases();

// A strong reference that may be dropped on any thread.
class SharedObject {
public:
    SharedObject() = default;
    explicit SharedObject(PyObject* borrowed) : p_(borrowed) { Py_XINCREF(p_); }
    SharedObject(const SharedObject&) = delete;
    SharedObject& operator=(const SharedObject&) = delete;
    SharedObject(SharedObject&& o) noexcept : p_(o.p_) { o.p_ = nullptr; }
    SharedObject& operator=(SharedObject&& o) noexcept {
        if (this != &o) {
            if (p_) release_later(p_);
            p_ = std::exchange(o.p_, nullptr);
        }
        return *this;
    }
    ~SharedObject() {
        if (p_) release_later(p_);
    }
    PyObject* get() const { return p_; }

private:
    PyObject* p_ = nullptr;
};

}  // namespace kx::py
