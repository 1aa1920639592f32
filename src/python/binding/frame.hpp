// The call frame every Python-callable function of the kit goes through: binding of the
// arguments to the declared parameters, conversion by declared native type (with the
// "argument '{}': {}" prefix on TypeErrors), the native operation, result conversion, and
// C++ exceptions turned into the panic exception at the boundary.
#pragma once

#include <cxxabi.h>

#include <exception>
#include <tuple>
#include <type_traits>
#include <utility>

#include "python/binding/args.hpp"
#include "python/binding/errors.hpp"
#include "utils/result.hpp"

namespace kx::py {

template <class F>
struct FnTraits;
template <class R, class... A>
struct FnTraits<R (*)(A...)> {
    using Ret = R;
    using Args = std::tuple<std::remove_cvref_t<A>...>;
};

template <class T>
struct ResultValue {
    using type = T;
};
template <class T>
struct ResultValue<Result<T>> {
    using type = T;
};

// Runs `body` (returning a new reference or null) and converts escaping C++ exceptions.
template <class Body>
PyObject* guard_panics(Body&& body) noexcept(false) {
    try {
        return body();
    } catch (abi::__forced_unwind&) {
        throw;
    } catch (const std::exception& e) {
        return raise_panic(e.what());
    } catch (...) {
        return raise_panic("unknown C++ exception");
    }
}

// Converts the bound arguments into `out`, stopping at the first failure.
template <class Tuple, std::size_t... I>
bool convert_bound(const ParamSpec& params, PyObject** bound, Tuple& out,
                   std::index_sequence<I...>) {
    [[maybe_unused]] auto one = [&](auto index) {
        constexpr std::size_t i = decltype(index)::value;
        using T = std::tuple_element_t<i, Tuple>;
        if (!bound[i]) {
            if constexpr (kHasDefault<T>) return true;
            PyErr_SetString(PyExc_SystemError, "required parameter left unbound");
            return false;
        }
        if (!Arg<T>::convert(bound[i], std::get<i>(out))) {
            wrap_argument_error(params.names[i]);
            return false;
        }
        return true;
    };
    return (one(std::integral_constant<std::size_t, I>{}) && ...);
}

template <class Tuple>
bool convert_all(const ParamSpec& params, PyObject** bound, Tuple& out) {
    return convert_bound(params, bound, out, std::make_index_sequence<std::tuple_size_v<Tuple>>{});
}

// Converts an operation's outcome into the Python return value (None for nothing).
template <class R>
PyObject* deliver_sync(R&& outcome) {
    using T = std::remove_cvref_t<R>;
    if constexpr (std::is_same_v<T, Status>) {
        if (!outcome.ok()) return raise(outcome.error());
        Py_RETURN_NONE;
    } else if constexpr (!std::is_same_v<typename ResultValue<T>::type, T>) {
        if (!outcome.ok()) return raise(outcome.error());
        return ToPy<typename ResultValue<T>::type>::convert(std::move(outcome).value());
    } else {
        return ToPy<T>::convert(std::forward<R>(outcome));
    }
}

// Module function taking parameters: `Fn` is a plain function whose parameter types name the
// conversions; `Spec` names the parameters.
template <const ParamSpec& Spec, auto Fn>
PyObject* function_fastcall(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return guard_panics([&]() -> PyObject* {
        using Traits = FnTraits<decltype(Fn)>;
        using Args = typename Traits::Args;
        PyObject* bound[std::tuple_size_v<Args> + 1];
        if (!bind_fastcall(Spec, args, nargs, kwnames, bound)) return nullptr;
        Args converted{};
        if (!convert_all(Spec, bound, converted)) return nullptr;
        if constexpr (std::is_void_v<typename Traits::Ret>) {
            std::apply(Fn, std::move(converted));
            Py_RETURN_NONE;
        } else {
            return deliver_sync(std::apply(Fn, std::move(converted)));
        }
    });
}

// Module function without parameters.
template <auto Fn>
PyObject* function_noargs(PyObject*, PyObject*) {
    return guard_panics([&]() -> PyObject* {
        if constexpr (std::is_void_v<decltype(Fn())>) {
            Fn();
            Py_RETURN_NONE;
        } else {
            return deliver_sync(Fn());
        }
    });
}

// A PyMethodDef for a module function with parameters.
template <const ParamSpec& Spec, auto Fn>
constexpr PyMethodDef function_def(const char* doc) {
    return {
        Spec.function,
        reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&function_fastcall<Spec, Fn>)),
        METH_FASTCALL | METH_KEYWORDS, doc};
}

template <auto Fn>
constexpr PyMethodDef function_def_noargs(const char* name, const char* doc) {
    return {name, &function_noargs<Fn>, METH_NOARGS, doc};
}

}  // namespace kx::py
