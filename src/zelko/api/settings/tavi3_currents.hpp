// The current limits a hand applies to its motors: the global protection current, one protection
// current per joint, the maximum continuous current and the calibration current, each in mA. The
// words and their decoding are those of tavi3_limit_blocks.hpp; the kit keeps no copy of them.
#pragma once

#include <cstdint>
#include <vector>

#include "modbus/register_link.hpp"
#include "utils/result.hpp"
#include "utils/runtime/stop_token.hpp"
#include "zelko/api/motor/tavi3_register_exchange.hpp"
#include "zelko/device.hpp"

namespace kx::zelko {

// Writes of one attempt.
modbus::RegisterCall global_protect_current_write_call(std::uint8_t slave_id, float current_ma);
modbus::RegisterCall max_continuous_current_write_call(std::uint8_t slave_id, float current_ma);
modbus::RegisterCall calibration_current_write_call(std::uint8_t slave_id, float current_ma);

// Writes the protection current of joint 0..20 (register 201 + joint) in one attempt. A larger id
// would reach the registers behind the block: it fails with "joint_id must be 0..20" and nothing
// is sent.
Status set_joint_protect_current(DeviceState& state, std::uint8_t slave_id, std::uint16_t joint_id,
                                 float current_ma, const rt::StopToken& token);

// Reads of one attempt: the global protection current (one word at 200, unsigned; an empty reply
// fails) and the 21 joints' protection currents (at 201, one unsigned value per word received).
modbus::RegisterCall global_protect_current_read_call(std::uint8_t slave_id);
Result<float> global_protect_current_reply(RegisterReply reply, const std::uint8_t& slave_id);
modbus::RegisterCall joint_protect_currents_read_call(std::uint8_t slave_id);
Result<std::vector<float>> joint_protect_currents_reply(RegisterReply reply,
                                                        const std::uint8_t& slave_id);

// The reply of register_read_call<MaxContinuousCurrent>: the word read as signed.
Result<float> max_continuous_current_reply(RegisterReply reply, const std::uint8_t& slave_id);

}  // namespace kx::zelko
