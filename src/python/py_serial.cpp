
#include <cstdint>

#include "python/binding/function_frame.hpp"
#include "python/binding/gil.hpp"
#include "python/blocks.hpp"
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

KX_ROW(kAvailableUsbPortsRow, blocks::kPySerial,
       module_function<&available_usb_ports>("available_usb_ports", {"vid", "pid"}, ""));
// The port listing stands with the module's own functions in the records, and after the serial
// port functions among the module's names.
KX_ROW(kListAvailablePortsRow, RowSection(blocks::kPyMod, blocks::PyModSection::PortList),
       module_function<&list_available_ports>("list_available_ports", ""));

}  // namespace

}  // namespace kx::py
