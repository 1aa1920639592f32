
#include <cstdint>

#include "python/binding/function_frame.hpp"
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

constexpr auto kAvailableUsbPortsRow =
    module_function<&available_usb_ports>("available_usb_ports", {"vid", "pid"}, "");
constexpr auto kListAvailablePortsRow =
    module_function<&list_available_ports>("list_available_ports", "");

[[maybe_unused]] const bool functions_registered =
    register_module_functions<kAvailableUsbPortsRow, kListAvailablePortsRow>(
        "src/python/py_serial");

}  // namespace

}  // namespace kx::py
