// The module's entry point and the registration of its classes and functions, in the order
// that the module's users see in __all__.
#include <initializer_list>
#include <vector>

#include "python/binding/errors.hpp"
#include "python/binding/function_frame.hpp"
#include "python/binding/gil.hpp"
#include "python/binding/py.hpp"
#include "python/device_handle.hpp"
#include "python/enum_class.hpp"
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

int add_functions(PyObject* module, std::initializer_list<const char*> names) {
    for (const char* name : names) {
        if (add_function(module, name) < 0) return -1;
    }
    return 0;
}

int register_everything(PyObject* module) {
    // Made first: every later step may have to raise it.
    if (!panic_exception_type()) return -1;

    // Step 1: the log bridge, maximum level Debug.
    if (Status s = log::install_python_bridge(); !s.ok()) {
        raise(s.error());
        return -1;
    }

    // Step 2: the version.
    Ref version = Ref::steal(PyUnicode_FromString(kSdkVersion));
    if (!version || add_export(module, "__version__", version.get()) < 0) return -1;

    // Step 3: the first three enumeration classes.
    for (auto accessor : {&log_level_type_object, &zelko_hardware_type_type_object,
                          &zelko_protocol_type_type_object}) {
        if (add_class(module, accessor) < 0) return -1;
    }

    // Step 4: ProtocolType is the very class object found under ZelkoProtocolType.
    if (add_alias(module, "ZelkoProtocolType", "ProtocolType") < 0) return -1;

    // Step 5: the other registered enumeration classes.
    for (auto accessor :
         {&baudrate_type_object, &baudrate_can_type_object, &zelko_error_type_object,
          &hand_type_type_object, &sku_type_type_object, &finger_unit_mode_type_object,
          &dfu_state_type_object, &touch_vendor_type_object, &control_mode_type_object,
          &ota_target_type_object, &touch_data_mode_type_object,
          &touch_module_value_type_type_object, &matrix_touch_output_mode_type_object,
          &matrix_touch_tare_command_type_object, &pressure_touch_force_tare_command_type_object,
          &matrix_touch_tare_status_type_object, &collision_detection_source_type_object,
          &collision_protection_strategy_type_object}) {
        if (add_class(module, accessor) < 0) return -1;
    }

    // Step 6: DeviceContext.
    if (add_class(module, &device_context_type_object) < 0) return -1;

    // Step 7: record classes.
    for (auto accessor : {&serial_port_cfg_type_object, &device_info_type_object,
                          &tavi3_motor_status_data_type_object, &tavi3_touch_data_type_object,
                          &fingertip_pose_type_object, &tavi3_system_status_type_object,
                          &collision_protection_config_type_object}) {
        if (add_class(module, accessor) < 0) return -1;
    }

    // Step 9: logging functions.
    if (add_functions(module, {"get_sdk_version", "init_logging"}) < 0) return -1;

    // Step 10: serial port listings.
    if (add_functions(module, {"available_usb_ports", "list_available_ports"}) < 0) return -1;

    // Step 11: connection functions.
    if (add_functions(module, {"modbus_open", "modbus_close", "init_device_handler",
                               "close_device_handler"}) < 0) {
        return -1;
    }

    // Step 12: DetectedDevice.
    if (add_class(module, &detected_device_type_object) < 0) return -1;

    // Step 13: Tavi3AutoDetector.
    if (add_class(module, &tavi3_auto_detector_type_object) < 0) return -1;

    // Step 14: discovery functions.
    if (add_functions(module, {"tavi3_auto_detect", "tavi3_auto_detect_device",
                               "tavi3_auto_detect_modbus"}) < 0) {
        return -1;
    }

    // Step 15: init_from_detected.
    if (add_functions(module, {"init_from_detected"}) < 0) return -1;

    // Step 16: the skip switch.
    if (add_functions(module, {"tavi3_set_skip_device_info_query"}) < 0) return -1;

    // Step 17: ZqwlDeviceInfo.
    if (add_class(module, &zqwl_device_info_type_object) < 0) return -1;

    // Step 18: CAN FD adapter functions.
    if (add_functions(module,
                      {"list_zqwl_devices", "init_zqwl_canfd", "close_zqwl", "scan_canfd_devices",
                       "init_socketcan_canfd", "close_socketcan", "is_socketcan_available"}) < 0) {
        return -1;
    }

    // Step 19: host transport callables.
    if (add_functions(
            module, {"set_can_tx_callback", "set_can_rx_callback", "set_modbus_read_input_callback",
                     "set_modbus_read_holding_callback", "set_modbus_write_callback"}) < 0) {
        return -1;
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
