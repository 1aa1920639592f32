/*
 * Pins the bytes of Modbus RTU requests and the texts for exception codes against fixed values,
 * with no line or client involved. The CRC is checked first on known inputs, because the encoder
 * test then uses the same function to work out the two bytes that should end each frame. A frame
 * given as literal bytes ties the two together.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "modbus/crc.hpp"
#include "modbus/rtu_frame.hpp"

namespace {

using kx::modbus::crc16_modbus;
using kx::modbus::encode_rtu_request;
using Bytes = std::vector<std::uint8_t>;

TEST(ModbusCrc, MatchesPublishedCheckValues) {
    const std::string check = "123456789";
    // The iterators leave out the string's terminating NUL, so the CRC covers exactly the nine
    // digits.
    EXPECT_EQ(crc16_modbus(Bytes(check.begin(), check.end())), 0x4B37);
    // The classic "read 10 holding registers from slave 1" frame ends in C5 CD.
    EXPECT_EQ(crc16_modbus(Bytes{0x01, 0x03, 0x00, 0x00, 0x00, 0x0A}), 0xCDC5);
    // With no bytes to fold in, the CRC's start value comes back unchanged, as no final XOR is
    // applied.
    EXPECT_EQ(crc16_modbus(Bytes{}), 0xFFFF);
}

TEST(ModbusRtuEncoder, EncodesEachFunctionCode) {
    struct Case {
        const char* name;
        kx::modbus::Request request;
        std::uint8_t slave;
        Bytes expected_without_crc;
    };
    // Register fields go high byte first: address 2030 is 0x07EE and so 07 EE, count 111 is 00 6F.
    const std::vector<Case> cases = {
        {"read holding",
         kx::modbus::ReadHoldingRegisters{0x0000, 0x000A},
         0x01,
         {0x01, 0x03, 0x00, 0x00, 0x00, 0x0A}},
        {"read input",
         kx::modbus::ReadInputRegisters{2030, 111},
         0x7E,
         {0x7E, 0x04, 0x07, 0xEE, 0x00, 0x6F}},
        {"write single",
         kx::modbus::WriteSingleRegister{1000, 0xBEEF},
         0x02,
         {0x02, 0x06, 0x03, 0xE8, 0xBE, 0xEF}},
        {"write multiple",
         kx::modbus::WriteMultipleRegisters{1000, {5, 0, 100}},
         0x01,
         {0x01, 0x10, 0x03, 0xE8, 0x00, 0x03, 0x06, 0x00, 0x05, 0x00, 0x00, 0x00, 0x64}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Bytes frame = encode_rtu_request(c.request, c.slave);
        // Fatal on a mismatch, since the lines below step back two bytes from the end of the
        // frame.
        ASSERT_EQ(frame.size(), c.expected_without_crc.size() + 2);
        EXPECT_EQ(Bytes(frame.begin(), frame.end() - 2), c.expected_without_crc);
        const std::uint16_t crc = crc16_modbus(c.expected_without_crc);
        EXPECT_EQ(frame[frame.size() - 2], crc & 0xFF) << "CRC goes low byte first";
        EXPECT_EQ(frame[frame.size() - 1], crc >> 8);
    }
    // Published frame: 01 03 00 00 00 0A C5 CD.
    EXPECT_EQ(encode_rtu_request(kx::modbus::ReadHoldingRegisters{0, 10}, 1),
              (Bytes{0x01, 0x03, 0x00, 0x00, 0x00, 0x0A, 0xC5, 0xCD}));
}

TEST(ModbusRtuEncoder, WriteMultipleLengthIsNinePlusTwicePerRegister) {
    const std::vector<std::uint16_t> values(27, 0x1234);
    const Bytes frame = encode_rtu_request(kx::modbus::WriteMultipleRegisters{0, values}, 1);
    // Slave, function, address (2), count (2), byte count and CRC (2) make 9; 27 registers add 54,
    // giving 63.
    EXPECT_EQ(frame.size(), 63u);
    EXPECT_EQ(frame[6], 54);  // byte count
}

TEST(ModbusExceptions, NamesAndMessages) {
    struct Case {
        std::uint8_t code;
        const char* log_name;
        const char* message;
    };
    // A code without a name of its own keeps its number in the log name only; the message is plain
    // "Custom".
    const Case cases[] = {
        {1, "IllegalFunction", "Illegal function"},
        {2, "IllegalDataAddress", "Illegal data address"},
        {3, "IllegalDataValue", "Illegal data value"},
        {4, "ServerDeviceFailure", "Server device failure"},
        {5, "Acknowledge", "Acknowledge"},
        {6, "ServerDeviceBusy", "Server device busy"},
        {8, "MemoryParityError", "Memory parity error"},
        {10, "GatewayPathUnavailable", "Gateway path unavailable"},
        {11, "GatewayTargetDevice", "Gateway target device failed to respond"},
        {7, "Custom(7)", "Custom"},
        {0, "Custom(0)", "Custom"},
        {255, "Custom(255)", "Custom"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(kx::modbus::exception_log_name(c.code), c.log_name);
        EXPECT_EQ(kx::modbus::exception_message(c.code), c.message);
    }
}

}  // namespace
