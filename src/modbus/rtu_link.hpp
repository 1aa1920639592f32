// The register link of a context opened over a serial port: its Modbus RTU client, the only link
// that retries and bounds its attempts in time (attempt_rules.hpp) and that selects the slave it
// addresses.
#pragma once

#include <memory>

#include "modbus/register_link.hpp"
#include "modbus/rtu_client.hpp"

namespace kx::modbus {

std::unique_ptr<RegisterLink> rtu_link(std::unique_ptr<ModbusRtuClient> client);

}  // namespace kx::modbus
