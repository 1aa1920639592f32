// Python objects that hold a native value inline, their borrow counter, type checks and the
// move of a native value into a new object.
#pragma once

#include <atomic>
#include <cstdint>
#include <new>
#include <string_view>
#include <utility>

#include "python/binding/borrow_flag.hpp"
#include "python/binding/class_cell.hpp"
#include "python/binding/errors.hpp"

namespace kx::py {

// Layout of a mutable class: header, value, borrow counter (0 free, n>0 shared, -1 exclusive).
template <class T>
struct Instance {
    PyObject ob_base;  // the object header (PyObject_HEAD)
    T value;
    std::atomic<std::int64_t> borrow;
};

// Layout of an immutable class (the enumerations other than LogLevel): no counter.
template <class T>
struct FrozenInstance {
    PyObject ob_base;  // the object header (PyObject_HEAD)
    T value;
};

template <class Layout>
void dealloc_instance(PyObject* self) {
    auto* obj = reinterpret_cast<Layout*>(self);
    using Value = decltype(obj->value);
    obj->value.~Value();
    PyTypeObject* type = Py_TYPE(self);
    auto free_fn = reinterpret_cast<freefunc>(PyType_GetSlot(type, Py_tp_free));
    free_fn(self);
    Py_DECREF(type);  // heap type instances own a reference to their type
}

// Moves `value` into a new instance of `type`. Null with an exception set on failure (the
// value is then destroyed with the caller's copy).
template <class Layout, class T>
PyObject* new_instance(PyTypeObject* type, T&& value) {
    auto alloc = reinterpret_cast<allocfunc>(PyType_GetSlot(type, Py_tp_alloc));
    PyObject* self = alloc ? alloc(type, 0) : nullptr;
    if (!self) {
        if (!PyErr_Occurred()) {
            PyErr_SetString(PyExc_SystemError, "attempted to fetch exception but none was set");
        }
        return nullptr;
    }
    auto* obj = reinterpret_cast<Layout*>(self);
    new (&obj->value) std::remove_cvref_t<T>(std::forward<T>(value));
    if constexpr (requires { obj->borrow; }) {
        new (&obj->borrow) std::atomic<std::int64_t>(0);
    }
    return self;
}

// Converts a native value into a new object of the class in `cell`.
template <class Layout, class T>
PyObject* into_py(ClassCell& cell, T&& value) {
    PyTypeObject* type = cell.get_or_panic();
    if (!type) return nullptr;
    return new_instance<Layout>(type, std::forward<T>(value));
}

// Type check: the object's type is the class or a subtype. Null without exception on failure.
template <class Layout>
Layout* downcast(PyObject* obj, ClassCell& cell) {
    PyTypeObject* type = cell.get_or_panic();
    if (!type) return nullptr;
    if (!PyObject_TypeCheck(obj, type)) return nullptr;
    return reinterpret_cast<Layout*>(obj);
}

// The TypeError of a failed type check.
inline void raise_not_an_instance(PyObject* obj, std::string_view class_name) {
    PyErr_SetString(PyExc_TypeError, not_an_instance_text(obj, class_name).c_str());
}

// Shared borrow of a mutable instance for the lifetime of the guard.
class SharedBorrow {
public:
    explicit SharedBorrow(std::atomic<std::int64_t>& counter) : counter_(&counter) {
        if (try_borrow_shared(counter)) return;
        counter_ = nullptr;
        PyErr_SetString(PyExc_RuntimeError, "Already mutably borrowed");
    }
    ~SharedBorrow() {
        if (counter_) release_shared(*counter_);
    }
    SharedBorrow(const SharedBorrow&) = delete;
    SharedBorrow& operator=(const SharedBorrow&) = delete;
    explicit operator bool() const { return counter_ != nullptr; }

private:
    std::atomic<std::int64_t>* counter_;
};

// Exclusive borrow (setters).
class ExclusiveBorrow {
public:
    explicit ExclusiveBorrow(std::atomic<std::int64_t>& counter) : counter_(&counter) {
        if (try_borrow_exclusive(counter)) return;
        counter_ = nullptr;
        PyErr_SetString(PyExc_RuntimeError, "Already borrowed");
    }
    ~ExclusiveBorrow() {
        if (counter_) release_exclusive(*counter_);
    }
    ExclusiveBorrow(const ExclusiveBorrow&) = delete;
    ExclusiveBorrow& operator=(const ExclusiveBorrow&) = delete;
    explicit operator bool() const { return counter_ != nullptr; }

private:
    std::atomic<std::int64_t>* counter_;
};

}  // namespace kx::py
