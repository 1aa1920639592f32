#include "modbus/canfd_ctx.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <optional>
#include <string>

#include "modbus/can_hooks.hpp"
#include "modbus/crc.hpp"
#include "modbus/op_text.hpp"
#include "modbus/rtu_frame.hpp"
#include "utils/logging/log.hpp"
#include "utils/runtime/clock.hpp"
#include "utils/text_render.hpp"

namespace kx::modbus {

namespace {

constexpr const char* kLogTarget = "kx_tavi3_sdk::modbus::canfd_ctx";

// A hook or host callable slower than this is worth a warning.
constexpr std::int64_t kSlowCallbackMs = 120;

// The receive hooks ignore this argument; the host receive callable sees it.
constexpr std::uint32_t kReceiveFlag = 1;

std::int64_t elapsed_ms(rt::Clock::time_point since) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(rt::Clock::now() - since).count();
}

std::string frame_for_log(std::span<const std::uint8_t> frame) {
    return frame_touches_secret(frame) ? std::string("<redacted>") : text::hex_bytes(frame);
}

// The request field of `frame` at `at` (two bytes, big-endian), if the frame holds it.
std::optional<std::uint16_t> request_word(std::span<const std::uint8_t> frame, std::size_t at) {
    if (frame.size() < at + 2) return std::nullopt;
    return static_cast<std::uint16_t>((frame[at] << 8) | frame[at + 1]);
}

// A well-formed answer may still be another request's: a reply that arrived late, or one meant
// for another master. It is taken only when everything the protocol echoes agrees with the
// request: the slave id, the byte count of a read (two per register asked for), the address and
// value or count of a write. (Over the serial line a short read reply is taken as the list it
// holds; here the framing can tell, and a CAN FD link may hold other requests' replies.)
Status check_answer_belongs(std::span<const std::uint8_t> request,
                            const std::vector<std::uint8_t>& data) {
    const std::uint8_t function = request[1];
    // A request to the broadcast id 0 is answered by whichever hand hears it.
    if (request[0] != 0 && data[0] != request[0]) {
        return Error::runtime(
            fmt::format("Invalid slave id in reply: expected {}, got {}", request[0], data[0]));
    }
    if (function == kFnReadHoldingRegisters || function == kFnReadInputRegisters) {
        const auto count = request_word(request, 4);
        const std::size_t expected = count ? 2u * *count : 0u;
        if (!count || data[2] != expected) {
            return Error::runtime(
                fmt::format("Invalid byte count in reply: expected {}, got {}", expected, data[2]));
        }
        return {};
    }
    if (!echoes_write(request, data)) return Error::runtime(echo_mismatch_text(request, data));
    return {};
}

// `secret`: the request wrote a key register, so the answer (a write echo carries the value) is
// not dumped to the log either.
Result<std::vector<std::uint16_t>> decode_answer(std::uint8_t slave_id,
                                                 std::span<const std::uint8_t> request, bool secret,
                                                 const CanFrame& answer) {
    const std::vector<std::uint8_t>& data = answer.data;
    if (answer.can_id == 0 || data.empty()) return Error::runtime("No response from slave");
    KX_DEBUG(kLogTarget, "slave_id: 0x{:X}, resp_can_id: 0x{:X}, master_id: {}, device_id: {}",
             slave_id, answer.can_id, (answer.can_id >> 8) & 0xFF, (answer.can_id >> 16) & 0xFF);
    if (data.size() < 5) {
        return Error::runtime(
            fmt::format("Invalid data length, expected at least 5 bytes, got {}", data.size()));
    }
    // A one-byte frame has no function code; no answer can match it then.
    if (request.size() < 2 || data[1] != request[1]) {
        return Error::runtime("Invalid function code");
    }
    const std::uint8_t function = request[1];

    const bool is_read = function == kFnReadHoldingRegisters || function == kFnReadInputRegisters;
    const bool is_write =
        function == kFnWriteSingleRegister || function == kFnWriteMultipleRegisters;
    std::size_t crc_pos = 0;
    if (is_read) {
        const std::size_t byte_count = data[2];
        if (byte_count % 2 != 0) {
            return Error::runtime(
                fmt::format("Invalid byte count, expected even number, got {}", byte_count));
        }
        if (data.size() < byte_count + 5) {
            return Error::runtime(
                fmt::format("Invalid response: byte_count={} requires {} bytes, but data.len={}",
                            byte_count, byte_count + 5, data.size()));
        }
        crc_pos = byte_count + 3;
    } else if (is_write) {
        if (data.size() < 8) {
            return Error::runtime(fmt::format(
                "Invalid write response length, expected at least 8 bytes, got {}", data.size()));
        }
        crc_pos = 6;
    } else {
        // Only frames of the four supported function codes are ever sent.
        return std::vector<std::uint16_t>{};
    }

    const std::uint16_t received =
        static_cast<std::uint16_t>(data[crc_pos] | (data[crc_pos + 1] << 8));
    const std::uint16_t computed = crc16_modbus(std::span(data).first(crc_pos));
    if (received != computed) {
        return Error::runtime(fmt::format(
            "crc check failed, expected: 0x{:02X}, calculated: 0x{:02X}", received, computed));
    }
    KX_TRY(check_answer_belongs(request, data));
    KX_TRACE(kLogTarget, "Received values: {}, end: {}",
             secret ? std::string("<redacted>") : text::hex_bytes(data), crc_pos);
    if (is_write) return std::vector<std::uint16_t>{};
    return words_from_be_bytes(std::span(data).subspan(3, crc_pos - 3));
}

template <class ReadOne>
Result<std::vector<std::uint16_t>> read_in_chunks(std::uint16_t address, std::uint16_t count,
                                                  ReadOne&& read_one) {
    if (count <= kCanFdMaxReadRegisters) return read_one(address, count);
    std::vector<std::uint16_t> words;
    words.reserve(count);
    for (std::size_t offset = 0; offset < count; offset += kCanFdMaxReadRegisters) {
        const auto chunk = static_cast<std::uint16_t>(
            std::min<std::size_t>(kCanFdMaxReadRegisters, count - offset));
        auto part = read_one(static_cast<std::uint16_t>(address + offset), chunk);
        if (!part.ok()) return std::move(part).error();
        words.insert(words.end(), part->begin(), part->end());
    }
    return words;
}

}  // namespace

