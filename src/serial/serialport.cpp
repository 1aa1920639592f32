/*
 * Narrows the enumerated serial ports in steps and renders the result as lists or JSON.
 * list_usb_serial_ports is the base filter over enumerate_ports; list_serial_port_names and
 * available_usb_ports each erase from its result by their own rule, and the text functions pass
 * what remains to ports_to_json. No port data is kept between calls, so each listing reads sysfs
 * again. An enumeration failure reaches callers as an empty list.
 */
#include "serial/serialport.hpp"

#include <algorithm>
#include <string_view>

#include "serial/port_json.hpp"
#include "utils/logging/log.hpp"

namespace kx::serial {

namespace {

constexpr const char* kLogTarget = "kx_tavi3_sdk::serial::serialport";

bool contains(std::string_view text, std::string_view part) {
    return text.find(part) != std::string_view::npos;
}

// A case-sensitive match anywhere in the name: "/dev/tty.usbserial-10" passes, "/dev/ttyUSB0" does
// not and depends on its port type instead.
bool named_like_usb_serial(const PortInfo& port) {
    return contains(port.port_name, "usbserial") || contains(port.port_name, "usbmodem");
}

bool is_supported_converter(const UsbPortInfo& usb) {
    return std::any_of(std::begin(kSupportedConverters), std::end(kSupportedConverters),
                       [&](const UsbId& id) { return id.vid == usb.vid && id.pid == usb.pid; });
}

std::string join_debug_texts(const std::vector<PortInfo>& ports, std::string_view separator) {
    std::string out;
    for (std::size_t i = 0; i < ports.size(); ++i) {
        if (i > 0) out += separator;
        out += debug_text(ports[i]);
    }
    return out;
}

}  // namespace

// The parentheses matter: the call-out exclusion binds USB ports too, so "/dev/cu.usbserial-10" is
// refused whatever its type.
bool is_usb_serial_port(const PortInfo& port) {
    return (port.port_type == PortType::Usb || named_like_usb_serial(port)) &&
           !contains(port.port_name, "/dev/cu.");
}

std::vector<PortInfo> list_usb_serial_ports(const std::filesystem::path& sysfs_root) {
    auto all = enumerate_ports(sysfs_root);
    if (!all) {
        KX_INFO(kLogTarget, "Error getting available ports: {}", all.error().message);
        return {};
    }
    std::vector<PortInfo> kept;
    for (const PortInfo& port : *all) {
        if (log::enabled(log::Level::Trace)) {
            KX_TRACE(kLogTarget, "port: {}", debug_text(port));
        }
        if (is_usb_serial_port(port)) kept.push_back(port);
    }
    if (kept.size() > 1) {
        KX_DEBUG(kLogTarget, "Found multiple USB ports: {}", kept.size());
    }
    if (log::enabled(log::Level::Debug)) {
        KX_DEBUG(kLogTarget, "usb ports:\n{}", join_debug_texts(kept, "\n"));
    }
    return kept;
}

std::vector<PortInfo> list_serial_port_names(const std::filesystem::path& sysfs_root) {
    std::vector<PortInfo> ports = list_usb_serial_ports(sysfs_root);
    std::erase_if(ports, [](const PortInfo& port) {
        if (log::enabled(log::Level::Trace)) {
            KX_TRACE(kLogTarget, "Checking port: {}", debug_text(port));
        }
        // A USB port is judged by ids and path alone, its usbserial name does not help: 10C4:EA60
        // at /dev/ttyUSB0 stays, 10C4:EA61 goes.
        const bool keep = port.port_type == PortType::Usb
                              ? is_supported_converter(port.usb) &&
                                    std::string_view(port.port_name).starts_with("/dev/tty")
                              : named_like_usb_serial(port);
        return !keep;
    });
    return ports;
}

std::string list_available_ports(const std::filesystem::path& sysfs_root) {
    return ports_to_json(list_serial_port_names(sysfs_root));
}

// kSupportedConverters is not consulted here, so a model outside that table is listed when its ids
// are given.
std::string available_usb_ports(std::uint16_t vid, std::uint16_t pid,
                                const std::filesystem::path& sysfs_root) {
    std::vector<PortInfo> ports = list_usb_serial_ports(sysfs_root);
    std::erase_if(ports, [&](const PortInfo& port) {
        return port.port_type != PortType::Usb || port.usb.vid != vid || port.usb.pid != pid;
    });
    if (log::enabled(log::Level::Info)) {
        KX_INFO(kLogTarget, "Available USB ports: [{}]", join_debug_texts(ports, ", "));
    }
    return ports_to_json(ports);
}

}  // namespace kx::serial
