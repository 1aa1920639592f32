// A hand's own bus settings: the bit rates of its RS-485 and CAN FD ports and its slave id, each
// in one holding register. Writing them changes only the hand; the context's own transport stays
// as it is, and the kit keeps no record of a new slave id.
//
// The registers hold codes, not the rates: RS-485 1, 2, 3, 5 Mbit/s are 0, 1, 2, 4 (3 stands for
// no rate), CAN FD 1, 2, 4, 5 Mbit/s are 0, 1, 2, 3. A code that stands for no rate fails its read.
#pragma once

#include <cstdint>

#include "modbus/register_link.hpp"
#include "proto/zelko/enums.hpp"
#include "utils/result.hpp"
#include "zelko/api/motor/tavi3_register_exchange.hpp"

namespace kx::zelko {

std::uint16_t rs485_baud_code(proto::Baudrate rate);
std::uint16_t canfd_baud_code(proto::BaudrateCAN rate);
// Fail with "Invalid RS485 baudrate register value: {}" and "Invalid CANFD baudrate register
// value: {}" for a code that stands for no rate.
Result<proto::Baudrate> rs485_baudrate_of_code(std::uint16_t code);
Result<proto::BaudrateCAN> canfd_baudrate_of_code(std::uint16_t code);

// Writes of one attempt.
modbus::RegisterCall rs485_baudrate_write_call(std::uint8_t slave_id, proto::Baudrate rate);
modbus::RegisterCall canfd_baudrate_write_call(std::uint8_t slave_id, proto::BaudrateCAN rate);
// `new_slave_id` goes to the hand addressed by `slave_id`, unchecked.
modbus::RegisterCall slave_id_write_call(std::uint8_t slave_id, std::uint8_t new_slave_id);

// The replies of register_read_call<Rs485Baudrate>, <CanFdBaudrate> and <SlaveId>; a slave id is
// the low 8 bits of its word.
Result<proto::Baudrate> rs485_baudrate_reply(RegisterReply reply, const std::uint8_t& slave_id);
Result<proto::BaudrateCAN> canfd_baudrate_reply(RegisterReply reply, const std::uint8_t& slave_id);
Result<std::uint8_t> slave_id_reply(RegisterReply reply, const std::uint8_t& slave_id);

}  // namespace kx::zelko
