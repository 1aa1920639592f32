/*
 * Turns a request variant into the bytes of a Modbus RTU frame, and exception codes into text.
 * encode_rtu_request puts the slave id and the result of function_code first, lets a visitor
 * append the fields of the alternative held, and adds the CRC over those bytes last. The functions
 * keep no state between calls.
 */
#include "modbus/rtu_frame.hpp"

#include <fmt/format.h>

#include "modbus/crc.hpp"

namespace kx::modbus {

namespace {

// High byte first: 0x1234 appends 0x12, then 0x34. The CRC goes out the other way round, so it
// must not be written through here.
void put_u16(std::vector<std::uint8_t>& out, std::uint16_t v) {
    out.push_back(static_cast<std::uint8_t>(v >> 8));
    out.push_back(static_cast<std::uint8_t>(v & 0xFF));
}

// Merges lambdas into one visitor by inheriting their call operators. std::visit must find a match
// for each alternative, so a type added to Request stops both visitors below from compiling until
// they handle it.
template <class... Ts>
struct Overloaded : Ts... {
    using Ts::operator()...;
};
template <class... Ts>
Overloaded(Ts...) -> Overloaded<Ts...>;

}  // namespace

std::uint8_t function_code(const Request& request) {
    return std::visit(Overloaded{
                          [](const ReadInputRegisters&) { return kFnReadInputRegisters; },
                          [](const ReadHoldingRegisters&) { return kFnReadHoldingRegisters; },
                          [](const WriteSingleRegister&) { return kFnWriteSingleRegister; },
                          [](const WriteMultipleRegisters&) { return kFnWriteMultipleRegisters; },
                      },
                      request);
}

// Unlike the visitors, this compiles unchanged when Request gains an alternative and answers false
// for it.
bool reads_registers(const Request& request) {
    return std::holds_alternative<ReadInputRegisters>(request) ||
           std::holds_alternative<ReadHoldingRegisters>(request);
}

std::vector<std::uint8_t> encode_rtu_request(const Request& request, std::uint8_t slave_id) {
    std::vector<std::uint8_t> out;
    // The fixed part of a multiple write: slave id 1, function code 1, address 2, count 2, byte
    // count 1, CRC 2.
    out.reserve(9);
    out.push_back(slave_id);
    out.push_back(function_code(request));
    std::visit(Overloaded{
                   [&](const ReadInputRegisters& r) {
                       put_u16(out, r.address);
                       put_u16(out, r.count);
                   },
                   [&](const ReadHoldingRegisters& r) {
                       put_u16(out, r.address);
                       put_u16(out, r.count);
                   },
                   [&](const WriteSingleRegister& r) {
                       put_u16(out, r.address);
                       put_u16(out, r.value);
                   },
                   [&](const WriteMultipleRegisters& r) {
                       const auto count = static_cast<std::uint16_t>(r.values.size());
                       out.reserve(9 + 2 * r.values.size());
                       put_u16(out, r.address);
                       put_u16(out, count);
                       out.push_back(static_cast<std::uint8_t>(2u * count));
                       for (std::uint16_t v : r.values) put_u16(out, v);
                   },
               },
               request);
    // Must run before the two pushes below, as the checksum covers what the buffer holds. A CRC of
    // 0x1234 goes out as 0x34, 0x12.
    const std::uint16_t crc = crc16_modbus(out);
    out.push_back(static_cast<std::uint8_t>(crc & 0xFF));
    out.push_back(static_cast<std::uint8_t>(crc >> 8));
    return out;
}

std::string exception_log_name(std::uint8_t code) {
    switch (code) {
        case 1:
            return "IllegalFunction";
        case 2:
            return "IllegalDataAddress";
        case 3:
            return "IllegalDataValue";
        case 4:
            return "ServerDeviceFailure";
        case 5:
            return "Acknowledge";
        case 6:
            return "ServerDeviceBusy";
        case 8:
            return "MemoryParityError";
        case 10:
            return "GatewayPathUnavailable";
        case 11:
            return "GatewayTargetDevice";
        default:
            // fmt prints a std::uint8_t as a number, not as a character, so code 9 gives
            // "Custom(9)".
            return fmt::format("Custom({})", code);
    }
}

std::string exception_message(std::uint8_t code) {
    switch (code) {
        case 1:
            return "Illegal function";
        case 2:
            return "Illegal data address";
        case 3:
            return "Illegal data value";
        case 4:
            return "Server device failure";
        case 5:
            return "Acknowledge";
        case 6:
            return "Server device busy";
        case 8:
            return "Memory parity error";
        case 10:
            return "Gateway path unavailable";
        case 11:
            return "Gateway target device failed to respond";
        default:
            // The number is dropped: 7 and 9 read alike here and differ only in
            // exception_log_name.
            return "Custom";
    }
}

}  // namespace kx::modbus
