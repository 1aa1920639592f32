#include "modbus/canfd_ctx.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include "modbus/can_hooks.hpp"
#include "modbus/op_text.hpp"
#include "modbus/reply_frame.hpp"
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

// The framing's words for an answer it refuses.
Error refused(const ModbusReply& reply, const ReplyFault& fault) {
    switch (fault.kind) {
        case ReplyFault::Kind::ShorterThanAnyReply:
            return Error::runtime(
                fmt::format("Invalid data length, expected at least 5 bytes, got {}", fault.got));
        case ReplyFault::Kind::OtherFunction:
            return Error::runtime("Invalid function code");
        case ReplyFault::Kind::OddByteCount:
            return Error::runtime(
                fmt::format("Invalid byte count, expected even number, got {}", fault.got));
        case ReplyFault::Kind::ShorterThanAnnounced:
            if (reply.answers_write()) {
                return Error::runtime(fmt::format(
                    "Invalid write response length, expected at least 8 bytes, got {}", fault.got));
            }
            return Error::runtime(
                fmt::format("Invalid response: byte_count={} requires {} bytes, but data.len={}",
                            fault.expected - 5, fault.expected, fault.got));
        case ReplyFault::Kind::BadCrc:
            return Error::runtime(
                fmt::format("crc check failed, expected: 0x{:02X}, calculated: 0x{:02X}",
                            fault.expected, fault.got));
        default:
            return Error::runtime(other_request_text(reply, fault));
    }
}

// The framing is checked first, in a fixed order; an exception answer counts as a wrong function
// code. A well-formed answer may still be another request's: a reply that arrived late, or one
// meant for another master. It is taken only when everything the protocol echoes agrees with the
// request: the slave id, the byte count of a read (two per register asked for), the address and
// value or count of a write, as over the serial line (rtu_exchange.hpp), where a frame that
// answers another request is skipped; here it is refused, and a CAN FD link may hold other
// requests' replies.
//
// `secret`: the request wrote a key register, so the answer (a write echo carries the value) is
// not dumped to the log either.
Result<std::vector<std::uint16_t>> decode_answer(std::uint8_t slave_id,
                                                 std::span<const std::uint8_t> request, bool secret,
                                                 const CanFrame& answer) {
    const std::vector<std::uint8_t>& data = answer.data;
    if (answer.can_id == 0 || data.empty()) return Error::runtime("No response from slave");
    KX_DEBUG(kLogTarget, "slave_id: 0x{:X}, resp_can_id: 0x{:X}, master_id: {}, device_id: {}",
             slave_id, answer.can_id, (answer.can_id >> 8) & 0xFF, (answer.can_id >> 16) & 0xFF);
    const ModbusReply reply(request, data);
    if (auto fault = reply.shorter_than_any_reply()) return refused(reply, *fault);
    if (auto fault = reply.other_function(ExceptionReplies::Refused)) {
        return refused(reply, *fault);
    }
    // Only frames of the four supported function codes are ever sent.
    if (!reply.answers_read() && !reply.answers_write()) return std::vector<std::uint16_t>{};
    if (auto fault = reply.odd_byte_count()) return refused(reply, *fault);
    if (auto fault = reply.shorter_than_announced()) return refused(reply, *fault);
    if (auto fault = reply.bad_crc()) return refused(reply, *fault);
    if (auto fault = reply.other_slave()) return refused(reply, *fault);
    if (auto fault = reply.other_byte_count()) return refused(reply, *fault);
    if (auto fault = reply.other_echo()) return refused(reply, *fault);
    KX_TRACE(kLogTarget, "Received values: {}, end: {}", loggable_bytes(data, secret),
             reply.announced_length() - 2);
    if (reply.answers_write()) return std::vector<std::uint16_t>{};
    return reply.words();
}

