// The serial port function of the module: the USB serial ports of one vendor and product.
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

KX_ROW(kAvailableUsbPortsRow, blocks::kPySerial,
       module_function<&available_usb_ports>("available_usb_ports", {"vid", "pid"}, ""));

}  // namespace

}  // namespace kx::py
