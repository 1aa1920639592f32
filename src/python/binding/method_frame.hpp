// The declarative frame of DeviceContext methods. A method is one row:
//
//   constexpr const char* kParams[] = {"slave_id", "hw_type"};
//   constexpr ParamSpec kSpec{"set_hardware_type", "DeviceContext", kParams, 2, 2};
//   PyMethodDef row = device_method<kSpec, &set_hardware_type_op>(doc);
//
// where the native operation's parameters after the first two name the argument conversions:
//
//   Status set_hardware_type_op(zelko::DeviceState&, const rt::StopToken&, uint8_t, HwType);
//
// The frame binds and converts the arguments on the calling thread (errors raise before any
// awaitable exists), keeps its own reference to the native context, and returns an awaitable
// whose body takes the context's lock (by the row's lock policy), runs the operation and
// converts its result at delivery.
#pragma once

#include <chrono>
#include <memory>
#include <tuple>
#include <type_traits>
#include <utility>

#include "python/binding/awaitable.hpp"
#include "python/binding/frame.hpp"
#include "python/device_handle.hpp"
#include "utils/runtime/runtimes.hpp"

namespace kx::py {

// Lock policies of a row.
struct LockUnbounded {};  // wait for the context's lock without limit (stop points apply)
struct LockNone {};       // the operation gets the shared context and locks it itself

// An operation takes the device state (or, without lock, the shared context) first and the
// stop token either second or last; the parameters in between are the Python arguments. Both
// orders are accepted so that the kit's operations can stand in a row as they are.
template <std::size_t Offset, class Tuple, std::size_t... I>
auto tuple_slice(std::index_sequence<I...>)
    -> std::tuple<std::tuple_element_t<Offset + I, Tuple>...>;

template <class Op>
struct OpTraits;
template <class R, class First, class... A>
struct OpTraits<R (*)(First, A...)> {
    static_assert(sizeof...(A) > 0, "an operation takes a stop token");
    using Ret = typename ResultValue<R>::type;  // void for Status
    using Params = std::tuple<A...>;
    static constexpr bool kTokenFirst =
        std::is_same_v<std::tuple_element_t<0, Params>, const rt::StopToken&>;
    static_assert(
        kTokenFirst ||
            std::is_same_v<std::tuple_element_t<sizeof...(A) - 1, Params>, const rt::StopToken&>,
        "the stop token comes second or last");
    using Args = decltype(tuple_slice < kTokenFirst ? 1 : 0,
                          std::tuple < std::remove_cvref_t<A>... >>
                              (std::make_index_sequence<sizeof...(A) - 1>{}));
};

// Calls `Op` with the target (state or context), the token and the converted arguments in the
// operation's own order.
template <auto Op, class Target, class Args>
auto call_op(Target& target, const rt::StopToken& token, Args& args) {
    return std::apply(
        [&](auto&... a) {
            if constexpr (OpTraits<decltype(Op)>::kTokenFirst) {
                return Op(target, token, a...);
            } else {
                return Op(target, a..., token);
            }
        },
        args);
}

template <class Policy, auto Op, class Args>
auto run_locked(const std::shared_ptr<zelko::DeviceContext>& context, const rt::StopToken& token,
                Args& args) {
    using R = typename FnTraits<decltype(Op)>::Ret;
    if constexpr (std::is_same_v<Policy, LockNone>) {
        return call_op<Op>(context, token, args);
    } else {
        auto guard = context->lock(token);
        if (!guard.ok()) return R(std::move(guard).error());
        return call_op<Op>(**guard, token, args);
    }
}

template <const ParamSpec& Spec, auto Op, class Policy = LockUnbounded>
PyObject* device_method_fastcall(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                                 PyObject* kwnames) {
    return guard_panics([&]() -> PyObject* {
        using Traits = OpTraits<decltype(Op)>;
        using Args = typename Traits::Args;
        DeviceObject* obj = downcast_device_context(self);
        if (!obj) return nullptr;
        std::shared_ptr<zelko::DeviceContext> context;
        {
            SharedBorrow borrow(obj->borrow);
            if (!borrow) return nullptr;
            context = obj->value.context;
        }
        PyObject* bound[std::tuple_size_v<Args> + 1];
        if (!bind_fastcall(Spec, args, nargs, kwnames, bound)) return nullptr;
        Args converted{};
        if (!convert_all(Spec, bound, converted)) return nullptr;
        return awaitable<typename Traits::Ret>(
            [context = std::move(context),
             converted = std::move(converted)](const rt::StopToken& token) mutable {
                return run_locked<Policy, Op>(context, token, converted);
            });
    });
}

template <const ParamSpec& Spec, auto Op, class Policy = LockUnbounded>
constexpr PyMethodDef device_method(const char* doc) {
    return {Spec.function,
            reinterpret_cast<PyCFunction>(
                reinterpret_cast<void (*)()>(&device_method_fastcall<Spec, Op, Policy>)),
            METH_FASTCALL | METH_KEYWORDS, doc};
}

// A method without parameters (text signature "name($self)").
template <auto Op, class Policy = LockUnbounded>
PyObject* device_method_noargs(PyObject* self, PyObject*) {
    static constexpr const char* kNoNames[] = {nullptr};
    static constexpr ParamSpec kNoParams{"", "DeviceContext", kNoNames, 0, 0};
    return device_method_fastcall<kNoParams, Op, Policy>(self, nullptr, 0, nullptr);
}

template <auto Op, class Policy = LockUnbounded>
constexpr PyMethodDef device_method_noargs_def(const char* name, const char* doc) {
    return {name, &device_method_noargs<Op, Policy>, METH_NOARGS, doc};
}

}  // namespace kx::py
