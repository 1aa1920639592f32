// The walk of the module's type-stub records, for the stub generator (scripts/generate_stub.py).
// It is built only into the generator's own copy of the module, never into main_mod: the module
// carries its records but does not read them.
//
// `kx_describe_stub_records(classes)` takes a sequence of the module's class objects and returns
// a JSON text with every record rendered:
//   "blocks":  the blocks of declared rows (methods of a class, module functions), each class's
//              blocks in the stub's order, each block's rows in its order;
//   "enums":   every enumeration with its members, in declaration order;
//   "classes": per given class, its properties, table methods and constructor, each with the
//              stub node of its function when the shared pieces made one.
#include <cxxabi.h>

#include <string>
#include <vector>

#include "proto/zelko/enum_def.hpp"
#include "python/binding/errors.hpp"
#include "python/binding/py.hpp"
#include "python/binding/row_registry.hpp"
#include "python/binding/slot_stub.hpp"
#include "python/binding/stub_records.hpp"

namespace kx::py {

namespace {

class JsonText {
public:
    JsonText& raw(const char* text) {
        out_ += text;
        return *this;
    }
    JsonText& str(const char* text) {
        out_ += '"';
        for (const char* p = text ? text : ""; *p; ++p) {
            const auto c = static_cast<unsigned char>(*p);
            if (c == '"' || c == '\\') {
                out_ += '\\';
                out_ += static_cast<char>(c);
            } else if (c < 0x20) {
                static constexpr char kHex[] = "0123456789abcdef";
                out_ += "\\u00";
                out_ += kHex[c >> 4];
                out_ += kHex[c & 0xF];
            } else {
                out_ += static_cast<char>(c);  // UTF-8 passes as it is
            }
        }
        out_ += '"';
        return *this;
    }
    JsonText& str(const std::string& text) { return str(text.c_str()); }
    JsonText& key(const char* name) {
        str(name);
        out_ += ':';
        return *this;
    }
    JsonText& boolean(bool value) { return raw(value ? "true" : "false"); }
    const std::string& text() const { return out_; }

private:
    std::string out_;
};

void write_callable(JsonText& json, const CallableStub& callable) {
    static constexpr const char* kKinds[] = {"instance", "static", "constructor", "function"};
    json.raw("{").key("name").str(callable.name);
    json.raw(",").key("kind").str(kKinds[static_cast<int>(callable.kind)]);
    json.raw(",").key("doc").str(callable.doc);
    json.raw(",").key("returns");
    if (callable.return_type) {
        json.str(callable.return_type());
    } else {
        json.raw("null");
    }
    json.raw(",").key("params").raw("[");
    for (std::size_t i = 0; i < callable.param_count; ++i) {
        const ParamStub& p = callable.params[i];
        if (i) json.raw(",");
        json.raw("{").key("name").str(p.name).raw(",").key("type").str(p.type());
        json.raw(",").key("default");
        if (p.default_text) {
            json.str(p.default_text());
        } else {
            json.raw("null");
        }
        json.raw("}");
    }
    json.raw("]}");
}

// False with the error raised when the declarations break a rule of the registry.
bool write_blocks(JsonText& json) {
    auto classes = blocks_for_stub();
    if (!classes) {
        raise(classes.error());
        return false;
    }
    json.key("blocks").raw("[");
    bool first = true;
    for (const NamedBlocks& named : *classes) {
        for (const RowBlock* block : named.blocks) {
            auto rows = block_rows(*block);
            if (!rows) {
                raise(rows.error());
                return false;
            }
            if (!first) json.raw(",");
            first = false;
            json.raw("{").key("class");
            if (named.class_name) {
                json.str(named.class_name);
            } else {
                json.raw("null");
            }
            json.raw(",").key("source").str(block->label).raw(",").key("callables").raw("[");
            for (std::size_t i = 0; i < rows->size(); ++i) {
                if (i) json.raw(",");
                write_callable(json, (*rows)[i]->stub());
            }
            json.raw("]}");
        }
    }
    json.raw("]");
    return true;
}

void write_enums(JsonText& json) {
    json.key("enums").raw("[");
    bool first = true;
    for (const proto::EnumDef* def : proto::all_enum_defs()) {
        if (!first) json.raw(",");
        first = false;
        json.raw("{").key("name").str(def->name);
        json.raw(",").key("constructible").boolean(def->constructible);
        json.raw(",").key("registered").boolean(def->registered);
        json.raw(",").key("int_value_doc").str(def->int_docs.int_value);
        json.raw(",").key("int_doc").str(def->int_docs.int_conversion);
        json.raw(",").key("members").raw("[");
        for (std::size_t i = 0; i < def->members.size(); ++i) {
            if (i) json.raw(",");
            json.str(def->members[i].name);
        }
        json.raw("]}");
    }
    json.raw("]");
}

template <class T>
T* type_slot(PyTypeObject* type, int slot) {
    return static_cast<T*>(PyType_GetSlot(type, slot));
}

// A function's stub node as "stub": its callable or type, or null when no node exists; and its
// deprecation note as "deprecated".
void write_node(JsonText& json, const void* function) {
    const char* deprecated = function ? find_deprecation(function) : nullptr;
    json.key("deprecated");
    if (deprecated) {
        json.str(deprecated);
    } else {
        json.raw("null");
    }
    json.raw(",");
    const SlotStub* node = function ? find_slot_stub(function) : nullptr;
    json.key("stub");
    if (!node) {
        json.raw("null");
    } else if (node->callable) {
        write_callable(json, *node->callable);
    } else {
        json.str(node->type());
    }
}

bool write_class(JsonText& json, PyObject* cls) {
    if (!PyType_Check(cls)) {
        PyErr_SetString(PyExc_TypeError, "a class object was expected");
        return false;
    }
    auto* type = reinterpret_cast<PyTypeObject*>(cls);
    Ref name = Ref::steal(PyObject_GetAttrString(cls, "__name__"));
    const char* utf8 = name ? PyUnicode_AsUTF8AndSize(name.get(), nullptr) : nullptr;
    if (!utf8) return false;
    json.key(utf8).raw("{").key("properties").raw("[");
    if (auto* getsets = type_slot<PyGetSetDef>(type, Py_tp_getset)) {
        for (PyGetSetDef* g = getsets; g->name; ++g) {
            if (g != getsets) json.raw(",");
            json.raw("{").key("name").str(g->name).raw(",").key("writable").boolean(g->set);
            json.raw(",").key("doc").str(g->doc).raw(",");
            write_node(json, function_address(g->get));
            json.raw("}");
        }
    }
    json.raw("],").key("methods").raw("[");
    if (auto* methods = type_slot<PyMethodDef>(type, Py_tp_methods)) {
        for (PyMethodDef* m = methods; m->ml_name; ++m) {
            if (m != methods) json.raw(",");
            json.raw("{").key("name").str(m->ml_name);
            json.raw(",").key("static").boolean(m->ml_flags & METH_STATIC).raw(",");
            write_node(json, function_address(m->ml_meth));
            json.raw("}");
        }
    }
    json.raw("],").key("constructor").raw("{");
    write_node(json, PyType_GetSlot(type, Py_tp_new));
    json.raw("},").key("async_iterator").boolean(PyType_GetSlot(type, Py_am_aiter) != nullptr);
    json.raw("}");
    return true;
}

PyObject* describe(PyObject* classes) {
    Ref items = Ref::steal(PySequence_List(classes));
    if (!items) return nullptr;
    JsonText json;
    json.raw("{");
    if (!write_blocks(json)) return nullptr;
    json.raw(",");
    write_enums(json);
    json.raw(",").key("classes").raw("{");
    const Py_ssize_t count = PyList_Size(items.get());
    for (Py_ssize_t i = 0; i < count; ++i) {
        if (i) json.raw(",");
        if (!write_class(json, PyList_GetItem(items.get(), i))) return nullptr;
    }
    json.raw("}}");
    return PyUnicode_FromStringAndSize(json.text().data(),
                                       static_cast<Py_ssize_t>(json.text().size()));
}

}  // namespace

}  // namespace kx::py

// Called by the generator through ctypes, with the interpreter lock held.
extern "C" __attribute__((visibility("default"))) PyObject* kx_describe_stub_records(
    PyObject* classes) {
    try {
        return kx::py::describe(classes);
    } catch (abi::__forced_unwind&) {
        throw;
    } catch (...) {
        PyErr_SetString(PyExc_RuntimeError, "the stub records could not be described");
        return nullptr;
    }
}
