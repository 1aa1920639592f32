// Argument parsing and conversion between Python objects and native values.
//
// Conversions run with the GIL held. A failed conversion leaves a Python exception set and
// returns false; the calling frame then prefixes TypeErrors with the parameter's name. A type
// whose converter also has a `rule` is checked by the frame right after its conversion, with the
// parameter's name for the error's text.
#pragma once

#include <concepts>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "python/binding/py.hpp"
#include "utils/result.hpp"

namespace kx::py {

// --- parsing ---------------------------------------------------------------------------------

struct CallSignature {
    const char* function;    // "init_logging", "__new__"
    const char* class_name;  // null for module functions
    const char* const* names;
    std::size_t count;
    std::size_t required;  // leading required parameters
    // Hand methods hand on the conversion error's own cause; the rest attach the error itself.
    bool wrapped_error_takes_inner_cause = false;
};

// Binds vectorcall-style arguments to the parameters; `out` gets `params.count` borrowed
// pointers, null where unbound. False with TypeError set on a binding error.
bool bind_fastcall(const CallSignature& params, PyObject* const* args, Py_ssize_t nargs,
                   PyObject* kwnames, PyObject** out);
// The same for tuple/dict calls (constructors).
bool bind_tuple(const CallSignature& params, PyObject* args, PyObject* kwargs, PyObject** out);

// --- argument types --------------------------------------------------------------------------

namespace detail {
// What the two kinds of defaulted parameter hold: the value the operation receives.
template <class T, auto Value>
struct DefaultedValue {
    using Type = T;
    static constexpr T kValue = static_cast<T>(Value);
    T value = kValue;
    operator const T&() const { return value; }  // NOLINT: the operation reads the value itself
};
}  // namespace detail

// A parameter that the caller may leave out: the operation then receives `Value`. The default
// is typed here once; the text signature, the type stub and a doc that names it (a "{name}" in
// the doc) all show it from this value. None is converted like any other value.
template <class T, auto Value>
struct Default : detail::DefaultedValue<T, Value> {};

// A parameter that the caller may leave out or give as None, both of which mean `Value`. Its
// text signature shows "...", the way a default without a literal form is shown; the type stub
// shows the value.
template <class T, auto Value>
struct NoneOrDefault : detail::DefaultedValue<T, Value> {};

// A Python object passed through unconverted (borrowed for the call).
struct AnyObject {
    PyObject* obj = nullptr;
};

template <class T, class = void>
struct Arg;  // specialised per native type: static bool convert(PyObject*, T&)

bool convert_i64(PyObject* obj, std::int64_t& out);
bool convert_u64(PyObject* obj, std::uint64_t& out);
void raise_int_out_of_range();

template <class T>
struct Arg<T, std::enable_if_t<std::is_integral_v<T> && !std::is_same_v<T, bool> &&
                               !std::is_same_v<T, std::uint64_t>>> {
    static bool convert(PyObject* obj, T& out) {
        std::int64_t v = 0;
        if (!convert_i64(obj, v)) return false;
        if (v < static_cast<std::int64_t>(std::numeric_limits<T>::min()) ||
            (v > 0 && static_cast<std::uint64_t>(v) > std::numeric_limits<T>::max())) {
            raise_int_out_of_range();
            return false;
        }
        out = static_cast<T>(v);
        return true;
    }
};

template <>
struct Arg<std::uint64_t> {
    static bool convert(PyObject* obj, std::uint64_t& out) { return convert_u64(obj, out); }
};

template <>
struct Arg<float> {
    static bool convert(PyObject* obj, float& out);
};

template <>
struct Arg<double> {
    static bool convert(PyObject* obj, double& out);
};

template <>
struct Arg<bool> {
    static bool convert(PyObject* obj, bool& out);
};

template <>
struct Arg<std::string> {
    static bool convert(PyObject* obj, std::string& out);
};

template <>
struct Arg<AnyObject> {
    static bool convert(PyObject* obj, AnyObject& out) {
        out.obj = obj;
        return true;
    }
};

// Any sequence but a str: checked here, then iterated, each element handed to `each`. The
// length the sequence reports goes to `reserve` (capped), only to size the first allocation.
bool for_each_sequence_item(PyObject* obj, bool (*each)(PyObject*, void*), void* ctx,
                            void (*reserve)(std::size_t, void*) = nullptr);

template <class E>
struct Arg<std::vector<E>> {
    static bool convert(PyObject* obj, std::vector<E>& out) {
        out.clear();
        return for_each_sequence_item(
            obj,
            [](PyObject* item, void* ctx) {
                E e{};
                if (!Arg<E>::convert(item, e)) return false;
                static_cast<std::vector<E>*>(ctx)->push_back(std::move(e));
                return true;
            },
            &out, [](std::size_t n, void* ctx) { static_cast<std::vector<E>*>(ctx)->reserve(n); });
    }
};

// The refusal of a NaN where a number is needed: ValueError "{name} must be a number, not NaN".
Status number_not_nan(std::string_view name, float value);

// A joint position in degrees that its command clamps to the joint's limits. A NaN lies in no
// range: every comparison of the clamp fails, so it would pass through and go out as 0 degrees,
// wherever the limits are. It is refused at the call instead, before anything is sent.
struct JointPosition {
    float degrees = 0.0f;
};
// A list of them; the error names the element ("target_positions[3] must be ...").
struct JointPositions {
    std::vector<float> degrees;
};

template <>
struct Arg<JointPosition> {
    static bool convert(PyObject* obj, JointPosition& out) {
        return Arg<float>::convert(obj, out.degrees);
    }
    static Status rule(std::string_view name, const JointPosition& value);
};

template <>
struct Arg<JointPositions> {
    static bool convert(PyObject* obj, JointPositions& out) {
        return Arg<std::vector<float>>::convert(obj, out.degrees);
    }
    static Status rule(std::string_view name, const JointPositions& value);
};

// Whether the frame checks a converted argument of this type by its converter's rule.
template <class T>
concept RuledArg = requires(std::string_view name, const T& value) {
    { Arg<T>::rule(name, value) } -> std::same_as<Status>;
};

template <class T>
struct Arg<std::optional<T>> {
    static bool convert(PyObject* obj, std::optional<T>& out) {
        if (obj == Py_None) {
            out.reset();
            return true;
        }
        T v{};
        if (!Arg<T>::convert(obj, v)) return false;
        out = std::move(v);
        return true;
    }
};

template <class T, auto V>
struct Arg<Default<T, V>> {
    static bool convert(PyObject* obj, Default<T, V>& out) {
        return Arg<T>::convert(obj, out.value);
    }
};

template <class T, auto V>
struct Arg<NoneOrDefault<T, V>> {
    static bool convert(PyObject* obj, NoneOrDefault<T, V>& out) {
        if (obj == Py_None) {
            out.value = NoneOrDefault<T, V>::kValue;
            return true;
        }
        return Arg<T>::convert(obj, out.value);
    }
};

// Whether an unbound parameter of this type is acceptable (it has a default).
template <class T>
inline constexpr bool kHasDefault = false;
template <class T>
inline constexpr bool kHasDefault<std::optional<T>> = true;
template <class T, auto V>
inline constexpr bool kHasDefault<Default<T, V>> = true;
template <class T, auto V>
inline constexpr bool kHasDefault<NoneOrDefault<T, V>> = true;

// --- results ---------------------------------------------------------------------------------

template <class T, class = void>
struct ToPy;  // static PyObject* convert(T value): new reference or null with exception set

template <class T>
struct ToPy<T, std::enable_if_t<std::is_integral_v<T> && !std::is_same_v<T, bool>>> {
    static PyObject* convert(T v) {
        if constexpr (std::is_signed_v<T>) {
            return PyLong_FromLongLong(static_cast<long long>(v));
        } else {
            return PyLong_FromUnsignedLongLong(static_cast<unsigned long long>(v));
        }
    }
};

template <>
struct ToPy<bool> {
    static PyObject* convert(bool v) { return PyBool_FromLong(v ? 1 : 0); }
};

template <>
struct ToPy<float> {
    static PyObject* convert(float v) { return PyFloat_FromDouble(static_cast<double>(v)); }
};

template <>
struct ToPy<double> {
    static PyObject* convert(double v) { return PyFloat_FromDouble(v); }
};

template <>
struct ToPy<std::string> {
    static PyObject* convert(const std::string& v) {
        return PyUnicode_FromStringAndSize(v.data(), static_cast<Py_ssize_t>(v.size()));
    }
};

template <class T>
struct ToPy<std::optional<T>> {
    static PyObject* convert(std::optional<T> v) {
        if (!v) Py_RETURN_NONE;
        return ToPy<T>::convert(std::move(*v));
    }
};

template <class E>
struct ToPy<std::vector<E>> {
    static PyObject* convert(std::vector<E> v) {
        PyObject* list = PyList_New(static_cast<Py_ssize_t>(v.size()));
        if (!list) return nullptr;
        for (std::size_t i = 0; i < v.size(); ++i) {
            PyObject* item = ToPy<E>::convert(std::move(v[i]));
            if (!item) {
                Py_DECREF(list);
                return nullptr;
            }
            PyList_SetItem(list, static_cast<Py_ssize_t>(i), item);  // steals item
        }
        return list;
    }
};

template <class A, class B>
struct ToPy<std::pair<A, B>> {
    static PyObject* convert(std::pair<A, B> v) {
        Ref a = Ref::steal(ToPy<A>::convert(std::move(v.first)));
        if (!a) return nullptr;
        Ref b = Ref::steal(ToPy<B>::convert(std::move(v.second)));
        if (!b) return nullptr;
        return PyTuple_Pack(2, a.get(), b.get());
    }
};

// Bytes handed to Python as `bytes`.
struct Bytes {
    std::string data;
};

template <>
struct ToPy<Bytes> {
    static PyObject* convert(const Bytes& v) {
        return PyBytes_FromStringAndSize(v.data.data(), static_cast<Py_ssize_t>(v.data.size()));
    }
};

// The result of an operation that may leave a Python exception set on its own, such as the one a
// signal handler raised (PyErr_CheckSignals): None, or that exception.
struct NoneOrRaised {
    bool raised = false;
};

template <>
struct ToPy<NoneOrRaised> {
    static PyObject* convert(NoneOrRaised v) {
        if (v.raised) return nullptr;
        Py_RETURN_NONE;
    }
};

// A result that already is a Python object (new reference).
template <>
struct ToPy<Ref> {
    static PyObject* convert(Ref v) { return v.release(); }
};

}  // namespace kx::py
