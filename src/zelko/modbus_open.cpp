/*
 * Builds a Modbus context from a port name by opening the port, wrapping it in an RTU client and
 * giving that client to the device state; it also lists port names for searches.
 */
#include "zelko/modbus_open.hpp"

#include <memory>
#include <utility>

#include "modbus/rtu_client.hpp"
#include "serial/base.hpp"
#include "serial/serialport.hpp"

namespace kx::zelko {

Result<DeviceState> open_modbus_device_state(std::string_view port_name, std::uint32_t baudrate,
                                             std::uint8_t slave_id, const rt::StopToken& token) {
    auto port = serial::open_modbus_port(port_name, baudrate, token);
    if (!port) return std::move(port).error();
    // Every context on the same device takes turns on one line with the others.
    serial::SharedLine line = (*port)->line();
    // The line was fetched first because this call moves the port away. Port and client both start
    // from the same `slave_id` as the context below.
    auto client = std::make_unique<modbus::ModbusRtuClient>(std::move(port).value(), slave_id,
                                                            std::move(line));
    return modbus_device_state(std::string(port_name), baudrate, slave_id, std::move(client));
}

std::vector<std::string> serial_port_names() {
    std::vector<std::string> names;
    for (const auto& port : serial::list_serial_port_names()) names.push_back(port.port_name);
    return names;
}

}  // namespace kx::zelko
