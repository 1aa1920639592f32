/*
 * Turns the arguments of a Python call into C++ values. Binding comes first: positional and
 * keyword arguments are sorted into one slot per parameter, and a wrong count, an unknown or
 * repeated name or a missing argument becomes a TypeError worded like Python's own. The converters
 * then read single slots, and the rules test converted values, such as positions that must not be
 * NaN. Binders and converters return false with a Python exception set, while rules return a
 * Status and leave Python's error state alone.
 */
#include "python/binding/args.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <string>
#include <string_view>

#include "python/binding/errors.hpp"
#include "utils/narrow_float.hpp"

namespace kx::py {

namespace {

std::string full_name(const CallSignature& params) {
    if (params.class_name) return fmt::format("{}.{}()", params.class_name, params.function);
    return fmt::format("{}()", params.function);
}

void type_error(const std::string& text) {
    PyErr_SetString(PyExc_TypeError, text.c_str());
}

// Only an excess is refused here; too few arguments may still be completed by keywords and are
// judged in check_required. The wording depends on whether there are optional parameters: "takes
// 5" or "takes from 3 to 5".
bool check_positional_count(const CallSignature& params, Py_ssize_t nargs) {
    if (static_cast<std::size_t>(nargs) <= params.count) return true;
    const char* verb = nargs == 1 ? "was" : "were";
    if (params.required == params.count) {
        type_error(fmt::format("{} takes {} positional arguments but {} {} given",
                               full_name(params), params.count, nargs, verb));
    } else {
        type_error(fmt::format("{} takes from {} to {} positional arguments but {} {} given",
                               full_name(params), params.required, params.count, nargs, verb));
    }
    return false;
}

bool bind_keyword(const CallSignature& params, PyObject* key, PyObject* value, PyObject** out) {
    Py_ssize_t len = 0;
    const char* utf8 = PyUnicode_Check(key) ? PyUnicode_AsUTF8AndSize(key, &len) : nullptr;
    // A string can also fail here, when it has no UTF-8 form, as with a lone surrogate. The error
    // Python set for that is cleared so that the TypeError below replaces it.
    if (!utf8) {
        PyErr_Clear();
        type_error(fmt::format("{} keywords must be strings", full_name(params)));
        return false;
    }
    std::string_view name(utf8, static_cast<size_t>(len));
    for (std::size_t i = 0; i < params.count; ++i) {
        if (name == params.names[i]) {
            // A filled slot means the parameter was already given by position or by an earlier
            // keyword. This works because both binders set all slots to null first.
            if (out[i]) {
                type_error(fmt::format("{} got multiple values for argument '{}'",
                                       full_name(params), name));
                return false;
            }
            out[i] = value;
            return true;
        }
    }
    type_error(fmt::format("{} got an unexpected keyword argument '{}'", full_name(params), name));
    return false;
}

// Looks only at the first params.required slots. Optional ones may stay null after a successful
// bind, so whoever reads the slots must handle null there.
bool check_required(const CallSignature& params, PyObject** out) {
    std::vector<std::string> missing;
    for (std::size_t i = 0; i < params.required; ++i) {
        if (!out[i]) missing.push_back(fmt::format("'{}'", params.names[i]));
    }
    if (missing.empty()) return true;
    std::string list;
    if (missing.size() == 1) {
        list = missing[0];
    } else if (missing.size() == 2) {
        list = missing[0] + " and " + missing[1];
    } else {
        // Three or more names are joined with a comma before the last as well: 'duration', 'dt',
        // and 'kp'.
        for (std::size_t i = 0; i + 1 < missing.size(); ++i) list += missing[i] + ", ";
        list += "and " + missing.back();
    }
    type_error(fmt::format("{} missing {} required positional {}: {}", full_name(params),
                           missing.size(), missing.size() == 1 ? "argument" : "arguments", list));
    return false;
}

}  // namespace

// Binds a vectorcall-style call. The slots receive borrowed pointers, so they are valid only while
// the caller keeps the arguments alive.
bool bind_fastcall(const CallSignature& params, PyObject* const* args, Py_ssize_t nargs,
                   PyObject* kwnames, PyObject** out) {
    for (std::size_t i = 0; i < params.count; ++i) out[i] = nullptr;
    if (!check_positional_count(params, nargs)) return false;
    for (Py_ssize_t i = 0; i < nargs; ++i) out[i] = args[i];
    if (kwnames) {
        const Py_ssize_t nkw = PyTuple_Size(kwnames);
        for (Py_ssize_t k = 0; k < nkw; ++k) {
            // Keyword values follow the positional ones in the same array. For f(1, 2, dt=3),
            // nargs is 2 and the value of dt is args[2].
            if (!bind_keyword(params, PyTuple_GetItem(kwnames, k), args[nargs + k], out)) {
                return false;
            }
        }
    }
    return check_required(params, out);
}

// Same binding for a tuple and a dict, either of which may be null. PyTuple_GetItem and
// PyDict_Next also give borrowed references.
bool bind_tuple(const CallSignature& params, PyObject* args, PyObject* kwargs, PyObject** out) {
    for (std::size_t i = 0; i < params.count; ++i) out[i] = nullptr;
    const Py_ssize_t nargs = args ? PyTuple_Size(args) : 0;
    if (!check_positional_count(params, nargs)) return false;
    for (Py_ssize_t i = 0; i < nargs; ++i) out[i] = PyTuple_GetItem(args, i);
    if (kwargs) {
        PyObject *key = nullptr, *value = nullptr;
        Py_ssize_t pos = 0;
        while (PyDict_Next(kwargs, &pos, &key, &value)) {
            if (!bind_keyword(params, key, value, out)) return false;
        }
    }
    return check_required(params, out);
}

void raise_int_out_of_range() {
    PyErr_SetString(PyExc_OverflowError, "out of range integral type conversion attempted");
}

// PyNumber_Index accepts integers and objects with __index__ but refuses floats, so 2.0 is a
// TypeError and is not truncated.
bool convert_i64(PyObject* obj, std::int64_t& out) {
    Ref index = Ref::steal(PyNumber_Index(obj));
    if (!index) return false;
    long long v = PyLong_AsLongLong(index.get());
    if (v == -1 && PyErr_Occurred()) return false;
    out = v;
    return true;
}

bool convert_u64(PyObject* obj, std::uint64_t& out) {
    Ref index = Ref::steal(PyNumber_Index(obj));
    if (!index) return false;
    unsigned long long v = PyLong_AsUnsignedLongLong(index.get());
    // The largest 64-bit value has the same bits as the error marker, so only a pending exception
    // proves a failure.
    if (v == static_cast<unsigned long long>(-1) && PyErr_Occurred()) return false;
    out = v;
    return true;
}

Status number_not_nan(std::string_view name, float value) {
    if (std::isnan(value)) return Error::value(fmt::format("{} must be a number, not NaN", name));
    return {};
}

Status Arg<JointPosition>::rule(std::string_view name, const JointPosition& value) {
    return number_not_nan(name, value.degrees);
}

// Names the first NaN by its index, for example "target_positions[2] must be a number, not NaN".
// An empty list passes, as its length is not this rule's concern.
Status Arg<JointPositions>::rule(std::string_view name, const JointPositions& value) {
    for (std::size_t i = 0; i < value.degrees.size(); ++i) {
        if (!std::isnan(value.degrees[i])) continue;  // the element's name is made only for a NaN
        return number_not_nan(fmt::format("{}[{}]", name, i), value.degrees[i]);
    }
    return {};
}

bool Arg<double>::convert(PyObject* obj, double& out) {
    double v = PyFloat_AsDouble(obj);
    // -1.0 is also a valid number, so the exception state has to decide.
    if (v == -1.0 && PyErr_Occurred()) return false;
    out = v;
    return true;
}

bool Arg<float>::convert(PyObject* obj, float& out) {
    double v = 0;
    if (!Arg<double>::convert(obj, v)) return false;
    out = narrow_to_f32(v);
    return true;
}

namespace {

// Recognises the type by module and name, which needs no link to NumPy. Both spellings are
// accepted because NumPy has used both. A failed lookup counts as "no" and leaves no exception
// behind.
bool is_numpy_bool(PyObject* obj) {
    PyObject* type = reinterpret_cast<PyObject*>(Py_TYPE(obj));
    Ref module = Ref::steal(PyObject_GetAttrString(type, "__module__"));
    Ref name = Ref::steal(PyObject_GetAttrString(type, "__name__"));
    if (!module || !name) {
        PyErr_Clear();
        return false;
    }
    const char* m =
        PyUnicode_Check(module.get()) ? PyUnicode_AsUTF8AndSize(module.get(), nullptr) : nullptr;
    const char* n =
        PyUnicode_Check(name.get()) ? PyUnicode_AsUTF8AndSize(name.get(), nullptr) : nullptr;
    if (!m || !n) {
        PyErr_Clear();
        return false;
    }
    return std::strcmp(m, "numpy") == 0 &&
           (std::strcmp(n, "bool_") == 0 || std::strcmp(n, "bool") == 0);
}

}  // namespace

// Strict on purpose of type: 0, 1 or an empty list is refused with a TypeError, not read as a
// truth value.
bool Arg<bool>::convert(PyObject* obj, bool& out) {
    if (obj == Py_True || obj == Py_False) {
        out = obj == Py_True;
        return true;
    }
    if (is_numpy_bool(obj)) {
        auto nb_bool = reinterpret_cast<inquiry>(PyType_GetSlot(Py_TYPE(obj), Py_nb_bool));
        if (!nb_bool) {
            type_error(fmt::format("object of type '{}' does not define a '__bool__' conversion",
                                   type_qualname(reinterpret_cast<PyObject*>(Py_TYPE(obj)))));
            return false;
        }
        int r = nb_bool(obj);
        if (r < 0) return false;
        out = r != 0;
        return true;
    }
    type_error(not_an_instance_text(obj, "bool"));
    return false;
}

bool Arg<std::string>::convert(PyObject* obj, std::string& out) {
    if (!PyUnicode_Check(obj)) {
        type_error(not_an_instance_text(obj, "str"));
        return false;
    }
    Py_ssize_t len = 0;
    const char* utf8 = PyUnicode_AsUTF8AndSize(obj, &len);
    if (!utf8) return false;
    out.assign(utf8, static_cast<size_t>(len));
    return true;
}

bool for_each_sequence_item(PyObject* obj, bool (*each)(PyObject*, void*), void* ctx,
                            void (*reserve)(std::size_t, void*)) {
    // A str is itself a sequence and would pass the next test, then be split into characters, so
    // it is turned away first.
    if (PyUnicode_Check(obj)) {
        type_error("Can't extract `str` to `Vec`");
        return false;
    }
    if (!PySequence_Check(obj)) {
        type_error(not_an_instance_text(obj, "Sequence"));
        return false;
    }
    // The length is only a hint: a sequence may yield more or fewer items than it claims, and
    // one that cannot tell its length is still iterated. A claimed length is trusted only so far.
    const Py_ssize_t hint = PySequence_Size(obj);
    if (hint < 0) {
        PyErr_Clear();
    } else if (reserve) {
        // A sequence claiming 1,000,000 items reserves room for 65,536; the rest is left to growth
        // while iterating.
        reserve(static_cast<std::size_t>(std::min<Py_ssize_t>(hint, 65536)), ctx);
    }
    Ref iter = Ref::steal(PyObject_GetIter(obj));
    if (!iter) return false;
    for (;;) {
        Ref item = Ref::steal(PyIter_Next(iter.get()));
        if (!item) break;
        if (!each(item.get(), ctx)) return false;
    }
    // PyIter_Next returns null both at the end and on an error. Items handled before an error have
    // already reached the callback, so the result is usable only if this returns true.
    return !PyErr_Occurred();
}

}  // namespace kx::py
