// Enumeration of the system's serial ports from sysfs: every tty of class/tty that is backed by
// a device, with the USB identity of the device it hangs off. The sysfs root is a parameter so
// that tests can build a fake tree.
#pragma once

#include <filesystem>
#include <vector>

#include "serial/port_info.hpp"
#include "utils/result.hpp"

namespace kx::serial {

inline constexpr const char* kSysfsRoot = "/sys";

// Ports sorted by kernel name. Virtual terminals (no device link) and serial-core ports with no
// UART behind them (type 0) are left out. The port name is "/dev/" and the DEVNAME of the
// entry's uevent (the entry name when there is none). Fails only when class/tty cannot be read.
Result<std::vector<PortInfo>> enumerate_ports(const std::filesystem::path& sysfs_root = kSysfsRoot);

}  // namespace kx::serial
