// Synchronous methods of the kit's other native classes (buffers, the data collector, ...), one
// row each, on the same binding, conversion and signature rules as the DeviceContext rows:
//
//   std::size_t buffer_len(const MotorBuffer&);
//   KX_ROW(kLen, kMotorBufferBlock, class_method<&buffer_len>("len", "Number of records."));
//
// The row's block names the class (RowBlock::owner).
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
#include "python/binding/row_registry.hpp"
#include "python/binding/stub_records.hpp"
#include "python/logging/python_bridge.hpp"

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
    return {name, make_param_list<typename ClassOpSig<decltype(Op)>::Params>(params, doc), doc};
}

template <auto Op>
consteval ClassMethodRow<Op, 0> class_method(const char* name, const char* doc) {
    static_assert(std::tuple_size_v<typename ClassOpSig<decltype(Op)>::Params> == 0,
                  "the row names as many parameters as its operation takes");
    return {name, no_params(doc), doc};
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
        log::CallRecords records;
        auto run = [&] {
            return std::apply([&](auto&... a) { return deliver_sync(RowT::kOp(obj->value, a...)); },
                              converted);
        };
        PyObject* result = [&]() -> PyObject* {
            if constexpr (Sig::kExclusive) {
                ExclusiveBorrow borrow(obj->borrow);
                if (!borrow) return nullptr;
                return run();
            } else {
                SharedBorrow borrow(obj->borrow);
                if (!borrow) return nullptr;
                return run();
            }
        }();
        // The records of the call's work reach their handlers before it returns, once the object
        // is no longer borrowed.
        return records.end_with(result);
    });
}

template <ClassCell& (*Cell)(), const auto& Row>
PyObject* call_class_method_noargs(PyObject* self, PyObject*) {
    return call_class_method<Cell, Row>(self, nullptr, 0, nullptr);
}

}  // namespace detail

namespace detail {

template <class RowT>
concept ClassMethodRowType = requires {
    typename RowT::Sig::Value;
};

template <const auto& Row>
CallableStub class_method_stub() {
    using RowT = std::remove_cvref_t<decltype(Row)>;
    return stub_record<Row, typename RowT::Sig::Params,
                       typename OutcomeValue<typename RowT::Sig::Return>::type,
                       CallableKind::Instance>();
}

}  // namespace detail

// A method row of the class that the block of `Section` names.
template <const auto& Row, RowSection Section>
requires detail::ClassMethodRowType<std::remove_cvref_t<decltype(Row)>>
bool declare_row(const void* unit) {
    constexpr auto cell = Section.block->owner;
    static RowEntry entry{Row.name, Section,
                          &detail::table_entry<Row, &detail::call_class_method<cell, Row>,
                                               &detail::call_class_method_noargs<cell, Row>, true>,
                          &detail::class_method_stub<Row>};
    entry.unit = unit;
    register_row(&entry);
    return true;
}

}  // namespace kx::py
