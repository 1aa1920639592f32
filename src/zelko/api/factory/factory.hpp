// Factory operations: the key that unlocks a hand's factory-only registers, and the hand's serial
// number. Both pack the caller's text into the 10 registers of a device text (string_to_registers,
// utils/string_utils.hpp) and write them; the
// kit keeps no key and checks neither text.
//
// The key is a secret: the register layer shows a write of registers 90..99 as
// "data: <redacted>" in every record and error text, and nothing here logs it.
//
// Both run while the caller holds the context's lock, and only on a context with a bus of its
// own (a Modbus RTU client or CAN FD): one carried by the host's callables alone is refused with
// "Operation requires Modbus or CAN FD protocol" before anything is written. Records go to
// `kx_tavi3_sdk::zelko::api::factory`.
#pragma once

#include <cstdint>
#include <string>

#include "utils/result.hpp"
#include "utils/runtime/stop_token.hpp"
#include "zelko/device.hpp"

namespace kx::zelko {

// The packed key to registers 90..99 in one write with retry (over Modbus RTU at most two
// attempts, then "{} failed after {} attempts"; an exception reply fails at once).
Status factory_set_key(DeviceState& state, std::uint8_t slave_id, const std::string& operation_key,
                       const rt::StopToken& token);

// Info "Setting Tavi3 device SN: {}, addr: {}", then the packed serial number to registers
// 121..130 in one write without retry (over Modbus RTU a silent hand only gives a Warn record;
// an exception reply fails).
Status factory_set_device_sn(DeviceState& state, std::uint8_t slave_id, const std::string& sn,
                             const rt::StopToken& token);

}  // namespace kx::zelko
