// A serial port of the system as the enumeration reports it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace kx::serial {

enum class PortType { Usb, Pci, Bluetooth, Unknown };

struct UsbPortInfo {
    std::uint16_t vid = 0;
    std::uint16_t pid = 0;
    std::optional<std::string> serial_number;
    std::optional<std::string> manufacturer;
    std::optional<std::string> product;
    std::optional<std::uint8_t> interface;

    bool operator==(const UsbPortInfo&) const = default;
};

struct PortInfo {
    std::string port_name;  // e.g. "/dev/ttyUSB0"
    PortType port_type = PortType::Unknown;
    UsbPortInfo usb;  // meaningful only when port_type is Usb

    bool operator==(const PortInfo&) const = default;
};

// The record as log lines show it:
// SerialPortInfo { port_name: "/dev/ttyUSB0", port_type: UsbPort(UsbPortInfo { vid: 1027,
// pid: 24577, serial_number: Some("A1"), manufacturer: None, product: None, interface: Some(0) }) }
std::string debug_text(const PortInfo& port);

}  // namespace kx::serial
