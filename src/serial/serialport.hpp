// The serial ports that can carry a hand: USB serial converters, narrowed to the converter
// models the hand ships with, and the two JSON listings offered to Python.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "serial/port_info.hpp"
#include "serial/sysfs_ports.hpp"

namespace kx::serial {

struct UsbId {
    std::uint16_t vid;
    std::uint16_t pid;
};

// Converters the hand is sold with (CP210x, PL2303 and FTDI parts).
inline constexpr UsbId kSupportedConverters[] = {
    {0x10C4, 0xEA60}, {0x067B, 0x23A3}, {0x067B, 0x2303},
    {0x0403, 0x6001}, {0x0403, 0x6010}, {0x0403, 0x6015},
};

// USB ports, or ports named like macOS USB serial devices, but never a macOS call-out device.
bool is_usb_serial_port(const PortInfo& port);

// Enumerated ports that pass is_usb_serial_port, in enumeration order; an enumeration failure
// is logged at Info and gives an empty list.
std::vector<PortInfo> list_usb_serial_ports(const std::filesystem::path& sysfs_root = kSysfsRoot);

// list_usb_serial_ports narrowed to supported converters named /dev/tty*, plus non-USB ports
// named like USB serial devices.
std::vector<PortInfo> list_serial_port_names(const std::filesystem::path& sysfs_root = kSysfsRoot);

// JSON text of list_serial_port_names.
std::string list_available_ports(const std::filesystem::path& sysfs_root = kSysfsRoot);

// JSON text of the list_usb_serial_ports entries that are USB ports with exactly this vendor
// and product id.
std::string available_usb_ports(std::uint16_t vid, std::uint16_t pid,
                                const std::filesystem::path& sysfs_root = kSysfsRoot);

}  // namespace kx::serial
