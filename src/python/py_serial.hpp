// Python functions listing the serial ports a hand could sit on.
#pragma once

#include "python/binding/py.hpp"

namespace kx::py {

PyMethodDef* available_usb_ports_def();
PyMethodDef* list_available_ports_def();

}  // namespace kx::py
