// The module's entry point and the registration of its classes and functions, in the order
// that the module's users see in __all__.
#include <algorithm>
#include <iterator>

#include "python/binding/errors.hpp"
#include "python/binding/gil.hpp"
#include "python/binding/py.hpp"
#include "python/binding/row_registry.hpp"
#include "python/blocks.hpp"
#include "python/device_handle.hpp"
#include "python/enum_class.hpp"
#include "python/logging/python_bridge.hpp"
#include "python/py_collector.hpp"
#include "python/py_connection.hpp"
#include "python/py_detect.hpp"
#include "python/py_records.hpp"
#include "utils/version.hpp"

namespace kx::py {

namespace {

// Appends `name` to __all__ (made on the first addition), then sets the attribute. A name given
// twice fails the import.
int add_export(PyObject* module, const char* name, PyObject* value) {
    Ref all = Ref::steal(PyObject_GetAttrString(module, "__all__"));
    if (!all) {
        PyErr_Clear();
        all = Ref::steal(PyList_New(0));
        if (!all || PyObject_SetAttrString(module, "__all__", all.get()) < 0) return -1;
    }
    Ref text = Ref::steal(PyUnicode_FromString(name));
    if (!text) return -1;
    const int known = PySequence_Contains(all.get(), text.get());
    if (known < 0) return -1;
    if (known) {
        const char* module_name = PyModule_GetName(module);
        if (!module_name) return -1;
        PyErr_Format(PyExc_RuntimeError, "%s.%s is declared twice", module_name, name);
        return -1;
    }
    if (PyList_Append(all.get(), text.get()) < 0) return -1;
    return PyObject_SetAttrString(module, name, value);
}

int add_class(PyObject* module, PyTypeObject* (*accessor)()) {
    PyTypeObject* type = accessor();
    if (!type) return -1;
    Ref name = Ref::steal(PyObject_GetAttrString(reinterpret_cast<PyObject*>(type), "__name__"));
    if (!name) return -1;
    const char* utf8 = PyUnicode_AsUTF8AndSize(name.get(), nullptr);
    if (!utf8) return -1;
    return add_export(module, utf8, reinterpret_cast<PyObject*>(type));
}

int add_alias(PyObject* module, const char* existing, const char* alias) {
    Ref value = Ref::steal(PyObject_GetAttrString(module, existing));
    if (!value) return -1;
    return add_export(module, alias, value.get());
}

// Adds the functions declared in `block`, in its order, or only those of its section `section`
// when that is not negative (function_frame.hpp).
int add_functions(PyObject* module, const RowBlock& block, int section) {
    auto rows = block_rows(block);
    if (!rows) {
        raise(rows.error());
        return -1;
    }
    Ref module_name = Ref::steal(PyModule_GetNameObject(module));
    if (!module_name) return -1;
    for (const RowEntry* row : *rows) {
        if (section >= 0 && row->section.index != section) continue;
        // The entry lives for the process, as a function object may point at it.
        Ref fn = Ref::steal(PyCFunction_NewEx(const_cast<PyMethodDef*>(row->method_def()), module,
                                              module_name.get()));
        if (!fn || add_export(module, row->name, fn.get()) < 0) return -1;
    }
    return 0;
}

// One name of the module: a class (by its accessor), a second name for a class already added, or
// the functions of a block (of one section of it, when `section` is not negative).
struct Export {
    PyTypeObject* (*type)() = nullptr;
    const char* alias = nullptr;  // with `alias_of`
    const char* alias_of = nullptr;
    const RowBlock* functions = nullptr;
    int section = -1;
};

constexpr Export cls(PyTypeObject* (*type)()) {
    return {.type = type};
}
constexpr Export alias(const char* name, const char* of) {
    return {.alias = name, .alias_of = of};
}
constexpr Export functions(const RowBlock& block) {
    return {.functions = &block};
}
constexpr Export functions(RowSection section) {
    return {.functions = section.block, .section = section.index};
}

// The module's names in the order its users see in __all__; a block of functions stands for its
// functions in their declared order.
const Export kExports[] = {
    cls(&log_level_type_object),
    cls(&zelko_hardware_type_type_object),
    cls(&zelko_protocol_type_type_object),
    // The very class object found under ZelkoProtocolType.
    alias("ProtocolType", "ZelkoProtocolType"),
    cls(&baudrate_type_object),
    cls(&baudrate_can_type_object),
    cls(&zelko_error_type_object),
    cls(&hand_type_type_object),
    cls(&sku_type_type_object),
    cls(&finger_unit_mode_type_object),
    cls(&dfu_state_type_object),
    cls(&touch_vendor_type_object),
    cls(&control_mode_type_object),
    cls(&ota_target_type_object),
    cls(&touch_data_mode_type_object),
    cls(&touch_module_value_type_type_object),
    cls(&matrix_touch_output_mode_type_object),
    cls(&matrix_touch_tare_command_type_object),
    cls(&pressure_touch_force_tare_command_type_object),
    cls(&matrix_touch_tare_status_type_object),
    cls(&collision_detection_source_type_object),
    cls(&collision_protection_strategy_type_object),
    cls(&device_context_type_object),
    cls(&serial_port_cfg_type_object),
    cls(&device_info_type_object),
    cls(&tavi3_motor_status_data_type_object),
    cls(&tavi3_touch_data_type_object),
    cls(&fingertip_pose_type_object),
    cls(&tavi3_system_status_type_object),
    cls(&collision_protection_config_type_object),
    cls(&tavi3_motor_status_buffer_type_object),
    cls(&tavi3_touch_data_buffer_type_object),
    cls(&data_collector_type_object),
    functions(RowSection(blocks::kPyMod, blocks::PyModSection::VersionAndLogging)),
    functions(blocks::kPySerial),
    functions(RowSection(blocks::kPyMod, blocks::PyModSection::PortList)),
    functions(blocks::kPyConnection),
    cls(&detected_device_type_object),
    cls(&tavi3_auto_detector_type_object),
    functions(blocks::kPyDetect),
    cls(&zqwl_device_info_type_object),
    functions(blocks::kPyZqwl),
    functions(blocks::kPySocketcan),
    functions(blocks::kCallback),
};

int add(PyObject* module, const Export& item) {
    if (item.type) return add_class(module, item.type);
    if (item.alias) return add_alias(module, item.alias_of, item.alias);
    return add_functions(module, *item.functions, item.section);
}

// Every section of functions that rows are declared in stands among the module's names.
int check_every_function_listed() {
    for (const RowSection& section : function_sections()) {
        const bool listed =
            std::any_of(std::begin(kExports), std::end(kExports), [&](const Export& e) {
                return e.functions == section.block &&
                       (e.section < 0 || e.section == section.index);
            });
        if (!listed) {
            PyErr_Format(PyExc_RuntimeError,
                         "the functions of %s stand nowhere among the module's names",
                         section.block->label);
            return -1;
        }
    }
    return 0;
}

int register_everything(PyObject* module) {
    // Made first: every later step may have to raise it.
    if (!panic_exception_type()) return -1;
    // Records of everything below reach Python's logging, at most at Debug.
    if (Status s = log::install_python_bridge(); !s.ok()) {
        raise(s.error());
        return -1;
    }
    Ref version = Ref::steal(PyUnicode_FromString(kSdkVersion));
    if (!version || add_export(module, "__version__", version.get()) < 0) return -1;
    for (const Export& item : kExports) {
        if (add(module, item) < 0) return -1;
    }
    return check_every_function_listed();
}

// The execution step: no C++ exception may cross into the interpreter.
int exec_module(PyObject* module) {
    return panic_boundary(-1, [&] { return register_everything(module); });
}

PyModuleDef_Slot module_slots[] = {
    {Py_mod_exec, reinterpret_cast<void*>(&exec_module)},
    {0, nullptr},
};

// The test build makes a second copy of the module under another name, with extra rows that
// exercise the frames; the kit itself is always main_mod.
#ifndef KX_MODULE_NAME
#define KX_MODULE_NAME main_mod
#endif
#define KX_STRINGIFY_(x) #x
#define KX_STRINGIFY(x) KX_STRINGIFY_(x)
#define KX_CONCAT_(a, b) a##b
#define KX_CONCAT(a, b) KX_CONCAT_(a, b)

PyModuleDef module_def = {
    PyModuleDef_HEAD_INIT,
    KX_STRINGIFY(KX_MODULE_NAME),
    "",
    0,
    nullptr,
    module_slots,
    nullptr,
    nullptr,
    nullptr,
};

}  // namespace

}  // namespace kx::py

// The interpreter looks the entry point up by this exact name.
extern "C" __attribute__((visibility("default"))) PyObject* KX_CONCAT(PyInit_,
                                                                      KX_MODULE_NAME)() {  // NOLINT
    return PyModuleDef_Init(&kx::py::module_def);
}
