// Opening the serial port of a Modbus RTU link: shared, raw 8N1 at the caller's rate, with the
// driver's low-latency flag so that short frames at megabit rates are delivered promptly.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "serial/serial_port.hpp"
#include "utils/result.hpp"
#include "utils/runtime/stop_token.hpp"

namespace kx::serial {

// A rate for people: "5 Mbps" (whole Mbit/s), "500 kbps" (whole kbit/s), else "1500 bps".
std::string baud_rate_text(std::uint32_t baud_rate);

// Logs the opening at Debug, opens the port shared (SerialPort::open and its errors), then sets
// the low-latency flag as best effort: a failure is logged at Warn and the open still succeeds.
// Configuring the device waits for its line's turn (a stop point).
Result<std::unique_ptr<SerialPort>> open_modbus_port(std::string_view name, std::uint32_t baud_rate,
                                                     const rt::StopToken& token);

// Sets the low-latency flag of `port`, logging "enable_low_latency success" at Debug or
// "enable_low_latency failed: {}" at Warn; never fails.
void enable_low_latency_logged(const SerialPort& port);

}  // namespace kx::serial
