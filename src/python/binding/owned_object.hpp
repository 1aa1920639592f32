// An argument kept as a strong reference of its own: unlike AnyObject, which is borrowed for the
// call, it may travel with an awaitable's work to a worker thread, be copied into what outlives
// the call, and be dropped on any thread (at once under the interpreter lock, else queued for
// the next thread that takes it). What it refers to is not checked: a callable is only found
// out to be none when it is called.
#pragma once

#include <memory>

#include "python/binding/args.hpp"
#include "python/binding/gil.hpp"

namespace kx::py {

struct OwnedObject {
    std::shared_ptr<SharedObject> held;
    // Borrowed from `held`; call only with the interpreter lock held.
    PyObject* get() const { return held ? held->get() : nullptr; }
};

template <>
struct Arg<OwnedObject> {
    static bool convert(PyObject* obj, OwnedObject& out) {
        out.held = std::make_shared<SharedObject>(obj);
        return true;
    }
};

}  // namespace kx::py
