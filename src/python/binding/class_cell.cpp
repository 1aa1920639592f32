/*
 * Builds a class object on first request and hands the same one out afterwards. The class's
 * description and the rows registered for it are merged into one Python type; its attributes are
 * then computed and stored on that type in a second step. The two steps are separate because
 * computing an attribute may ask for the very class being built. The GIL guards the type pointer
 * and the filled flag, while a mutex guards the list of threads now computing attributes.
 */
#include "python/binding/class_cell.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <string>
#include <string_view>

#include "python/binding/errors.hpp"
#include "python/binding/row_registry.hpp"

namespace kx::py {

namespace {

// Raises RuntimeError(message) with the current exception as its cause.
void chain_runtime_error(const std::string& message) {
    PyObject *type = nullptr, *value = nullptr, *tb = nullptr;
    PyErr_Fetch(&type, &value, &tb);
    PyErr_NormalizeException(&type, &value, &tb);
    // Fetching splits the traceback from the exception; without reattaching it, the cause would
    // print without one.
    if (tb && value) PyException_SetTraceback(value, tb);
    Py_XDECREF(type);
    Py_XDECREF(tb);
    Ref text = Ref::steal(PyUnicode_FromString(message.c_str()));
    Ref outer =
        text ? Ref::steal(PyObject_CallFunctionObjArgs(PyExc_RuntimeError, text.get(), nullptr))
             : Ref();
    // Whatever stopped the new exception from being built is left set instead, and the fetched one
    // is dropped.
    if (!outer) {
        Py_XDECREF(value);
        return;
    }
    // Setting the cause takes over the reference to `value`, so it is not released here.
    if (value) PyException_SetCause(outer.get(), value);
    PyErr_SetObject(PyExc_RuntimeError, outer.get());
}

// A name that two of the class's items share, or null.
const char* repeated_name(const std::vector<PyMethodDef>& methods,
                          const std::vector<PyGetSetDef>& getsets) {
    std::vector<std::string_view> names;
    for (const PyMethodDef& m : methods) names.push_back(m.ml_name);
    for (const PyGetSetDef& g : getsets) names.push_back(g.name);
    std::sort(names.begin(), names.end());
    auto twice = std::adjacent_find(names.begin(), names.end());
    // Sorting puts equal names side by side: len, get, len becomes get, len, len and yields "len".
    // The pointer refers to the table's own C string, so it outlives the local vector and stays
    // null-terminated.
    return twice == names.end() ? nullptr : twice->data();
}

template <class T>
T* leak_terminated(std::vector<T> items) {
    // CPython reads these tables up to an all-zero entry, so one is added even when the list
    // already holds items.
    items.push_back(T{});
    T* out = new T[items.size()];  // lives for the process: the type points into it
    std::copy(items.begin(), items.end(), out);
    return out;
}

}  // namespace

PyObject* ClassCell::make_type() {
    ClassSpec cls = make_spec_();
    std::vector<PyMethodDef> methods = cls.methods;
    std::vector<PyGetSetDef> getsets = cls.getsets;
    std::vector<PyType_Slot> slots = cls.slots;
    auto rows = class_rows(*this);
    if (!rows) {
        raise(rows.error());
        return nullptr;
    }
    for (const RowEntry* row : *rows) methods.push_back(*row->method_def());
    // Checked over own methods, rows and properties together, since a later entry of the same name
    // would otherwise be lost without an error.
    if (const char* twice = repeated_name(methods, getsets)) {
        PyErr_Format(PyExc_RuntimeError, "%s.%s is declared twice", name_, twice);
        return nullptr;
    }
    if (!methods.empty()) slots.push_back({Py_tp_methods, leak_terminated(methods)});
    if (!getsets.empty()) slots.push_back({Py_tp_getset, leak_terminated(getsets)});
    if (cls.doc && cls.doc[0]) slots.push_back({Py_tp_doc, const_cast<char*>(cls.doc)});
    // Copied only after the last slot is added; later changes to `slots` would not reach the type.
    PyType_Slot* slot_array = leak_terminated(slots);

    unsigned flags = Py_TPFLAGS_DEFAULT;
    if (!cls.constructible) flags |= Py_TPFLAGS_DISALLOW_INSTANTIATION;
    auto* type_spec = new PyType_Spec{cls.qualified_name, cls.basic_size, 0, flags, slot_array};
    attributes_ = std::move(cls.attributes);
    return PyType_FromSpec(type_spec);
}

// Computes every value before storing the first, so a failing computation leaves the class without
// a partial set. Computations can run Python code and let other threads in, hence the second look
// at the flag before storing.
bool ClassCell::fill_attributes() {
    std::vector<Ref> values;
    values.reserve(attributes_.size());
    for (const ClassAttr& attr : attributes_) {
        PyObject* v = attr.compute(attr.arg);
        if (!v) {
            chain_runtime_error(
                fmt::format("An error occurred while initializing `{}.{}`", name_, attr.name));
            return false;
        }
        values.push_back(Ref::steal(v));
    }
    if (attributes_filled_) return true;  // another thread finished first: drop ours
    for (size_t i = 0; i < values.size(); ++i) {
        if (PyObject_SetAttrString(type_, attributes_[i].name, values[i].get()) < 0) {
            chain_runtime_error(
                fmt::format("An error occurred while initializing `{}.__dict__`", name_));
            return false;
        }
    }
    attributes_filled_ = true;
    std::lock_guard lock(filling_mutex_);
    filling_threads_.clear();
    return true;
}

PyTypeObject* ClassCell::get() {
    if (type_ && attributes_filled_) return reinterpret_cast<PyTypeObject*>(type_);
    if (!type_) {
        PyObject* made = make_type();
        if (!made) {
            chain_runtime_error(
                fmt::format("An error occurred while initializing class {}", name_));
            return nullptr;
        }
        // Another thread may have finished its type while this one was being made. The first one
        // stored wins, so all callers see one class object.
        if (type_) {
            Py_DECREF(made);
        } else {
            type_ = made;  // kept for the process
        }
    }
    if (attributes_filled_) return reinterpret_cast<PyTypeObject*>(type_);
    const auto me = std::this_thread::get_id();
    {
        // Held only around the list, never during the computation: a re-entrant call on this
        // thread would lock the same non-recursive mutex again.
        std::lock_guard lock(filling_mutex_);
        if (std::find(filling_threads_.begin(), filling_threads_.end(), me) !=
            filling_threads_.end()) {
            // Re-entrant request from our own attribute computation: hand out the bare class.
            return reinterpret_cast<PyTypeObject*>(type_);
        }
        filling_threads_.push_back(me);
    }
    const bool ok = fill_attributes();
    {
        std::lock_guard lock(filling_mutex_);
        // Removed on failure too, otherwise a later call from this thread would look re-entrant
        // and get the bare class instead of a retry.
        std::erase(filling_threads_, me);
    }
    if (!ok) {
        chain_runtime_error(fmt::format("An error occurred while initializing class {}", name_));
        return nullptr;
    }
    return reinterpret_cast<PyTypeObject*>(type_);
}

PyTypeObject* ClassCell::get_or_panic() {
    if (PyTypeObject* t = get()) return t;
    // Reports and clears the pending error chain first, leaving the panic as the only exception
    // set.
    write_unraisable(nullptr);
    raise_panic(fmt::format("failed to create type object for `{}`", name_));
    return nullptr;
}

}  // namespace kx::py
