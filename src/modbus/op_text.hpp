// Operation texts of the register operations: the Trace record of each call and the prefix of
// its log records and errors, e.g. "slave[1] read_holding_registers(address: 1000, count: 1)".
//
// The factory key lives in the ten registers from FactoryKey on (90..99). A write that touches any
// of them shows "data: <redacted>" instead of its values, so the key never reaches a log or an
// error text.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

#include "modbus/rtu_frame.hpp"
#include "proto/zelko/reg_addr_tavi3.hpp"

namespace kx::modbus {

inline constexpr auto kSecretFirstRegister =
    static_cast<std::uint16_t>(proto::RegAddrTavi3::FactoryKey);
inline constexpr std::uint16_t kSecretLastRegister = kSecretFirstRegister + 9;
inline constexpr const char* kRedacted = "<redacted>";
inline constexpr const char* kRedactedData = "data: <redacted>";

// Whether writing `count` registers from `address` on (register numbers wrap at 16 bits, as
// chunked CAN FD writes compute them) touches one of the secret registers.
bool write_touches_secret(std::uint16_t address, std::size_t count);

// Whether a Modbus RTU request frame is a write (function code 6 or 16) that touches one.
bool frame_touches_secret(std::span<const std::uint8_t> frame);

// Bytes as the log shows them, "[7E, 03]", or "<redacted>" when `secret`: the one loggable form
// of a request, a reply or a frame on every road.
std::string loggable_bytes(std::span<const std::uint8_t> bytes, bool secret);
// A Modbus RTU request frame (or the data of a CAN FD frame that carries one) as the log shows
// it: redacted when it writes the key.
std::string loggable_frame(std::span<const std::uint8_t> frame);

// How an operation text names its call: by its request, or, for the firmware update's block
// write, by the block's address and length.
enum class TextForm : std::uint8_t { Request, BlockWithTimeout };

// The operation text of a call of `request` to `slave_id`, one of the texts below.
std::string operation_text(std::uint8_t slave_id, const Request& request, TextForm form);

std::string write_multiple_text(std::uint8_t slave_id, std::uint16_t address,
                                std::span<const std::uint16_t> values);
std::string write_single_text(std::uint8_t slave_id, std::uint16_t address, std::uint16_t value);
std::string read_input_text(std::uint8_t slave_id, std::uint16_t address, std::uint16_t count);
std::string read_holding_text(std::uint8_t slave_id, std::uint16_t address, std::uint16_t count);
std::string write_with_timeout_text(std::uint8_t slave_id, std::uint16_t address, std::size_t len);

}  // namespace kx::modbus