// Whether `answer` is the request's exception reply, whole and checked: the hand answered the
// request itself, though the framing refuses the answer.
bool own_exception_reply(std::span<const std::uint8_t> request, const CanFrame& answer) {
    if (answer.can_id == 0 || answer.data.size() < kExceptionReplyLength) return false;
    const ModbusReply reply(request, answer.data);
    return reply.is_exception() && !reply.other_function(ExceptionReplies::Accepted) &&
           !reply.other_slave() && !crc_fault(std::span(answer.data).first(kExceptionReplyLength));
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

namespace {

// The request's bound (reply_marks.hpp): the later of now, at the exchange's end, and its
// transmit step's return plus the link's receive limit.
rt::Clock::time_point bound_of(const CanReplyLink& link, rt::Clock::time_point sent) {
    return std::max(rt::Clock::now(), rt::saturating_add(sent, link.receive_limit()));
}

// The exchange's turn on the link that receives, once no reply still owed could pass for its
// answer; none on a link that keeps no marks.
Result<std::optional<ReplyMarks::Turn>> ready_turn(CanReplyLink* link, std::uint8_t slave_id,
                                                   std::uint32_t can_id,
                                                   std::span<const std::uint8_t> request,
                                                   serial::Question question,
                                                   const rt::StopToken& token) {
    if (link == nullptr) return std::optional<ReplyMarks::Turn>{};
    auto turn = link->marks().take(slave_id, can_id, token);
    if (!turn.ok()) return std::move(turn).error();
    KX_TRY(turn->make_ready(
        request, question,
        [link, slave_id](std::uint32_t expected_can_id, rt::Clock::time_point until) {
            return link->drop_reply_frames(slave_id, expected_can_id, until);
        },
        token));
    return std::optional<ReplyMarks::Turn>(std::move(*turn));
}

}  // namespace

Result<std::vector<std::uint16_t>> canfd_exchange(std::uint8_t master_id, std::uint8_t slave_id,
                                                  std::span<const std::uint8_t> frame,
                                                  const rt::StopToken& token,
                                                  serial::Question question) {
    if (frame.size() > kCanFdMaxDataLength) return Error::runtime("Data length exceeds 64 bytes");
    if (frame.empty()) {
        return Error::runtime(
            fmt::format("Invalid can_dlc length, expected 0~64 bytes, got {}", frame.size()));
    }
    const std::uint32_t can_id = canfd_request_id(slave_id, master_id, frame.size());
    // A reply still owed on the link must not answer this request, nor may an exchange that
    // could take this one's reply run meanwhile.
    const std::shared_ptr<CanReplyLink> link = receiving_can_link();
    auto turn = ready_turn(link.get(), slave_id, can_id, frame, question, token);
    if (!turn.ok()) return std::move(turn).error();

    const std::size_t padded_length = canfd_padded_length(frame.size());
    KX_DEBUG(kLogTarget, "canfd send, can_id: 0x{:X}, data: {}, len: {}, dlc: {}", can_id,
             loggable_frame(frame), frame.size(), padded_length);
    std::vector<std::uint8_t> padded(frame.begin(), frame.end());
    padded.resize(padded_length, 0);

    const auto tx_start = rt::Clock::now();
    bool given_to_hook = false;
    Status sent = send_can_frame(slave_id, can_id, std::move(padded), given_to_hook);
    const auto tx_end = rt::Clock::now();
    // From the moment the frame may be on the bus, its replies are owed, whatever ends it.
    if (*turn && given_to_hook) (*turn)->handed();
    const auto ended = [&](bool own_answer) {
        if (*turn) (*turn)->ended(own_answer, bound_of(*link, tx_end));
    };
    if (!sent.ok()) {
        ended(false);
        return std::move(sent).error();
    }
    if (const auto ms = elapsed_ms(tx_start); ms >= kSlowCallbackMs) {
        KX_WARN(kLogTarget, "CANFD tx callback took {}ms: slave_id=0x{:02X}, can_id=0x{:08X}", ms,
                slave_id, can_id);
    }

    const auto rx_start = rt::Clock::now();
    auto answer = receive_can_frame(slave_id, can_id, kReceiveFlag);
    if (!answer.ok()) {
        ended(false);
        return std::move(answer).error();
    }
    if (const auto ms = elapsed_ms(rx_start); ms >= kSlowCallbackMs) {
        KX_WARN(kLogTarget,
                "CANFD rx callback took {}ms: slave_id=0x{:02X}, expected_can_id=0x{:08X}", ms,
                slave_id, can_id);
    }
    auto words = decode_answer(slave_id, frame, frame_touches_secret(frame), *answer);
    ended(words.ok() || own_exception_reply(frame, *answer));
    return words;
}

Status canfd_wait_quiet(std::uint8_t master_id, std::uint8_t slave_id, serial::Question question,
                        const rt::StopToken& token) {
    const std::shared_ptr<CanReplyLink> link = receiving_can_link();
    // A reply is known by its slave and master; the frame's length plays no part.
    auto turn = ready_turn(link.get(), slave_id, canfd_request_id(slave_id, master_id, 0), {},
                           question, token);
    if (!turn.ok()) return std::move(turn).error();
    return {};
}

namespace {

using Words = std::vector<std::uint16_t>;

Result<Words> exchange_request(std::uint8_t master_id, std::uint8_t slave_id,
                               const Request& request, const rt::StopToken& token,
                               serial::Question question = serial::Question::Other) {
    return canfd_exchange(master_id, slave_id, encode_rtu_request(request, slave_id), token,
                          question);
}

Status written(Result<Words> result) {
    if (!result.ok()) return std::move(result).error();
    return {};
}

// A read of more registers than a frame holds goes in consecutive frames at 16-bit addresses;
// the first failing frame ends it, and the words gathered so far are dropped.
template <class Read>
Result<Words> read_in_frames(std::uint8_t master_id, std::uint8_t slave_id, const Read& read,
                             const rt::StopToken& token, serial::Question question) {
    if (read.count <= kCanFdMaxReadRegisters) {
        return exchange_request(master_id, slave_id, read, token, question);
    }
    Words words;
    words.reserve(read.count);
    for (std::size_t offset = 0; offset < read.count; offset += kCanFdMaxReadRegisters) {
        const auto chunk = static_cast<std::uint16_t>(
            std::min<std::size_t>(kCanFdMaxReadRegisters, read.count - offset));
        auto part = exchange_request(master_id, slave_id,
                                     Read{static_cast<std::uint16_t>(read.address + offset), chunk},
                                     token, question);
        if (!part.ok()) return std::move(part).error();
        words.insert(words.end(), part->begin(), part->end());
    }
    return words;
}

// The same for a write; the frames written before a failing one stay written.
Status write_in_frames(std::uint8_t master_id, std::uint8_t slave_id,
                       const WriteMultipleRegisters& write, const rt::StopToken& token) {
    const auto count = static_cast<std::uint16_t>(write.values.size());
    const std::span<const std::uint16_t> values(write.values.data(), count);
    std::size_t offset = 0;
    do {  // an empty write is one frame too
        const std::size_t chunk = std::min<std::size_t>(kCanFdMaxWriteRegisters, count - offset);
        KX_TRY(canfd_write_registers_future(master_id, slave_id,
                                            static_cast<std::uint16_t>(write.address + offset),
                                            values.subspan(offset, chunk), token));
        offset += kCanFdMaxWriteRegisters;
    } while (offset < count);
    return {};
}

}  // namespace

Result<Words> canfd_transfer(std::uint8_t master_id, std::uint8_t slave_id, const Request& request,
                             const rt::StopToken& token, serial::Question question) {
    if (const auto* read = std::get_if<ReadInputRegisters>(&request)) {
        return read_in_frames(master_id, slave_id, *read, token, question);
    }
    if (const auto* read = std::get_if<ReadHoldingRegisters>(&request)) {
        return read_in_frames(master_id, slave_id, *read, token, question);
    }
    if (const auto* write = std::get_if<WriteMultipleRegisters>(&request)) {
        KX_TRY(write_in_frames(master_id, slave_id, *write, token));
        return Words{};
    }
    // A single register is one frame of its own function code, never a chunk of a block.
    return exchange_request(master_id, slave_id, request, token, question);
}

Status canfd_write_registers_future(std::uint8_t master_id, std::uint8_t slave_id,
                                    std::uint16_t address, std::span<const std::uint16_t> values,
                                    const rt::StopToken& token) {
    return written(exchange_request(
        master_id, slave_id, WriteMultipleRegisters{address, Words(values.begin(), values.end())},
        token));
}

Result<Words> canfd_read_registers_future(std::uint8_t master_id, std::uint8_t slave_id,
                                          std::uint16_t address, std::uint16_t count,
                                          const rt::StopToken& token) {
    return exchange_request(master_id, slave_id, ReadInputRegisters{address, count}, token);
}

Result<Words> canfd_read_holding_registers_future(std::uint8_t master_id, std::uint8_t slave_id,
                                                  std::uint16_t address, std::uint16_t count,
                                                  const rt::StopToken& token) {
    return exchange_request(master_id, slave_id, ReadHoldingRegisters{address, count}, token);
}

Status canfd_write_multiple_registers(std::uint8_t master_id, std::uint8_t slave_id,
                                      std::uint16_t address, std::span<const std::uint16_t> values,
                                      const rt::StopToken& token) {
    return written(canfd_transfer(
        master_id, slave_id, WriteMultipleRegisters{address, Words(values.begin(), values.end())},
        token));
}

Result<Words> canfd_read_holding_registers(std::uint8_t master_id, std::uint8_t slave_id,
                                           std::uint16_t address, std::uint16_t count,
                                           const rt::StopToken& token) {
    return canfd_transfer(master_id, slave_id, ReadHoldingRegisters{address, count}, token);
}

Result<Words> canfd_read_input_registers(std::uint8_t master_id, std::uint8_t slave_id,
                                         std::uint16_t address, std::uint16_t count,
                                         const rt::StopToken& token) {
    return canfd_transfer(master_id, slave_id, ReadInputRegisters{address, count}, token);
}

}  // namespace kx::modbus
