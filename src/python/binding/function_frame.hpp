// The call frame of module functions: bind, convert, call, convert the result. A function row
// registers itself where it is declared (KX_ROW, row_registry.hpp) in a block of the module's
// functions, which the module's initialiser adds where its users see it in __all__; in a block of
// a class's methods it is a static method of that class.
#pragma once

#include <array>
#include <tuple>
#include <type_traits>
#include <utility>

#include "python/binding/call_frame.hpp"
#include "python/binding/method_row.hpp"
#include "python/binding/row_registry.hpp"
#include "python/binding/stub_records.hpp"
#include "python/logging/python_bridge.hpp"

namespace kx::py {

namespace detail {

template <const auto& Row>
PyObject* call_function(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return guard_panics([&]() -> PyObject* {
        using RowT = std::remove_cvref_t<decltype(Row)>;
        using Args = typename RowT::Sig::type;
        const CallSignature signature{Row.name, nullptr, Row.params.names.data(), RowT::kCount,
                                      Row.params.required};
        PyObject* bound[RowT::kCount + 1];
        if (!bind_fastcall(signature, args, nargs, kwnames, bound)) return nullptr;
        Args converted{};
        if (!convert_all(signature, bound, converted)) return nullptr;
        using R = typename RowT::Sig::Return;
        log::CallRecords records;
        PyObject* result = nullptr;
        if constexpr (std::is_void_v<R>) {
            std::apply(RowT::kFn, std::move(converted));
            result = Py_NewRef(Py_None);
        } else {
            result = deliver_sync(std::apply(RowT::kFn, std::move(converted)));
        }
        return records.end_with(result);
    });
}

template <const auto& Row>
PyObject* call_function_noargs(PyObject* self, PyObject*) {
    return call_function<Row>(self, nullptr, 0, nullptr);
}

}  // namespace detail

namespace detail {

template <class RowT>
concept FunctionRowType = requires {
    RowT::kFn;
};

template <const auto& Row, CallableKind Kind>
CallableStub function_stub() {
    using RowT = std::remove_cvref_t<decltype(Row)>;
    return stub_record<Row, typename RowT::Sig::type,
                       typename OutcomeValue<typename RowT::Sig::Return>::type, Kind>();
}

}  // namespace detail

// A module function row, or a static method row in a block of a class's methods.
template <const auto& Row, RowSection Section>
requires detail::FunctionRowType<std::remove_cvref_t<decltype(Row)>>
bool declare_row(const void* unit) {
    constexpr bool kStatic = Section.block->kind == RowBlock::Kind::Methods;
    static RowEntry entry{Row.name,
                          Section,
                          &detail::table_entry < Row,
                          &detail::call_function<Row>,
                          &detail::call_function_noargs<Row>,
                          false,
                          kStatic ? METH_STATIC : 0 >,
                          &detail::function_stub < Row,
                          kStatic ? CallableKind::Static : CallableKind::Function > };
    entry.unit = unit;
    register_row(&entry);
    return true;
}

}  // namespace kx::py
