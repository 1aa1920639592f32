// The CAN network interfaces of the machine, as sysfs describes them under /sys/class/net: which
// names are CAN interfaces (device type 280), whether they are up and whether they carry CAN FD
// frames. The root is a parameter so that tests can build a fake tree.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "utils/result.hpp"

namespace kx::can::socketcan {

inline constexpr const char* kSysClassNet = "/sys/class/net";
inline constexpr std::uint32_t kArphrdCan = 280;
inline constexpr std::size_t kCanFdMtu = 72;  // struct canfd_frame

struct SocketCanInterface {
    std::string name;
    bool is_up = false;
    bool supports_fd = false;
};

// A name that may be used as one path component under /sys/class/net and in an ifreq: 1..15
// bytes, no '/', no NUL, not "." or "..".
bool is_valid_interface_name(std::string_view name);

// Whether `iface` names a CAN interface (its sysfs type is 280), up or down; false for invalid
// names.
bool socketcan_interface_available(std::string_view iface,
                                   const std::filesystem::path& net_root = kSysClassNet);

// The CAN interfaces, sorted by name; an empty list when `net_root` does not exist, and an
// interface whose files cannot be read is left out rather than failing the list.
Result<std::vector<SocketCanInterface>> socketcan_list_interfaces(
    const std::filesystem::path& net_root = kSysClassNet);

}  // namespace kx::can::socketcan
