// Zero positions: the per-motor zero offsets a hand measures its joint angles from, in degrees
// (registers 60..80, degrees x 100 signed). A hand model may have fewer than 21 motors, so the
// offsets of motors 0..n-1 may be written alone. The calibration commands and the power-up
// calibration switch are plain triggers and switches (motor/tavi3_register_exchange.hpp).
#pragma once

#include <cstdint>
#include <vector>

#include "modbus/register_link.hpp"
#include "utils/result.hpp"
#include "utils/runtime/stop_token.hpp"
#include "zelko/api/motor/tavi3_register_exchange.hpp"
#include "zelko/device.hpp"

namespace kx::zelko {

// Writes 1..21 offsets from register 60 in one write with retry; the registers of later motors
// are not touched. Any other count fails with "offsets_deg length must be between 1 and 21
// (matching the hand SKU DOF count)" and nothing is sent.
Status set_zero_position(DeviceState& state, std::uint8_t slave_id,
                         const std::vector<float>& offsets_deg, const rt::StopToken& token);

// 21 words at 60 with retry, one offset per word received.
modbus::RegisterCall zero_position_read_call(std::uint8_t slave_id);
Result<std::vector<float>> zero_position_reply(RegisterReply reply, const std::uint8_t& slave_id);

}  // namespace kx::zelko
