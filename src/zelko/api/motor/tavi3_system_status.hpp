// Reads of a hand's system block (state and error code, supply current, voltage, power and
// temperature, input registers 1800..1804) and of its motor online mask (3020, 3021), each one
// read of one attempt. The hand samples the system block at 5 Hz; the kit sets no limit on how
// often it is read.
#pragma once

#include <cstdint>

#include "modbus/device_ctx.hpp"
#include "proto/zelko/reg_addr_tavi3.hpp"
#include "utils/result.hpp"
#include "zelko/api/motor/tavi3_block_addresses.hpp"
#include "zelko/api/motor/tavi3_register_exchange.hpp"
#include "zelko/api/motor/tavi3_reply_checks.hpp"
#include "zelko/records.hpp"

namespace kx::zelko {

// The whole block: every failure, a short reply included, reads "CommError: Failed to read
// system status" (the read's own error is not shown).
modbus::RegisterCall system_status_read_call(std::uint8_t slave_id);
Result<Tavi3SystemStatus> system_status_reply(RegisterReply reply, const std::uint8_t& slave_id);

// One value of the block (SystemCurrent, SystemVoltage, SystemPower, SystemTemperature): its
// word, unsigned and unscaled; a failed read fails with its own error, an empty reply with "No
// values returned when reading register at address {} from slave {}".
template <proto::RegAddrTavi3 Reg>
modbus::RegisterCall system_value_read_call(std::uint8_t slave_id) {
    return modbus::read_input_call(slave_id, address_of(Reg), 1);
}
template <proto::RegAddrTavi3 Reg>
Result<std::uint16_t> system_value_reply(RegisterReply reply, const std::uint8_t& slave_id) {
    if (!reply.ok()) return std::move(reply).error();
    return first_reply_word(*reply, address_of(Reg), slave_id);
}

// The 32-bit motor online mask: the first word its low half, the second its high half; a reply
// of fewer than two words fails.
modbus::RegisterCall motor_online_read_call(std::uint8_t slave_id);
Result<std::uint32_t> motor_online_reply(RegisterReply reply, const std::uint8_t& slave_id);

}  // namespace kx::zelko