std::size_t canfd_padded_length(std::size_t length) {
    if (length <= 8) return length;
    for (std::size_t valid : {12, 16, 20, 24, 32, 48, 64}) {
        if (length <= valid) return valid;
    }
    return kCanFdMaxDataLength;
}

std::uint32_t canfd_request_id(std::uint8_t slave_id, std::uint8_t master_id,
                               std::size_t frame_length) {
    return static_cast<std::uint32_t>(slave_id) * 65536u +
           static_cast<std::uint32_t>(master_id) * 256u + static_cast<std::uint32_t>(frame_length);
}

Result<std::vector<std::uint16_t>> canfd_exchange(std::uint8_t master_id, std::uint8_t slave_id,
                                                  std::span<const std::uint8_t> frame,
                                                  const rt::StopToken& token) {
    if (frame.size() > kCanFdMaxDataLength) return Error::runtime("Data length exceeds 64 bytes");
    if (frame.empty()) {
        return Error::runtime(
            fmt::format("Invalid can_dlc length, expected 0~64 bytes, got {}", frame.size()));
    }
    const std::uint32_t can_id = canfd_request_id(slave_id, master_id, frame.size());
    // A reply left over from an abandoned exchange of this identifier must not answer this one.
    KX_TRY(settle_can_reply(slave_id, can_id, token));

    const std::size_t padded_length = canfd_padded_length(frame.size());
    KX_DEBUG(kLogTarget, "canfd send, can_id: 0x{:X}, data: {}, len: {}, dlc: {}", can_id,
             frame_for_log(frame), frame.size(), padded_length);
    std::vector<std::uint8_t> padded(frame.begin(), frame.end());
    padded.resize(padded_length, 0);

    const auto tx_start = rt::Clock::now();
    bool handed_over = false;
    if (Status sent = send_can_frame(slave_id, can_id, std::move(padded), handed_over);
        !sent.ok()) {
        if (handed_over) abandon_can_reply(slave_id, can_id);
        return std::move(sent).error();
    }
    if (const auto ms = elapsed_ms(tx_start); ms >= kSlowCallbackMs) {
        KX_WARN(kLogTarget, "CANFD tx callback took {}ms: slave_id=0x{:02X}, can_id=0x{:08X}", ms,
                slave_id, can_id);
    }

    const auto rx_start = rt::Clock::now();
    auto answer = receive_can_frame(slave_id, can_id, kReceiveFlag);
    if (!answer.ok()) {
        abandon_can_reply(slave_id, can_id);
        return std::move(answer).error();
    }
    if (const auto ms = elapsed_ms(rx_start); ms >= kSlowCallbackMs) {
        KX_WARN(kLogTarget,
                "CANFD rx callback took {}ms: slave_id=0x{:02X}, expected_can_id=0x{:08X}", ms,
                slave_id, can_id);
    }
    auto words = decode_answer(slave_id, frame, frame_touches_secret(frame), *answer);
    if (!words.ok()) abandon_can_reply(slave_id, can_id);
    return words;
}

