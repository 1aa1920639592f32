/*
 * Builds the log text of a port record from the inside out: optional fields first, then the port
 * type around them, then the whole record.
 */
#include "serial/port_info.hpp"

#include <fmt/format.h>

#include "utils/text_render.hpp"

namespace kx::serial {

namespace {

std::string debug_optional(const std::optional<std::string>& text) {
    return text ? fmt::format("Some({})", text::quoted_text(*text)) : std::string("None");
}

// A present 0 prints as Some(0), so interface number zero stays distinct from an absent one, which
// prints as None.
std::string debug_optional(const std::optional<std::uint8_t>& number) {
    return number ? fmt::format("Some({})", static_cast<unsigned>(*number)) : std::string("None");
}

std::string debug_port_type(const PortInfo& port) {
    switch (port.port_type) {
        case PortType::Usb: {
            const UsbPortInfo& u = port.usb;
            // Doubled braces are fmt's escape for one literal brace.
            return fmt::format(
                "UsbPort(UsbPortInfo {{ vid: {}, pid: {}, serial_number: {}, manufacturer: {}, "
                "product: {}, interface: {} }})",
                u.vid, u.pid, debug_optional(u.serial_number), debug_optional(u.manufacturer),
                debug_optional(u.product), debug_optional(u.interface));
        }
        case PortType::Pci:
            return "PciPort";
        case PortType::Bluetooth:
            return "BluetoothPort";
        case PortType::Unknown:
            // Shares the return below with values outside the enumerators, so every path yields a
            // text.
            break;
    }
    return "Unknown";
}

}  // namespace

std::string debug_text(const PortInfo& port) {
    return fmt::format("SerialPortInfo {{ port_name: {}, port_type: {} }}",
                       text::quoted_text(port.port_name), debug_port_type(port));
}

}  // namespace kx::serial
