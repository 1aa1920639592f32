// Discovery in Python: the list call tavi3_auto_detect, the older single-device searches, the
// skip switch, the streaming class Tavi3AutoDetector, scan_canfd_devices, and the module
// functions that open and close the process-wide ZQWL and SocketCAN adapters.
#pragma once

#include "python/binding/py.hpp"

namespace kx::py {

PyTypeObject* tavi3_auto_detector_type_object();

}  // namespace kx::py
