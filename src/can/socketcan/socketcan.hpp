// The SocketCAN adapter: one raw CAN FD socket on a Linux CAN network interface, whose send and
// receive functions become the CAN FD hooks. The interface's bit rates are set outside the kit.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "modbus/can_frame.hpp"
#include "utils/result.hpp"

namespace kx::can::socketcan {

inline constexpr const char* kSysClassNet = "/sys/class/net";
inline constexpr std::size_t kCanFdFrameSize = 72;  // struct canfd_frame
inline constexpr std::uint32_t kArphrdCan = 280;

struct SocketCanInterface {
    std::string name;
    bool is_up = false;
    bool supports_fd = false;
};

// A name that may be used as one path component under /sys/class/net and in an ifreq: 1..15
// bytes, no '/', no NUL, not "." or "..".
bool is_valid_interface_name(std::string_view name);

// `iface`, else ZELKO_SOCKETCAN_IFACE when set and valid UTF-8, else "can0".
std::string resolve_interface_name(const std::optional<std::string>& iface);

// Opens a CAN FD socket on the interface, replaces any open one and installs the hooks.
Status socketcan_open(const std::optional<std::string>& iface);

// Closes the open socket, if any; the hooks stay installed. Never fails.
void socketcan_close();

// Takes `fd` (an already bound descriptor that carries 72-byte CAN FD frames) as the open socket
// of `iface`, exactly as the last steps of socketcan_open do: the previous socket is closed and
// the hooks are installed. The socket is owned from here on.
void socketcan_adopt(std::string iface, int fd);

bool socketcan_is_open();

// Whether `iface` names a CAN interface (its sysfs type is 280); false for invalid names.
bool socketcan_interface_available(std::string_view iface,
                                   const std::filesystem::path& net_root = kSysClassNet);

// The CAN interfaces, sorted by name; an empty list when `net_root` does not exist.
Result<std::vector<SocketCanInterface>> socketcan_list_interfaces(
    const std::filesystem::path& net_root = kSysClassNet);

// The 72 bytes of struct canfd_frame as the transmit hook writes them: extended format, BRS,
// at most 64 data bytes, zero-filled.
std::array<std::uint8_t, kCanFdFrameSize> encode_canfd_frame(std::uint32_t can_id,
                                                             std::span<const std::uint8_t> data);

// The CAN FD hooks.
Status socketcan_send_frame(std::uint8_t slave_id, std::uint32_t can_id,
                            std::vector<std::uint8_t> data);
Result<modbus::CanFrame> socketcan_receive_response(std::uint8_t slave_id,
                                                    std::uint32_t expected_can_id,
                                                    std::uint32_t flag);

}  // namespace kx::can::socketcan
