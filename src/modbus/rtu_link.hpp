// The register link of a context opened over a serial port: its Modbus RTU client, the only link
// that retries and bounds its attempts in time (attempt_rules.hpp) and that selects the slave it
// addresses.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "modbus/register_link.hpp"
#include "modbus/rtu_client.hpp"
#include "utils/result.hpp"
#include "utils/runtime/stop_token.hpp"

namespace kx::modbus {

std::unique_ptr<RegisterLink> rtu_link(std::unique_ptr<ModbusRtuClient> client);

// Attempts `first`, `first + 1`, ... of `call` over `client`, each judged by the attempt rules,
// until one gives the call's result: what the link's transfer does from attempt 0, and what a
// call whose first attempts were made elsewhere goes on with.
Result<std::vector<std::uint16_t>> attempts_from(ModbusRtuClient& client, const RegisterCall& call,
                                                 int first, const rt::StopToken& token);

}  // namespace kx::modbus
