// CRC-16/MODBUS, the checksum that closes every Modbus RTU frame on the serial line and inside
// CAN FD frames.
#pragma once

#include <cstdint>
#include <span>

namespace kx::modbus {

// Reflected polynomial 0xA001, initial value 0xFFFF, no final XOR. On the wire the result goes
// low byte first.
std::uint16_t crc16_modbus(std::span<const std::uint8_t> bytes);

}  // namespace kx::modbus
