/*
 * Computes the Modbus CRC-16 one byte at a time from a table built at compile time; empty input
 * gives 0xFFFF.
 */
#include "modbus/crc.hpp"

#include <array>

namespace kx::modbus {

namespace {

constexpr std::array<std::uint16_t, 256> make_table() {
    std::array<std::uint16_t, 256> table{};
    for (unsigned i = 0; i < 256; ++i) {
        std::uint16_t crc = static_cast<std::uint16_t>(i);
        for (int bit = 0; bit < 8; ++bit) {
            crc = (crc & 1u) ? static_cast<std::uint16_t>((crc >> 1) ^ 0xA001u)
                             : static_cast<std::uint16_t>(crc >> 1);
        }
        table[i] = crc;
    }
    return table;
}

constexpr auto kTable = make_table();

}  // namespace

std::uint16_t crc16_modbus(std::span<const std::uint8_t> bytes) {
    std::uint16_t crc = 0xFFFF;
    for (std::uint8_t b : bytes) {
        // The low byte selects the entry and is shifted out: from 0xFFFF, byte 0xFF selects entry
        // 0, which is 0, leaving 0x00FF.
        crc = static_cast<std::uint16_t>((crc >> 8) ^ kTable[(crc ^ b) & 0xFFu]);
    }
    return crc;
}

}  // namespace kx::modbus
