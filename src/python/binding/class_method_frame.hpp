// Synchronous methods of the kit's other native classes (buffers, the data collector, ...), one
// row each, on the same binding, conversion and signature rules as the DeviceContext rows:
//
//   std::size_t buffer_len(const MotorBuffer&);
//   constexpr auto kLen = class_method<&buffer_len>("len", "Number of records.");
//   register_class_methods<motor_buffer_cell, kLen, ...>("Tavi3MotorStatusBuffer", "src/...");
//
// The operation takes the object's native value first: `const T&` borrows it shared for the
// call, `T&` exclusively (a call while another holds it raises "Already borrowed" or "Already
// mutably borrowed"). The call runs on the calling thread with the interpreter lock held.
#pragma once

#include <tuple>
#include <type_traits>
#include <utility>

#include "python/binding/call_frame.hpp"
#include "python/binding/class_cell.hpp"
#include "python/binding/method_row.hpp"
#include "python/binding/native_object.hpp"
#include "python/binding/stub_records.hpp"

namespace kx::py {

template <class Op>
struct ClassOpSig;
template <class R, class Self, class... A>
struct ClassOpSig<R (*)(Self, A...)> {
    using Return = R;
    using Value = std::remove_cvref_t<Self>;
    static constexpr bool kExclusive = !std::is_const_v<std::remove_reference_t<Self>>;
    using Params = std::tuple<std::remove_cvref_t<A>...>;
    static_assert(std::is_reference_v<Self>,
                  "a class method takes the object's value by reference");
};

template <auto Op, std::size_t N>
struct ClassMethodRow {
    using Sig = ClassOpSig<decltype(Op)>;
    static constexpr auto kOp = Op;
    static constexpr std::size_t kCount = N;
    const char* name;
    ParamList<N> params;
    const char* doc;
};

template <auto Op, std::size_t N>
consteval ClassMethodRow<Op, N> class_method(const char* name, const Param (&params)[N],
                                             const char* doc) {
    return {name, make_param_list<typename ClassOpSig<decltype(Op)>::Params>(params), doc};
}

template <auto Op>
consteval ClassMethodRow<Op, 0> class_method(const char* name, const char* doc) {
    static_assert(std::tuple_size_v<typename ClassOpSig<decltype(Op)>::Params> == 0,
                  "the row names as many parameters as its operation takes");
    return {name, ParamList<0>{}, doc};
}

namespace detail {

template <ClassCell& (*Cell)(), const auto& Row>
PyObject* call_class_method(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                            PyObject* kwnames) {
    return guard_panics([&]() -> PyObject* {
        using RowT = std::remove_cvref_t<decltype(Row)>;
        using Sig = typename RowT::Sig;
        using Layout = Instance<typename Sig::Value>;
        ClassCell& cell = Cell();
        const CallSignature signature{Row.name, cell.name(), Row.params.names.data(), RowT::kCount,
                                      Row.params.required};
        PyObject* bound[RowT::kCount + 1];
        if (!bind_fastcall(signature, args, nargs, kwnames, bound)) return nullptr;
        Layout* obj = downcast<Layout>(self, cell);
        if (!obj) {
            if (!PyErr_Occurred()) raise_not_an_instance(self, cell.name());
            return nullptr;
        }
        typename Sig::Params converted{};
        if (!convert_all(signature, bound, converted)) return nullptr;
        auto run = [&] {
            return std::apply([&](auto&... a) { return deliver_sync(RowT::kOp(obj->value, a...)); },
                              converted);
        };
        if constexpr (Sig::kExclusive) {
            ExclusiveBorrow borrow(obj->borrow);
            if (!borrow) return nullptr;
            return run();
        } else {
            SharedBorrow borrow(obj->borrow);
            if (!borrow) return nullptr;
            return run();
        }
    });
}

template <ClassCell& (*Cell)(), const auto& Row>
PyObject* call_class_method_noargs(PyObject* self, PyObject*) {
    return call_class_method<Cell, Row>(self, nullptr, 0, nullptr);
}

}  // namespace detail

// Adds the rows, in order, to the method table of the class in `Cell()`, and their stub block.
template <ClassCell& (*Cell)(), const auto&... Rows>
bool register_class_methods(const char* class_name, const char* source) {
    static PyMethodDef methods[] = {
        detail::table_entry<Rows, &detail::call_class_method<Cell, Rows>,
                            &detail::call_class_method_noargs<Cell, Rows>>(true)...,
        {nullptr, nullptr, 0, nullptr}};
    static CallableStub stubs[] = {detail::stub_record<
        Rows, typename std::remove_cvref_t<decltype(Rows)>::Sig::Params,
        typename OutcomeValue<typename std::remove_cvref_t<decltype(Rows)>::Sig::Return>::type>(
        CallableKind::Instance)...};
    static MethodBlock block{methods, nullptr, nullptr, nullptr};
    static StubBlock stub_block{class_name, source, stubs, sizeof...(Rows)};
    Cell().register_block(&block);
    register_stub_block(&stub_block);
    return true;
}

}  // namespace kx::py
