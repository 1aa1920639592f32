// The 28 enumeration classes: one generic implementation, instantiated per native enum and
// driven by its table (name, members, fallback, width, constructor or not).
//
// Members of the 27 constructible classes are immutable values without a borrow counter;
// LogLevel members carry one and are read under a shared borrow.
#include <fmt/format.h>

#include <cstdint>
#include <string>
#include <type_traits>

#include "proto/zelko/member_cell.hpp"
#include "python/binding/call_frame.hpp"
#include "python/binding/class_cell.hpp"
#include "python/binding/errors.hpp"
#include "python/binding/native_object.hpp"
#include "python/enum_class.hpp"

namespace kx::py {

namespace {

using proto::EnumDef;
using proto::MemberCell;

template <class E>
constexpr bool kHasBorrow = std::is_same_v<E, log::LogLevel>;

template <class E>
using LayoutOf = std::conditional_t<kHasBorrow<E>, Instance<E>, FrozenInstance<E>>;

template <class E>
const EnumDef& def_of() {
    return proto::enum_def<E>();
}

const char* leak_string(std::string text) {
    return (new std::string(std::move(text)))->c_str();  // lives for the process
}

template <class E>
ClassSpec make_spec();

// Class and member cells of one enumeration, made on first use and never released.
template <class E>
struct EnumCells {
    static ClassCell& type_cell() {
        static ClassCell* cell = new ClassCell(def_of<E>().name, &make_spec<E>);
        return *cell;
    }
    static MemberCell& member_cell(std::size_t index) {
        static MemberCell* cells = new MemberCell[def_of<E>().members.size()];
        return cells[index];
    }
};

// The interpreter lock as MemberCell::get_or_make sees it.
class GilLock {
public:
    void release() { state_ = PyEval_SaveThread(); }
    void acquire() { PyEval_RestoreThread(state_); }

private:
    PyThreadState* state_ = nullptr;
};

// The value of an object already known to be of E's class.
template <class E>
std::optional<E> read_value(PyObject* obj) {
    auto* instance = reinterpret_cast<LayoutOf<E>*>(obj);
    if constexpr (kHasBorrow<E>) {
        SharedBorrow borrow(instance->borrow);
        if (!borrow) return std::nullopt;
        return instance->value;
    } else {
        return instance->value;
    }
}

// The receiver of a slot. Python dispatches only instances of the class here; LogLevel still
// goes through its type check and borrow.
template <class E>
std::optional<E> self_value(PyObject* self) {
    if constexpr (kHasBorrow<E>) {
        return enum_downcast<E>(self);
    } else {
        return read_value<E>(self);
    }
}

template <class E>
PyObject* slot_repr(PyObject* self) {
    return guard_panics([&]() -> PyObject* {
        const std::optional<E> value = self_value<E>(self);
        if (!value) return nullptr;
        const char* name = proto::member_name(def_of<E>(), proto::enum_value(*value));
        if (!name) {
            return raise_panic(fmt::format("{} object holds no member's value ({})",
                                           def_of<E>().name, proto::enum_value(*value)));
        }
        return PyUnicode_FromFormat("%s.%s", def_of<E>().name, name);
    });
}

template <class E>
PyObject* slot_int(PyObject* self) {
    return guard_panics([&]() -> PyObject* {
        const std::optional<E> value = self_value<E>(self);
        if (!value) return nullptr;
        return PyLong_FromLong(proto::enum_value(*value));
    });
}

template <class E>
PyObject* get_int_value(PyObject* self, void*) {
    return slot_int<E>(self);
}

// == and != against a member of the same class or an integer within the class's width;
// NotImplemented for everything else. Never truncates, never raises for the other operand.
template <class E>
PyObject* slot_richcompare(PyObject* self, PyObject* other, int op) {
    return guard_panics([&]() -> PyObject* {
        if (op != Py_EQ && op != Py_NE) Py_RETURN_NOTIMPLEMENTED;
        const std::optional<E> mine = self_value<E>(self);
        if (!mine) return nullptr;
        std::int64_t theirs = 0;
        PyTypeObject* type = EnumCells<E>::type_cell().get_or_panic();
        if (!type) return nullptr;
        if (PyObject_TypeCheck(other, type)) {
            const std::optional<E> value = read_value<E>(other);
            if (!value) return nullptr;
            theirs = proto::enum_value(*value);
        } else {
            Ref index = Ref::steal(PyNumber_Index(other));
            if (!index) {
                PyErr_Clear();
                Py_RETURN_NOTIMPLEMENTED;
            }
            int overflow = 0;
            theirs = PyLong_AsLongLongAndOverflow(index.get(), &overflow);
            if (overflow != 0 || (theirs == -1 && PyErr_Occurred())) {
                PyErr_Clear();
                Py_RETURN_NOTIMPLEMENTED;
            }
            if (!proto::fits_width(def_of<E>(), theirs)) Py_RETURN_NOTIMPLEMENTED;
        }
        const bool equal = theirs == proto::enum_value(*mine);
        return PyBool_FromLong((op == Py_EQ) == equal ? 1 : 0);
    });
}

template <class E>
Py_hash_t slot_hash(PyObject* self) {
    const std::optional<E> value = read_value<E>(self);
    if (!value) return -1;
    return static_cast<Py_hash_t>(proto::member_hash(def_of<E>(), proto::enum_value(*value)));
}

// C(value): the low 8 (16) bits of the value's index, the fallback member when no member has
// them; always a new object.
template <class E>
PyObject* slot_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
    return guard_panics([&]() -> PyObject* {
        static constexpr const char* kNames[] = {"value"};
        const CallSignature params{"__new__", def_of<E>().name, kNames, 1, 1};
        PyObject* bound[1] = {nullptr};
        if (!bind_tuple(params, args, kwargs, bound)) return nullptr;
        std::int64_t raw = 0;
        if (!convert_i64(bound[0], raw)) {
            wrap_argument_error("value");  // OverflowError stays as the interpreter raised it
            return nullptr;
        }
        const E value = static_cast<E>(proto::construct_value(def_of<E>(), raw));
        return new_instance<LayoutOf<E>>(type, value);
    });
}

// Class attribute `index` (in declaration order): the member's shared object.
template <class E>
PyObject* member_attribute(unsigned long index) {
    return enum_member_object<E>(static_cast<E>(def_of<E>().members[index].value));
}

template <class Fn>
void* as_slot(Fn fn) {
    return reinterpret_cast<void*>(fn);
}

template <class E>
ClassSpec make_spec() {
    const EnumDef& def = def_of<E>();
    ClassSpec cls{};
    cls.qualified_name = leak_string(fmt::format("builtins.{}", def.name));
    cls.basic_size = static_cast<int>(sizeof(LayoutOf<E>));
    cls.constructible = def.constructible;
    cls.slots = {
        {Py_tp_dealloc, as_slot(&dealloc_instance<LayoutOf<E>>)},
        {Py_tp_repr, as_slot(&slot_repr<E>)},
        {Py_nb_int, as_slot(&slot_int<E>)},
        {Py_tp_richcompare, as_slot(&slot_richcompare<E>)},
    };
    if (def.constructible) {
        // The signature line alone: Python shows `(value)` and an empty description.
        cls.doc = leak_string(fmt::format("{}(value)\n--\n\n", def.name));
        cls.slots.push_back({Py_tp_hash, as_slot(&slot_hash<E>)});
        cls.slots.push_back({Py_tp_new, as_slot(&slot_new<E>)});
        cls.getsets.push_back(
            {"int_value", &get_int_value<E>, nullptr, def.int_docs.int_value, nullptr});
    } else {
        cls.slots.push_back({Py_tp_hash, as_slot(&PyObject_HashNotImplemented)});
    }
    for (std::size_t i = 0; i < def.members.size(); ++i) {
        cls.attributes.push_back({def.members[i].name, &member_attribute<E>, i});
    }
    return cls;
}

}  // namespace

