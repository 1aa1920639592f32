// Small register reads and writes of a hand: its identity texts, each motor's serial number, its
// side, and the write that clears all motor errors. Every read is one attempt; each operation
// runs while its caller has exclusive use of `state`.
#pragma once

#include <cstdint>
#include <string>

#include "proto/zelko/enums.hpp"
#include "proto/zelko/reg_addr_tavi3.hpp"
#include "utils/result.hpp"
#include "utils/runtime/stop_token.hpp"
#include "zelko/api/motor/tavi3_block_addresses.hpp"
#include "zelko/api/motor/tavi3_register_exchange.hpp"
#include "zelko/device.hpp"

namespace kx::zelko {

inline constexpr std::uint16_t kHandTypeRegister = address_of(proto::RegAddrTavi3::HandType);
inline constexpr std::uint16_t kClearMotorErrorRegister =
    address_of(proto::RegAddrTavi3::ClearMotorError);
inline constexpr std::uint16_t kFirmwareVersionRegister =
    address_of(proto::RegAddrTavi3::FirmwareVersion);
inline constexpr std::uint16_t kHardwareVersionRegister =
    address_of(proto::RegAddrTavi3::HardwareVersion);
inline constexpr std::uint16_t kSerialNumberRegister =
    address_of(proto::RegAddrTavi3::SerialNumber);
inline constexpr std::uint16_t kMotor0SnRegister = address_of(proto::RegAddrTavi3::Motor0Sn);
inline constexpr std::uint16_t kMaxMotorId = 20;
// Each motor's serial number takes ten registers, the next motor's follow.
static_assert(address_of(proto::RegAddrTavi3::Motor20Sn) == kMotor0SnRegister + 10 * kMaxMotorId);

// The side as read_hand_type gives it to Python: a plain number, that of the SkuType member of the
// side's medium hand.
inline constexpr auto kHandRight = static_cast<std::uint16_t>(proto::SkuType::MediumRight);
inline constexpr auto kHandLeft = static_cast<std::uint16_t>(proto::SkuType::MediumLeft);

// Device text of 10 input registers (a short reply gives a shorter text, an empty one the empty
// text); a failed read yields the register layer's error unchanged.
Result<std::string> read_firmware_version(DeviceState& state, std::uint8_t slave_id,
                                          const rt::StopToken& token);
Result<std::string> read_hardware_version(DeviceState& state, std::uint8_t slave_id,
                                          const rt::StopToken& token);
Result<std::string> read_serial_number(DeviceState& state, std::uint8_t slave_id,
                                       const rt::StopToken& token);

// The hardware and firmware version reads as their call and the text of the reply, for methods
// that are that one exchange.
modbus::RegisterCall hardware_version_read_call(std::uint8_t slave_id);
modbus::RegisterCall firmware_version_read_call(std::uint8_t slave_id);
Result<std::string> device_text_reply(RegisterReply reply, const std::uint8_t& slave_id);

// The serial number of motor 0..20 (10 input registers at 3060 + 10 x motor_id). A larger id
// fails with "motor_id must be 0..20" before any bus traffic.
Result<std::string> read_motor_serial_number(DeviceState& state, std::uint8_t slave_id,
                                             std::uint16_t motor_id, const rt::StopToken& token);

// Holding register 101, one attempt: 1 (right) when the word is 1, else 2 (left). An empty reply
// fails with "No values returned when reading register at address 101 from slave {}".
Result<std::uint16_t> read_hand_type(DeviceState& state, std::uint8_t slave_id,
                                     const rt::StopToken& token);
// read_hand_type as its call and the reading of its reply.
modbus::RegisterCall hand_type_read_call(std::uint8_t slave_id);
Result<std::uint16_t> hand_type_reply(RegisterReply reply, const std::uint8_t& slave_id);

// Writes 1 to register 117 without retry: over Modbus RTU a silent hand only gives a Warn record,
// while an exception reply fails.
Status clear_motor_errors(DeviceState& state, std::uint8_t slave_id, const rt::StopToken& token);

}  // namespace kx::zelko
