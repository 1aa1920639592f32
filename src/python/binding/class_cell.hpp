// Class objects of the kit: each class is a heap type "builtins.<Name>", made on first use by
// its accessor and kept for the process.
//
// A class's items come from its own description plus every row declared for it (row_registry.hpp:
// the method families contribute their methods to DeviceContext this way), in the order of the
// class's blocks. Class attributes (the shared enumeration members) are computed after the type
// exists and stored once.
#pragma once

#include <mutex>
#include <thread>
#include <vector>

#include "python/binding/py.hpp"

namespace kx::py {

// A class attribute computed after the class object exists (returns a new reference or null
// with an exception set).
struct ClassAttr {
    const char* name;
    PyObject* (*compute)(unsigned long arg);
    unsigned long arg;
};

struct ClassSpec {
    const char* qualified_name;  // "builtins.X"; must live for the process
    const char* doc = nullptr;   // null or empty: no doc slot
    int basic_size = 0;
    bool constructible = false;         // false: calling the class raises "cannot create ..."
    std::vector<PyType_Slot> slots;     // own slots (no terminator needed)
    std::vector<PyMethodDef> methods;   // own methods (no terminator needed)
    std::vector<PyGetSetDef> getsets;   // own properties (no terminator needed)
    std::vector<ClassAttr> attributes;  // class attributes, in item order
};

class ClassCell {
public:
    using SpecFn = ClassSpec (*)();
    constexpr explicit ClassCell(const char* name, SpecFn make_spec)
        : name_(name), make_spec_(make_spec) {}

    // The class object (borrowed), made on first use; null with RuntimeError
    // "An error occurred while initializing class {}" set on failure.
    PyTypeObject* get();

    // For callers that cannot go on without the class: on failure writes the error as
    // unraisable and raises the panic "failed to create type object for `{}`".
    PyTypeObject* get_or_panic();

    const char* name() const { return name_; }

private:
    PyObject* make_type();
    bool fill_attributes();

    const char* name_;
    SpecFn make_spec_;
    PyObject* type_ = nullptr;        // written with the GIL held
    bool attributes_filled_ = false;  // written with the GIL held
    std::vector<ClassAttr> attributes_;
    std::mutex filling_mutex_;
    std::vector<std::thread::id> filling_threads_;
};

}  // namespace kx::py