template <class E>
PyTypeObject* enum_type_object() {
    return EnumCells<E>::type_cell().get();
}

template <class E>
std::optional<E> enum_downcast(PyObject* obj) {
    auto* instance = downcast<LayoutOf<E>>(obj, EnumCells<E>::type_cell());
    if (!instance) {
        if (!PyErr_Occurred()) raise_not_an_instance(obj, def_of<E>().name);
        return std::nullopt;
    }
    return read_value<E>(obj);
}

template <class E>
PyObject* enum_member_object(E value) {
    const EnumDef& def = def_of<E>();
    const auto index = proto::member_index(def, proto::enum_value(value));
    if (!index) {
        return raise_panic(
            fmt::format("{} has no member with value {}", def.name, proto::enum_value(value)));
    }
    MemberCell& cell = EnumCells<E>::member_cell(*index);
    if (void* made = cell.get()) {
        Py_INCREF(static_cast<PyObject*>(made));
        return static_cast<PyObject*>(made);
    }
    // The class first: making it fills every member cell through its class attributes, and a
    // request from the thread that is filling them gets the bare class instead of waiting.
    if (!EnumCells<E>::type_cell().get_or_panic()) return nullptr;
    GilLock gil;
    void* made = cell.get_or_make(gil, [&]() -> void* {
        PyTypeObject* type = EnumCells<E>::type_cell().get_or_panic();
        if (!type) return nullptr;
        return new_instance<LayoutOf<E>>(type, value);  // the cell keeps this reference
    });
    if (!made) {
        if (!PyErr_Occurred()) {
            raise_panic(fmt::format("re-entrant initialisation of `{}.{}`", def.name,
                                    def.members[*index].name));
        }
        return nullptr;
    }
    Py_INCREF(static_cast<PyObject*>(made));
    return static_cast<PyObject*>(made);
}

#define KX_DEFINE_ENUM_CLASS(Type, snake, Def)                   \
    template PyTypeObject* enum_type_object<Type>();             \
    template PyObject* enum_member_object<Type>(Type);           \
    template std::optional<Type> enum_downcast<Type>(PyObject*); \
    PyTypeObject* snake##_type_object() {                        \
        return enum_type_object<Type>();                         \
    }                                                            \
    PyObject* snake##_member_object(Type value) {                \
        return enum_member_object<Type>(value);                  \
    }                                                            \
    std::optional<Type> downcast_##snake(PyObject* obj) {        \
        return enum_downcast<Type>(obj);                         \
    }
KX_FOR_EACH_ENUM(KX_DEFINE_ENUM_CLASS)
#undef KX_DEFINE_ENUM_CLASS

}  // namespace kx::py
