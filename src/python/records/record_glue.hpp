// The pieces every record class is made of: field getters and setters, the constructor, and
// methods and properties computed from the record. A record class is then a table of these
// (see the records/*.cpp files); each object holds its native record by value behind a borrow
// counter.
#pragma once

#include <array>
#include <string>
#include <tuple>
#include <type_traits>
#include <utility>

#include "python/binding/call_frame.hpp"
#include "python/binding/method_row.hpp"
#include "python/binding/native_object.hpp"
#include "python/binding/slot_stub.hpp"
#include "python/enum_class.hpp"

namespace kx::py::records {

template <auto Member>
struct MemberTraits;
template <class N, class F, F N::*Member>
struct MemberTraits<Member> {
    using Record = N;
    using Field = F;
};

// Getter of one field: a new Python object from the stored value on every read.
template <auto Member>
PyObject* field_getter(PyObject* self, void*) {
    using Traits = MemberTraits<Member>;
    static_cast<void>(GetterStub<&field_getter<Member>, typename Traits::Field>::registered);
    return guard_panics([&]() -> PyObject* {
        auto* obj = reinterpret_cast<Instance<typename Traits::Record>*>(self);
        SharedBorrow borrow(obj->borrow);
        if (!borrow) return nullptr;
        typename Traits::Field copy = obj->value.*Member;
        return ToPy<typename Traits::Field>::convert(std::move(copy));
    });
}

// Setter of one field: converts first, stores only a converted value; `closure` is the field's
// name for the argument error.
template <auto Member>
int field_setter(PyObject* self, PyObject* value, void* closure) {
    using Traits = MemberTraits<Member>;
    return panic_boundary(-1, [&] {
        if (!value) {
            PyErr_SetString(PyExc_AttributeError, "property has no deleter");
            return -1;
        }
        typename Traits::Field converted{};
        if (!Arg<typename Traits::Field>::convert(value, converted)) {
            wrap_argument_error(static_cast<const char*>(closure));
            return -1;
        }
        auto* obj = reinterpret_cast<Instance<typename Traits::Record>*>(self);
        ExclusiveBorrow borrow(obj->borrow);
        if (!borrow) return -1;
        obj->value.*Member = std::move(converted);
        return 0;
    });
}

template <auto Member>
constexpr PyGetSetDef read_only(const char* name, const char* doc) {
    return {name, &field_getter<Member>, nullptr, doc, nullptr};
}

template <auto Member>
constexpr PyGetSetDef read_write(const char* name, const char* doc) {
    return {name, &field_getter<Member>, &field_setter<Member>, doc, const_cast<char*>(name)};
}

// A value computed from the record under a shared borrow: `Fn(const N&)`.
template <class N, auto Fn>
PyObject* computed(PyObject* self) {
    return guard_panics([&]() -> PyObject* {
        auto* obj = reinterpret_cast<Instance<N>*>(self);
        SharedBorrow borrow(obj->borrow);
        if (!borrow) return nullptr;
        using R = std::remove_cvref_t<decltype(Fn(obj->value))>;
        return ToPy<R>::convert(Fn(obj->value));
    });
}

template <class N, auto Fn>
using ComputedValue = std::remove_cvref_t<decltype(Fn(std::declval<const N&>()))>;

template <class N, auto Fn>
PyObject* computed_method(PyObject* self, PyObject*) {
    static_cast<void>(NoArgsMethodStub<&computed_method<N, Fn>, ComputedValue<N, Fn>>::registered);
    return computed<N, Fn>(self);
}

template <class N, auto Fn>
PyObject* computed_getter(PyObject* self, void*) {
    static_cast<void>(GetterStub<&computed_getter<N, Fn>, ComputedValue<N, Fn>>::registered);
    return computed<N, Fn>(self);
}

// A method without arguments whose result is computed from the record.
template <class N, auto Fn>
constexpr PyMethodDef method_noargs(const char* name, const char* doc) {
    return {name, &computed_method<N, Fn>, METH_NOARGS, doc};
}

// The text form as the method `desc` and the property `description`.
template <class N, auto Text>
constexpr PyMethodDef desc_method() {
    return method_noargs<N, Text>("desc", "desc($self)\n--\n\n");
}
template <class N, auto Text>
constexpr PyGetSetDef description_property() {
    return {"description", &computed_getter<N, Text>, nullptr, nullptr, nullptr};
}

// The parameter description of the constructor `Make` of class `class_name`, its parameters
// named by `names`: the required ones are those whose type has no default.
template <auto Make, std::size_t N>
consteval CallSignature constructor_signature(const char* class_name,
                                              const char* const (&names)[N]) {
    using Args = typename FnTraits<decltype(Make)>::Args;
    static_assert(std::tuple_size_v<Args> == N, "the constructor names each of its parameters");
    std::size_t required = 0;
    [&]<std::size_t... I>(std::index_sequence<I...>) {
        ((required = kHasDefault<std::tuple_element_t<I, Args>> ? required : I + 1), ...);
    }
    (std::make_index_sequence<N>{});
    return {"__new__", class_name, names, N, required};
}

// The class doc: the text signature of the constructor that `Signature` describes, with the
// defaults of `Make`'s parameter types, then `Doc`, in which "{name}" stands for the default of
// that parameter. Made when the class is, kept for the process.
template <const CallSignature& Signature, auto Make, const char* const& Doc>
const char* doc_with_constructor() {
    using Args = typename FnTraits<decltype(Make)>::Args;
    static constexpr auto params = []<std::size_t... I>(std::index_sequence<I...>) consteval {
        const Param names[] = {Param(Signature.names[I])...};  // a constructor has parameters
        return make_param_list<Args>(names, Doc);
    }
    (std::make_index_sequence<std::tuple_size_v<Args>>{});
    const char* doc =
        doc_with_defaults(Doc, params.names.data(), params.stub_defaults.data(), Signature.count);
    return docstring_with_signature(Signature.class_name, Signature.names, params.defaults.data(),
                                    Signature.count, false, doc);
}

// Constructor: binds and converts the arguments in parameter order (the parameter types of
// `Make` name the conversions), then makes the object from `Make(args...)`.
template <class N, const CallSignature& Signature, auto Make>
PyObject* construct(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
    using Args = typename FnTraits<decltype(Make)>::Args;
    static_cast<void>(ConstructorStub<&construct<N, Signature, Make>, Signature, Args>::registered);
    return guard_panics([&]() -> PyObject* {
        PyObject* bound[std::tuple_size_v<Args> + 1];
        if (!bind_tuple(Signature, args, kwargs, bound)) return nullptr;
        Args converted{};
        if (!convert_all(Signature, bound, converted)) return nullptr;
        return new_instance<Instance<N>>(type, std::apply(Make, std::move(converted)));
    });
}

// The parts of a ClassSpec that every record class shares.
template <class N>
ClassSpec record_spec(const char* qualified_name, const char* doc) {
    ClassSpec cls;
    cls.qualified_name = qualified_name;
    cls.doc = doc;
    cls.basic_size = static_cast<int>(sizeof(Instance<N>));
    cls.slots.push_back({Py_tp_dealloc, reinterpret_cast<void*>(&dealloc_instance<Instance<N>>)});
    return cls;
}

// The record inside `obj` copied out under a shared borrow, for record arguments.
template <class N>
bool copy_record_argument(PyObject* obj, ClassCell& cell, N& out) {
    auto* found = downcast<Instance<N>>(obj, cell);
    if (!found) {
        if (!PyErr_Occurred()) raise_not_an_instance(obj, cell.name());
        return false;
    }
    SharedBorrow borrow(found->borrow);
    if (!borrow) return false;
    out = found->value;
    return true;
}

}  // namespace kx::py::records
