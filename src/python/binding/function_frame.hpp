// The call frame of module functions: bind, convert, call, convert the result. Each source file
// registers its rows with `register_module_functions<kRowA, kRowB, ...>(source)`; the module's
// initialiser then adds them by name in the order its users see in __all__.
#pragma once

#include <array>
#include <tuple>
#include <type_traits>
#include <utility>

#include "python/binding/call_frame.hpp"
#include "python/binding/method_row.hpp"
#include "python/binding/stub_records.hpp"

namespace kx::py {

struct FunctionBlock {
    PyMethodDef* functions;  // terminated by a zeroed entry
    FunctionBlock* next = nullptr;
};

void register_function_block(FunctionBlock* block);
// The registered function of that name, or null.
PyMethodDef* find_module_function(const char* name);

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
        if constexpr (std::is_void_v<typename RowT::Sig::Return>) {
            std::apply(RowT::kFn, std::move(converted));
            Py_RETURN_NONE;
        } else {
            return deliver_sync(std::apply(RowT::kFn, std::move(converted)));
        }
    });
}

template <const auto& Row>
PyObject* call_function_noargs(PyObject* self, PyObject*) {
    return call_function<Row>(self, nullptr, 0, nullptr);
}

}  // namespace detail

template <const auto&... Rows>
bool register_module_functions(const char* source) {
    static PyMethodDef functions[] = {
        detail::table_entry<Rows, &detail::call_function<Rows>,
                            &detail::call_function_noargs<Rows>>(false)...,
        {nullptr, nullptr, 0, nullptr}};
    static CallableStub stubs[] = {detail::stub_record<
        Rows, typename std::remove_cvref_t<decltype(Rows)>::Sig::type,
        typename OutcomeValue<typename std::remove_cvref_t<decltype(Rows)>::Sig::Return>::type>(
        CallableKind::Function)...};
    static FunctionBlock block{functions};
    static StubBlock stub_block{nullptr, source, stubs, sizeof...(Rows)};
    register_function_block(&block);
    register_stub_block(&stub_block);
    return true;
}

}  // namespace kx::py
