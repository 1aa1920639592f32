// The process-wide CAN FD adapters as the connection functions see them: open one kind, close
// each kind, and ask whether a SocketCAN interface exists. The adapter drivers implement these;
// until a driver is part of the build its open fails with a clear error and its close does
// nothing.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "utils/result.hpp"

namespace kx::can {

// Opens (or reuses) the Veldlink USB adapter's device `device_index` and installs its hooks.
Status veldlink_open_channel(std::uint8_t device_index, std::uint32_t arb_baudrate,
                             std::uint32_t data_baudrate);
// Opens (or reuses) the ZQWL adapter on the serial port `port_name` and installs its hooks.
Status zqwl_open(std::string_view port_name, std::uint32_t arb_baudrate,
                 std::uint32_t data_baudrate);
// Opens the SocketCAN interface `iface` (else ZELKO_SOCKETCAN_IFACE, else "can0") and installs
// its hooks; gives the name of the interface that was opened.
Result<std::string> socketcan_open(std::optional<std::string> iface);

// Each closes its process-wide adapter; closing an adapter that is not open is no error.
void veldlink_close();
void zqwl_close();
void socketcan_close();

// The Veldlink device index a found hand's port name stands for: "kestrix" gives 0, "kestrix:N"
// gives N for a decimal 0..255 with an optional leading "+", and 0 for any other rest; a name
// that is neither gives nothing.
std::optional<std::uint8_t> kestrix_device_index(std::string_view port_name);

// True when /sys/class/net/<iface>/type exists and holds the CAN device type 280.
bool socketcan_interface_available(std::string_view iface);

}  // namespace kx::can
