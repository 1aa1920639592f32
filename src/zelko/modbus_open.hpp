// Opening a serial port as a Modbus context, and the ports a search for a Modbus hand walks.
// Used by the connection functions, the Modbus auto-open and the Modbus scan of discovery.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "utils/result.hpp"
#include "utils/runtime/stop_token.hpp"
#include "zelko/device.hpp"

namespace kx::zelko {

// Opens a serial port at a bit rate as a Modbus context addressed to a slave id: the port,
// shared, with the low-latency flag as best effort, and a Modbus RTU client on it whose active
// slave id (and the context's) starts at `slave_id`. Configuring the port waits for the turn of
// its line, shared with the device's other openers (a stop point).
Result<DeviceState> open_modbus_device_state(std::string_view port_name, std::uint32_t baudrate,
                                             std::uint8_t slave_id, const rt::StopToken& token);

// How a search opens a port as a Modbus context: open_modbus_device_state, or a test's fake.
using ModbusOpener =
    std::function<Result<DeviceState>(std::string_view port_name, std::uint32_t baudrate,
                                      std::uint8_t slave_id, const rt::StopToken& token)>;

// The names of the system's serial ports that can carry a hand, in listing order.
std::vector<std::string> serial_port_names();

}  // namespace kx::zelko
