// Register requests over CAN FD: each request is one Modbus RTU frame in the data field of one
// CAN FD frame, identifier slave id << 16 | master id << 8 | unpadded length; the answer is a
// Modbus RTU reply frame, checked and decoded here. Writes go in frames of at most 27 registers,
// reads in frames of at most 29 (the largest that fit 64 data bytes).
//
// Everything here is synchronous: a call returns when the adapter hook or host callable returns.
// A request takes only the answer to itself (reply_marks.hpp): it first waits for its turn on the
// link that receives and for a quiet link where a reply still owed could pass for its answer;
// these waits are its stop points, and a stopped token ends them with Error::cancelled() before
// anything is sent.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "modbus/rtu_frame.hpp"
#include "serial/late_replies.hpp"
#include "utils/result.hpp"
#include "utils/runtime/stop_token.hpp"

namespace kx::modbus {

inline constexpr std::size_t kCanFdMaxWriteRegisters = 27;
inline constexpr std::size_t kCanFdMaxReadRegisters = 29;
inline constexpr std::size_t kCanFdMaxDataLength = 64;

// The valid CAN FD data length that holds `length` bytes: 1..8 as they are, then 12, 16, 20,
// 24, 32, 48, 64. Lengths above 64 give 64.
std::size_t canfd_padded_length(std::size_t length);

// slave id × 65536 + master id × 256 + unpadded frame length.
std::uint32_t canfd_request_id(std::uint8_t slave_id, std::uint8_t master_id,
                               std::size_t frame_length);

// One request and its answer: takes its turn and waits for a quiet link (above), pads and sends
// `frame` (1..64 bytes), receives the answer, checks it in the fixed order (no answer, length,
// function code, byte count, CRC) and then that it is this request's (slave id, byte count of a
// read, echo of a write), and returns the register words of a read, or an empty list for a write.
// From the moment its frame was given to the transmit step its replies are owed, until it took
// an answer that was surely its own or a quiet time after its bound. `question`: what it asks
// (serial/late_replies.hpp).
Result<std::vector<std::uint16_t>> canfd_exchange(
    std::uint8_t master_id, std::uint8_t slave_id, std::span<const std::uint8_t> frame,
    const rt::StopToken& token, serial::Question question = serial::Question::Other);

// Waits, sending nothing, until a request of `master_id` to `slave_id` asking `question` could go
// out: its turn, then the wait for a quiet link. A stop point, for a caller whose requests share
// a bound of its own.
Status canfd_wait_quiet(std::uint8_t master_id, std::uint8_t slave_id, serial::Question question,
                        const rt::StopToken& token);

// One register call in as many frames as it needs: a read of more than 29 registers or a write
// of more than 27 in consecutive frames at 16-bit addresses (see below), a single register in one
// frame of function code 6. The words of a read, an empty list for a write.
Result<std::vector<std::uint16_t>> canfd_transfer(
    std::uint8_t master_id, std::uint8_t slave_id, const Request& request,
    const rt::StopToken& token, serial::Question question = serial::Question::Other);

// One frame each: function code 16 (the answer's words are dropped), 4 and 3.
Status canfd_write_registers_future(std::uint8_t master_id, std::uint8_t slave_id,
                                    std::uint16_t address, std::span<const std::uint16_t> values,
                                    const rt::StopToken& token);
Result<std::vector<std::uint16_t>> canfd_read_registers_future(std::uint8_t master_id,
                                                               std::uint8_t slave_id,
                                                               std::uint16_t address,
                                                               std::uint16_t count,
                                                               const rt::StopToken& token);
Result<std::vector<std::uint16_t>> canfd_read_holding_registers_future(std::uint8_t master_id,
                                                                       std::uint8_t slave_id,
                                                                       std::uint16_t address,
                                                                       std::uint16_t count,
                                                                       const rt::StopToken& token);

// Chunks of 27 values at address + 27 × i (16-bit arithmetic), in order; the first failing chunk
// ends the write with its error (earlier chunks stay written).
Status canfd_write_multiple_registers(std::uint8_t master_id, std::uint8_t slave_id,
                                      std::uint16_t address, std::span<const std::uint16_t> values,
                                      const rt::StopToken& token);

// Chunks of 29 registers at address + 29 × i, words appended in order; the first failing chunk
// ends the read with its error and the words gathered so far are dropped.
Result<std::vector<std::uint16_t>> canfd_read_holding_registers(std::uint8_t master_id,
                                                                std::uint8_t slave_id,
                                                                std::uint16_t address,
                                                                std::uint16_t count,
                                                                const rt::StopToken& token);
// The same for input registers (function code 4).
Result<std::vector<std::uint16_t>> canfd_read_input_registers(std::uint8_t master_id,
                                                              std::uint8_t slave_id,
                                                              std::uint16_t address,
                                                              std::uint16_t count,
                                                              const rt::StopToken& token);

}  // namespace kx::modbus
