// The Modbus auto-open: searches serial ports, bit rates and slave ids for a Tavi3 hand and tells
// where it answered. The probing contexts are disconnected before it returns; the caller gets
// names and numbers, and opens its own context from them.
//
// Order: ports as serial_port_names gives them; per port the rates 5, 1, 2, 3 Mbit/s; per
// rate the slave ids 0x7E, 0x7F (quick) or 1..247, each probed with probe_slave_id under 200 ms.
// A hand found is named at Debug by its serial number and hardware type (an identity read whose
// failure only drops that line). Everything runs one after the other on the calling thread. Records
// go to `kx_tavi3_sdk::modbus::device_ctx`.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "proto/zelko/enums.hpp"
#include "utils/result.hpp"
#include "utils/runtime/stop_token.hpp"
#include "zelko/device.hpp"
#include "zelko/modbus_open.hpp"

namespace kx::zelko {

struct ModbusAutoOpenResult {
    std::string port_name;
    proto::ZelkoProtocolType protocol_type = proto::ZelkoProtocolType::Modbus;
    proto::Baudrate baudrate = proto::Baudrate::Baud5Mbps;
    std::uint8_t slave_id = 0;
};

// The rates tried, in order.
inline constexpr std::array<proto::Baudrate, 4> kAutoOpenBaudrates = {
    proto::Baudrate::Baud5Mbps, proto::Baudrate::Baud1Mbps, proto::Baudrate::Baud2Mbps,
    proto::Baudrate::Baud3Mbps};
inline constexpr std::chrono::milliseconds kSlaveProbeTimeout{200};

// Where the auto-open gets its ports and contexts from; the defaults are the system's serial
// ports (serial_port_names) and open_modbus_device_state. Tests put fakes here.
struct ModbusAutoOpenEnv {
    ModbusOpener open = &open_modbus_device_state;
    std::function<std::vector<std::string>()> list_ports;  // empty: serial_port_names
};

// One port: the first rate and slave id at which a hand answers, else "Failed to detect Tavi3
// device on port: {}". A port whose open fails with "Permission denied" or "busy" is given up
// after that rate. A stop of `token` ends it with Error::cancelled().
Result<ModbusAutoOpenResult> probe_modbus_port(std::string_view port_name, bool quick,
                                               const rt::StopToken& token,
                                               const ModbusAutoOpenEnv& env = {});

// `port_name` given: probe_modbus_port on it. Otherwise every listed port in turn: "No available
// port found" without ports, "Failed to detect Modbus Tavi3 device on any available port" when
// none answers.
Result<ModbusAutoOpenResult> open_first_modbus_device(const std::optional<std::string>& port_name,
                                                      bool quick, const rt::StopToken& token,
                                                      const ModbusAutoOpenEnv& env = {});

}  // namespace kx::zelko
