// The ZQWL USB-CANFD adapter: a USB serial device (vendor 0x3562, products 0x0100..0x0105) at
// 6 Mbit/s carrying CAN FD frames in its own framing. One process-wide instance; opening it
// configures the bit rates, starts the channel and installs its hooks as the CAN FD transport.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "modbus/can_frame.hpp"
#include "serial/sysfs_ports.hpp"
#include "utils/result.hpp"

namespace kx::can::zqwl {

inline constexpr std::uint16_t kZqwlVendorId = 0x3562;
inline constexpr std::uint16_t kZqwlFirstProductId = 0x0100;
inline constexpr std::uint16_t kZqwlLastProductId = 0x0105;
inline constexpr std::uint32_t kZqwlSerialBaud = 6'000'000;

struct ZqwlPortInfo {
    std::string port_name;
    std::optional<std::string> serial_number;
    std::uint16_t pid = 0;
    std::uint16_t vid = 0;
};

// The ZQWL ports among the system's serial ports, in enumeration order; an enumeration failure
// gives "Failed to list ports: {}".
Result<std::vector<ZqwlPortInfo>> list_zqwl_adapters(
    const std::filesystem::path& sysfs_root = serial::kSysfsRoot);

// The bit-rate byte of the channel configuration: arbitration code high nibble, data code low.
// Unsupported rates give "IO error: Unsupported arbitration baudrate: {}" (or data).
Result<std::uint8_t> zqwl_rate_code(std::uint32_t arb_baudrate, std::uint32_t data_baudrate);

// Opens (or, for the same port name, reuses) the adapter and installs its hooks.
Status zqwl_open(std::string_view port_name, std::uint32_t arb_baudrate,
                 std::uint32_t data_baudrate);

// Closes the port when one is open; the hooks stay installed. Never fails.
void zqwl_close();

bool zqwl_is_open();

// The CAN FD hooks.
Status zqwl_send_frame(std::uint8_t slave_id, std::uint32_t can_id, std::vector<std::uint8_t> data);
Result<modbus::CanFrame> zqwl_receive_response(std::uint8_t slave_id, std::uint32_t expected_can_id,
                                               std::uint32_t flag);

}  // namespace kx::can::zqwl
