// The one include of Python's C interface for the binding layer, plus an owning reference.
#pragma once

#ifndef Py_LIMITED_API
#define Py_LIMITED_API 0x030B0000
#endif
#define PY_SSIZE_T_CLEAN
#include <Python.h>

// Later interpreters' headers return these singletons without a reference, as there they are
// immortal. The one abi3 build runs on 3.11 too, where they are not: each such return would take
// a reference its caller never gave, until the singleton is freed under the interpreter. Whatever
// headers build the module, a return hands its caller the reference the caller owns.
#undef Py_RETURN_NONE
#define Py_RETURN_NONE return Py_NewRef(Py_None)
#undef Py_RETURN_TRUE
#define Py_RETURN_TRUE return Py_NewRef(Py_True)
#undef Py_RETURN_FALSE
#define Py_RETURN_FALSE return Py_NewRef(Py_False)
#undef Py_RETURN_NOTIMPLEMENTED
#define Py_RETURN_NOTIMPLEMENTED return Py_NewRef(Py_NotImplemented)

#include <atomic>
#include <utility>

namespace kx::py {

namespace detail {
// Whether the interpreter has ended some thread of the kit, and whether this is such a thread
// (see gil.hpp): the first is read on every reference dropped, the second only once it is set.
extern std::atomic<bool> a_thread_was_ended;
bool this_thread_was_ended();
}  // namespace detail

// True once the interpreter has begun to finalize, and on a thread that the interpreter is
// ending (see gil.hpp). From then on references are left to the process's end instead of being
// dropped: a thread that CPython ends while it waits for the GIL unwinds through these
// destructors without holding the GIL.
inline bool interpreter_exiting() {
    if (detail::a_thread_was_ended.load(std::memory_order_relaxed) &&
        detail::this_thread_was_ended()) {
        return true;
    }
    return !Py_IsInitialized();
}

// Fills a process-wide slot once, with the GIL held and without a static guard: a thread that
// waited in a static guard would hold the GIL while the thread inside `make` (which may run
// Python code and give the GIL up) needs it back. Two threads may both make the object; the
// first one stored stays and the other is dropped. `make` returns a new reference or null with
// an exception set; the slot's reference lives for the process.
template <class Make>
PyObject* fill_once(PyObject*& slot, Make&& make) {
    if (slot) return slot;
    PyObject* made = make();
    if (!made) return nullptr;
    if (slot) {
        Py_DECREF(made);
    } else {
        slot = made;
    }
    return slot;
}

// Owns one strong reference. Must be destroyed with the GIL held (see deferred_release for
// references that may die on a worker thread).
class Ref {
public:
    Ref() = default;
    static Ref steal(PyObject* o) { return Ref(o); }
    static Ref borrow(PyObject* o) {
        Py_XINCREF(o);
        return Ref(o);
    }
    Ref(const Ref& other) : p_(other.p_) { Py_XINCREF(p_); }
    Ref(Ref&& other) noexcept : p_(std::exchange(other.p_, nullptr)) {}
    Ref& operator=(Ref other) noexcept {
        std::swap(p_, other.p_);
        return *this;
    }
    ~Ref() {
        if (p_ && !interpreter_exiting()) Py_DECREF(p_);
    }

    PyObject* get() const { return p_; }
    PyObject* release() { return std::exchange(p_, nullptr); }
    PyObject* new_ref() const {
        Py_XINCREF(p_);
        return p_;
    }
    explicit operator bool() const { return p_ != nullptr; }

private:
    explicit Ref(PyObject* o) : p_(o) {}
    PyObject* p_ = nullptr;
};

}  // namespace kx::py