Status canfd_write_registers_future(std::uint8_t master_id, std::uint8_t slave_id,
                                    std::uint16_t address, std::span<const std::uint16_t> values,
                                    const rt::StopToken& token) {
    const auto frame = encode_rtu_request(
        WriteMultipleRegisters{address, std::vector<std::uint16_t>(values.begin(), values.end())},
        slave_id);
    auto words = canfd_exchange(master_id, slave_id, frame, token);
    if (!words.ok()) return std::move(words).error();
    return {};
}

Result<std::vector<std::uint16_t>> canfd_read_registers_future(std::uint8_t master_id,
                                                               std::uint8_t slave_id,
                                                               std::uint16_t address,
                                                               std::uint16_t count,
                                                               const rt::StopToken& token) {
    return canfd_exchange(master_id, slave_id,
                          encode_rtu_request(ReadInputRegisters{address, count}, slave_id), token);
}

Result<std::vector<std::uint16_t>> canfd_read_holding_registers_future(std::uint8_t master_id,
                                                                       std::uint8_t slave_id,
                                                                       std::uint16_t address,
                                                                       std::uint16_t count,
                                                                       const rt::StopToken& token) {
    return canfd_exchange(master_id, slave_id,
                          encode_rtu_request(ReadHoldingRegisters{address, count}, slave_id),
                          token);
}

Status canfd_write_multiple_registers(std::uint8_t master_id, std::uint8_t slave_id,
                                      std::uint16_t address, std::span<const std::uint16_t> values,
                                      const rt::StopToken& token) {
    const auto count = static_cast<std::uint16_t>(values.size());
    if (count <= kCanFdMaxWriteRegisters) {
        return canfd_write_registers_future(master_id, slave_id, address, values.first(count),
                                            token);
    }
    for (std::size_t offset = 0; offset < count; offset += kCanFdMaxWriteRegisters) {
        const std::size_t chunk = std::min<std::size_t>(kCanFdMaxWriteRegisters, count - offset);
        KX_TRY(canfd_write_registers_future(master_id, slave_id,
                                            static_cast<std::uint16_t>(address + offset),
                                            values.subspan(offset, chunk), token));
    }
    return {};
}

Result<std::vector<std::uint16_t>> canfd_read_holding_registers(std::uint8_t master_id,
                                                                std::uint8_t slave_id,
                                                                std::uint16_t address,
                                                                std::uint16_t count,
                                                                const rt::StopToken& token) {
    return read_in_chunks(address, count, [&](std::uint16_t at, std::uint16_t n) {
        return canfd_read_holding_registers_future(master_id, slave_id, at, n, token);
    });
}

Result<std::vector<std::uint16_t>> canfd_read_input_registers(std::uint8_t master_id,
                                                              std::uint8_t slave_id,
                                                              std::uint16_t address,
                                                              std::uint16_t count,
                                                              const rt::StopToken& token) {
    return read_in_chunks(address, count, [&](std::uint16_t at, std::uint16_t n) {
        return canfd_read_registers_future(master_id, slave_id, at, n, token);
    });
}

}  // namespace kx::modbus
