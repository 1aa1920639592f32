// The building blocks of hand settings that are one register exchange each: a call that takes the
// setting's arguments, and the reading of the reply that takes the exchange's outcome followed by
// the same arguments. A DeviceContext method pairs one of each (python/binding/exchange_row.hpp);
// native code carries the call with modbus::carry and reads the reply the same way.
//
// A switch is one holding register written 1 (on) or 0 (off) and read as on when it is not 0; a
// trigger is one holding register to which the word 1 starts a command. Single-register writes
// make one attempt unless a setting says otherwise, so over Modbus RTU a hand that does not answer
// fails the write. Reads of one register are read_register's: two attempts, "Failed, {}" around a
// failed read, its own text for an empty reply.
#pragma once

#include <cstdint>
#include <vector>

#include "modbus/device_ctx.hpp"
#include "proto/zelko/reg_addr_tavi3.hpp"
#include "utils/result.hpp"
#include "zelko/api/motor/tavi3_block_addresses.hpp"

namespace kx::zelko {

using modbus::RegisterReply;

// --- calls ---------------------------------------------------------------------------------------

template <proto::RegAddrTavi3 Reg>
modbus::RegisterCall switch_write_call(std::uint8_t slave_id, bool enabled) {
    return modbus::write_single_call(slave_id, address_of(Reg), switch_word(enabled),
                                     modbus::Delivery::Once);
}

template <proto::RegAddrTavi3 Reg, modbus::Delivery Delivery = modbus::Delivery::Once>
modbus::RegisterCall trigger_call(std::uint8_t slave_id) {
    return modbus::write_single_call(slave_id, address_of(Reg), kTriggerWord, Delivery);
}

template <proto::RegAddrTavi3 Reg>
modbus::RegisterCall register_read_call(std::uint8_t slave_id) {
    return modbus::read_register_call(slave_id, address_of(Reg));
}

// --- replies -------------------------------------------------------------------------------------

// A write: nothing, or the write's error unchanged.
template <class... Args>
Status write_outcome(RegisterReply reply, const Args&...) {
    return modbus::write_outcome(std::move(reply));
}

// The word of a register_read_call.
template <proto::RegAddrTavi3 Reg>
Result<std::uint16_t> register_word(RegisterReply reply, const std::uint8_t& slave_id) {
    return modbus::register_reply_word(std::move(reply), slave_id, address_of(Reg));
}

// A switch read by register_read_call: on when its word is not 0.
template <proto::RegAddrTavi3 Reg>
Result<bool> switch_state(RegisterReply reply, const std::uint8_t& slave_id) {
    Result<std::uint16_t> word = register_word<Reg>(std::move(reply), slave_id);
    if (!word.ok()) return std::move(word).error();
    return switch_on(*word);
}

}  // namespace kx::zelko
