#include "python/py_serial.hpp"

#include <cstdint>

#include "python/binding/frame.hpp"
#include "python/binding/gil.hpp"
#include "serial/serialport.hpp"

namespace kx::py {

namespace {

Bytes available_usb_ports(std::uint16_t vid, std::uint16_t pid) {
    GilRelease unlocked;  // walks sysfs
    return Bytes{serial::available_usb_ports(vid, pid)};
}

Bytes list_available_ports() {
    GilRelease unlocked;
    return Bytes{serial::list_available_ports()};
}

constexpr const char* kUsbPortsParams[] = {"vid", "pid"};
constexpr ParamSpec kUsbPortsSpec{"available_usb_ports", nullptr, kUsbPortsParams, 2, 2};

PyMethodDef available_usb_ports_method =
    function_def<kUsbPortsSpec, &available_usb_ports>("available_usb_ports(vid, pid)\n--\n\n");
PyMethodDef list_available_ports_method = function_def_noargs<&list_available_ports>(
    "list_available_ports", "list_available_ports()\n--\n\n");

}  // namespace

PyMethodDef* available_usb_ports_def() {
    return &available_usb_ports_method;
}
PyMethodDef* list_available_ports_def() {
    return &list_available_ports_method;
}

}  // namespace kx::py
