// Modbus RTU application data units: the request encoder shared by the serial client and the CAN
// FD framing, and the exception codes with the names and messages the kit reports.
#pragma once

#include <cstdint>
#include <string>
#include <variant>
#include <vector>

namespace kx::modbus {

inline constexpr std::uint8_t kFnReadHoldingRegisters = 3;
inline constexpr std::uint8_t kFnReadInputRegisters = 4;
inline constexpr std::uint8_t kFnWriteSingleRegister = 6;
inline constexpr std::uint8_t kFnWriteMultipleRegisters = 16;
// An exception reply echoes the function code with this bit set.
inline constexpr std::uint8_t kExceptionBit = 0x80;

struct ReadInputRegisters {
    std::uint16_t address = 0;
    std::uint16_t count = 0;
};
struct ReadHoldingRegisters {
    std::uint16_t address = 0;
    std::uint16_t count = 0;
};
struct WriteSingleRegister {
    std::uint16_t address = 0;
    std::uint16_t value = 0;
};
struct WriteMultipleRegisters {
    std::uint16_t address = 0;
    std::vector<std::uint16_t> values;
};

using Request = std::variant<ReadInputRegisters, ReadHoldingRegisters, WriteSingleRegister,
                             WriteMultipleRegisters>;

std::uint8_t function_code(const Request& request);
// Function code 3 or 4.
bool reads_registers(const Request& request);

// slave id, function code, address (big-endian), then the count (reads), the value (single
// write) or count, byte count and values (multiple write), then CRC-16/MODBUS low byte first.
// A read or single write is 8 bytes; a multiple write 9 + 2 * count bytes.
std::vector<std::uint8_t> encode_rtu_request(const Request& request, std::uint8_t slave_id);

// How log records write an exception code ("IllegalDataAddress", "Custom(7)").
std::string exception_log_name(std::uint8_t code);
// The error message an exception code becomes ("Illegal data address", "Custom").
std::string exception_message(std::uint8_t code);

}  // namespace kx::modbus
