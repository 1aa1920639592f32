// Discovery in Python: the list call tavi3_auto_detect, the older single-device searches, the
// skip switch, the streaming class Tavi3AutoDetector, scan_canfd_devices, and the module
// functions that open and close the process-wide ZQWL and SocketCAN adapters.
#pragma once

#include "python/binding/py.hpp"

namespace kx::py {

PyTypeObject* tavi3_auto_detector_type_object();

// Method-table entries (static, for the module's registration).
PyMethodDef* tavi3_auto_detect_def();
PyMethodDef* tavi3_auto_detect_device_def();
PyMethodDef* tavi3_auto_detect_modbus_def();
PyMethodDef* tavi3_set_skip_device_info_query_def();
PyMethodDef* list_zqwl_devices_def();
PyMethodDef* init_zqwl_canfd_def();
PyMethodDef* close_zqwl_def();
PyMethodDef* scan_canfd_devices_def();
PyMethodDef* init_socketcan_canfd_def();
PyMethodDef* close_socketcan_def();
PyMethodDef* is_socketcan_available_def();

}  // namespace kx::py
