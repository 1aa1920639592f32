// The pieces every Python-callable of the kit is made of: conversion of the bound arguments by
// their native types (with the "argument '{}': {}" prefix on TypeErrors), the conversion of an
// outcome into the Python result, and C++ exceptions turned into the panic exception at the
// boundary. Method and function frames (method_frame.hpp, function_frame.hpp) put them together.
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

// Converts the bound arguments into `out`, each checked by its type's rule when it has one,
// stopping at the first failure.
template <class Tuple, std::size_t... I>
bool convert_bound(const CallSignature& params, PyObject** bound, Tuple& out,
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
            wrap_argument_error(params.names[i], params.wrapped_error_takes_inner_cause
                                                     ? WrappedCause::OriginalsCause
                                                     : WrappedCause::Original);
            return false;
        }
        if constexpr (RuledArg<T>) {
            if (Status kept = Arg<T>::rule(params.names[i], std::get<i>(out)); !kept.ok()) {
                raise(kept.error());
                return false;
            }
        }
        return true;
    };
    return (one(std::integral_constant<std::size_t, I>{}) && ...);
}

template <class Tuple>
bool convert_all(const CallSignature& params, PyObject** bound, Tuple& out) {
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

}  // namespace kx::py
