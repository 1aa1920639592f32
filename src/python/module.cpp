// The module's entry point and the registration of its classes and functions, in the order
// that the module's users see in __all__.
#include <vector>

#include "python/binding/errors.hpp"
#include "python/binding/function_frame.hpp"
#include "python/binding/gil.hpp"
#include "python/binding/py.hpp"
#include "python/device_handle.hpp"
#include "python/enum_class.hpp"
#include "python/py_collector.hpp"
#include "python/py_connection.hpp"
#include "python/py_discovery.hpp"
#include "python/py_records.hpp"
#include "utils/logging/python_bridge.hpp"
#include "utils/version.hpp"

namespace kx::py {

namespace {

// Appends `name` to __all__ (made on the first addition), then sets the attribute.
int add_export(PyObject* module, const char* name, PyObject* value) {
    Ref all = Ref::steal(PyObject_GetAttrString(module, "__all__"));
    if (!all) {
        PyErr_Clear();
        all = Ref::steal(PyList_New(0));
        if (!all || PyObject_SetAttrString(module, "__all__", all.get()) < 0) return -1;
    }
    Ref text = Ref::steal(PyUnicode_FromString(name));
    if (!text || PyList_Append(all.get(), text.get()) < 0) return -1;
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

// Adds the module function registered under `name` (function_frame.hpp).
int add_function(PyObject* module, const char* name) {
    PyMethodDef* def = find_module_function(name);
    if (!def) {
        PyErr_Format(PyExc_SystemError, "module function %s is not registered", name);
        return -1;
    }
    Ref module_name = Ref::steal(PyModule_GetNameObject(module));
    if (!module_name) return -1;
    Ref fn = Ref::steal(PyCFunction_NewEx(def, module, module_name.get()));
    if (!fn) return -1;
    return add_export(module, name, fn.get());
}

// One name of the module: a class (by its accessor), a second name for a class already added, or
// a registered module function.
struct Export {
    PyTypeObject* (*type)() = nullptr;
    const char* alias = nullptr;  // with `alias_of`
    const char* alias_of = nullptr;
    const char* function = nullptr;  // registered under this name
};

constexpr Export cls(PyTypeObject* (*type)()) {
    return {type, nullptr, nullptr, nullptr};
}
constexpr Export alias(const char* name, const char* of) {
    return {nullptr, name, of, nullptr};
}
constexpr Export fn(const char* name) {
    return {nullptr, nullptr, nullptr, name};
}

// The module's names in the order its users see in __all__.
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
    fn("get_sdk_version"),
    fn("init_logging"),
    fn("available_usb_ports"),
    fn("list_available_ports"),
    fn("modbus_open"),
    fn("modbus_close"),
    fn("init_device_handler"),
    fn("close_device_handler"),
    cls(&detected_device_type_object),
    cls(&tavi3_auto_detector_type_object),
    fn("tavi3_auto_detect"),
    fn("tavi3_auto_detect_device"),
    fn("tavi3_auto_detect_modbus"),
    fn("init_from_detected"),
    fn("tavi3_set_skip_device_info_query"),
    cls(&zqwl_device_info_type_object),
    fn("list_zqwl_devices"),
    fn("init_zqwl_canfd"),
    fn("close_zqwl"),
    fn("scan_canfd_devices"),
    fn("init_socketcan_canfd"),
    fn("close_socketcan"),
    fn("is_socketcan_available"),
    fn("set_can_tx_callback"),
    fn("set_can_rx_callback"),
    fn("set_modbus_read_input_callback"),
    fn("set_modbus_read_holding_callback"),
    fn("set_modbus_write_callback"),
};

int add(PyObject* module, const Export& item) {
    if (item.type) return add_class(module, item.type);
    if (item.alias) return add_alias(module, item.alias_of, item.alias);
    return add_function(module, item.function);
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
    return 0;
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
