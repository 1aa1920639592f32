// The kit's enumeration classes in Python, one generic implementation driven by the tables of
// proto/zelko/enum_def.hpp.
//
// For every enumeration (see KX_FOR_EACH_ENUM) there are
//   PyTypeObject* <snake>_type_object();            the class object (borrowed), made on first use
//   PyObject* <snake>_member_object(Type value);     new reference to the member's shared object
//   std::optional<Type> downcast_<snake>(PyObject*); the value of a member of the class, or
//                                                    nullopt with TypeError "'{}' object is not an
//                                                    instance of '{}'" set
// and Arg<Type> / ToPy<Type>, so that a function declared with a native enumeration parameter or
// result converts through the class: include this header wherever such a function is bound.
#pragma once

#include <optional>

#include "proto/zelko/enum_traits.hpp"
#include "python/binding/args.hpp"
#include "python/binding/py.hpp"

namespace kx::py {

// Generic forms of the per-class functions; instantiated for the 28 enumerations only.
template <class E>
PyTypeObject* enum_type_object();
template <class E>
PyObject* enum_member_object(E value);
template <class E>
std::optional<E> enum_downcast(PyObject* obj);

#define KX_DECLARE_ENUM_CLASS(Type, snake, Def)  \
    PyTypeObject* snake##_type_object();         \
    PyObject* snake##_member_object(Type value); \
    std::optional<Type> downcast_##snake(PyObject* obj);
KX_FOR_EACH_ENUM(KX_DECLARE_ENUM_CLASS)
#undef KX_DECLARE_ENUM_CLASS

// An enumeration parameter accepts only a member of its class (an int included is refused).
template <class E>
struct Arg<E, std::enable_if_t<proto::kIsKitEnum<E>>> {
    static bool convert(PyObject* obj, E& out) {
        std::optional<E> value = enum_downcast<E>(obj);
        if (!value) return false;
        out = *value;
        return true;
    }
};

// An enumeration result is the member's shared object.
template <class E>
struct ToPy<E, std::enable_if_t<proto::kIsKitEnum<E>>> {
    static PyObject* convert(E value) { return enum_member_object<E>(value); }
};

}  // namespace kx::py
