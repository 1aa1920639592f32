// The nine record classes in Python: class objects, moves of native records into new objects,
// and the conversions that let a bound function return a record (ToPy) or take one (Arg).
#pragma once

#include "python/binding/args.hpp"
#include "python/binding/class_cell.hpp"
#include "python/binding/py.hpp"
#include "zelko/records.hpp"
#include "zelko/structs.hpp"

namespace kx::py {

PyTypeObject* serial_port_cfg_type_object();
PyTypeObject* device_info_type_object();
PyTypeObject* tavi3_motor_status_data_type_object();
PyTypeObject* tavi3_touch_data_type_object();
PyTypeObject* fingertip_pose_type_object();
PyTypeObject* tavi3_system_status_type_object();
PyTypeObject* collision_protection_config_type_object();
PyTypeObject* detected_device_type_object();
PyTypeObject* zqwl_device_info_type_object();

ClassCell& collision_protection_config_cell();
ClassCell& detected_device_cell();

// Each makes a new object of its class holding the record; null with an exception set.
PyObject* device_info_into_py(zelko::DeviceInfo value);
PyObject* tavi3_motor_status_data_into_py(zelko::Tavi3MotorStatusData value);
PyObject* tavi3_touch_data_into_py(zelko::Tavi3TouchData value);
PyObject* tavi3_system_status_into_py(zelko::Tavi3SystemStatus value);
PyObject* collision_protection_config_into_py(zelko::CollisionProtectionConfig value);
PyObject* detected_device_into_py(zelko::DetectedDevice value);
PyObject* zqwl_device_info_into_py(zelko::ZqwlDeviceInfo value);

#define KX_RECORD_TO_PY(Type, into_py)                                             \
    template <>                                                                    \
    struct ToPy<Type> {                                                            \
        static PyObject* convert(Type value) { return into_py(std::move(value)); } \
    };
KX_RECORD_TO_PY(zelko::DeviceInfo, device_info_into_py)
KX_RECORD_TO_PY(zelko::Tavi3MotorStatusData, tavi3_motor_status_data_into_py)
KX_RECORD_TO_PY(zelko::Tavi3TouchData, tavi3_touch_data_into_py)
KX_RECORD_TO_PY(zelko::Tavi3SystemStatus, tavi3_system_status_into_py)
KX_RECORD_TO_PY(zelko::CollisionProtectionConfig, collision_protection_config_into_py)
KX_RECORD_TO_PY(zelko::DetectedDevice, detected_device_into_py)
KX_RECORD_TO_PY(zelko::ZqwlDeviceInfo, zqwl_device_info_into_py)
#undef KX_RECORD_TO_PY

// Record arguments: only an object of the class, whose fields are copied out at the call (later
// changes to the object do not reach the operation).
template <>
struct Arg<zelko::CollisionProtectionConfig> {
    static bool convert(PyObject* obj, zelko::CollisionProtectionConfig& out);
};
template <>
struct Arg<zelko::DetectedDevice> {
    static bool convert(PyObject* obj, zelko::DetectedDevice& out);
};

}  // namespace kx::py
