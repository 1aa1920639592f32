/*
 * Checks a Modbus RTU reply against the request it should answer, one aspect per method, and reads
 * the register words out of it. Each check returns a fault with the expected and received numbers,
 * or nothing; nothing can also mean that the frame is too short for that check, so the length
 * checks have to be made as well. other_request() chains the checks that tell a reply to another
 * request, and other_request_text() words their faults. ModbusReply works on spans and copies no
 * bytes, so both buffers must outlive it.
 */
#include "modbus/reply_frame.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "modbus/crc.hpp"
#include "modbus/op_text.hpp"
#include "modbus/rtu_frame.hpp"
#include "serial/late_replies.hpp"
#include "utils/text_render.hpp"

namespace kx::modbus {

namespace {

using Kind = ReplyFault::Kind;

// The bytes after the function code that the reply to a write echoes: the address, then the
// value (single write) or the count (multiple write); fewer when the frame is shorter.
std::span<const std::uint8_t> write_echo_field(std::span<const std::uint8_t> frame) {
    constexpr std::size_t kFirst = 2;
    constexpr std::size_t kLength = 4;
    if (frame.size() <= kFirst) return {};
    return frame.subspan(kFirst, std::min(kLength, frame.size() - kFirst));
}

// Both texts hide the bytes when the request writes a key register: the echo carries its value.
std::string other_echo_text(std::span<const std::uint8_t> request,
                            std::span<const std::uint8_t> echo) {
    // The request decides for both sides: judged by its own bytes, a reply with a different
    // address could show the key's values.
    const bool secret = frame_touches_secret(request);
    return fmt::format("Invalid echo in reply: expected {}, got {}",
                       loggable_bytes(write_echo_field(request), secret),
                       loggable_bytes(write_echo_field(echo), secret));
}

// The CRC that a whole frame carries in its last two bytes, low byte first.
std::uint16_t carried_crc(std::span<const std::uint8_t> whole) {
    // Needs at least two bytes, or the subtraction wraps; crc_fault() checks that first. Final
    // bytes 34 12 (hex) give 0x1234.
    const std::size_t body = whole.size() - 2;
    return static_cast<std::uint16_t>(whole[body] | (whole[body + 1] << 8));
}

}  // namespace

ModbusReply::ModbusReply(std::span<const std::uint8_t> request, std::span<const std::uint8_t> frame)
    : request_(request), frame_(frame) {}

bool ModbusReply::answers_read() const {
    return request_.size() >= 2 &&
           (request_[1] == kFnReadHoldingRegisters || request_[1] == kFnReadInputRegisters);
}

bool ModbusReply::answers_write() const {
    return request_.size() >= 2 &&
           (request_[1] == kFnWriteSingleRegister || request_[1] == kFnWriteMultipleRegisters);
}

std::optional<ReplyFault> ModbusReply::other_slave() const {
    // With either side empty there is no slave id to compare, so no fault is reported; a missing
    // reply is left to the length checks.
    if (request_.empty() || frame_.empty()) return std::nullopt;
    if (serial::takes_reply_from(request_[0], frame_[0])) return std::nullopt;
    return ReplyFault{Kind::OtherSlave, request_[0], frame_[0]};
}

std::optional<ReplyFault> ModbusReply::other_function(ExceptionReplies exceptions) const {
    if (frame_.size() < 2) return std::nullopt;
    const std::uint8_t got = frame_[1];
    if (request_.size() < 2) return ReplyFault{Kind::OtherFunction, 0, got};
    const std::uint8_t wanted = request_[1];
    // An exception reply repeats the function code with the top bit set. For a request with 0x03,
    // a reply with 0x83 matches when exceptions are accepted and is a fault otherwise. The fault
    // reports the byte as received, not the masked one.
    const std::uint8_t compared =
        exceptions == ExceptionReplies::Accepted ? (got & ~kExceptionBit) : got;
    if (compared == wanted) return std::nullopt;
    return ReplyFault{Kind::OtherFunction, wanted, got};
}

std::optional<ReplyFault> ModbusReply::shorter_than_any_reply() const {
    if (frame_.size() >= kExceptionReplyLength) return std::nullopt;
    return ReplyFault{Kind::ShorterThanAnyReply, kExceptionReplyLength, frame_.size()};
}

bool ModbusReply::is_exception() const {
    return frame_.size() >= 2 && (frame_[1] & kExceptionBit) != 0;
}

std::uint8_t ModbusReply::exception_code() const {
    // Does not look at the exception bit: in a normal read reply this byte is the byte count, so
    // ask is_exception() first. 0 stands for a code that has not arrived.
    return frame_.size() >= 3 ? frame_[2] : 0;
}

// The length the frame should have, CRC included, or 0 while too few bytes are there to tell. The
// exception test comes first because an exception reply to a read or a write has its own fixed
// length. Whether it is a write echo is taken from the request, not from the reply.
std::size_t ModbusReply::announced_length() const {
    if (frame_.size() < 2) return 0;
    if (is_exception()) return kExceptionReplyLength;
    if (answers_write()) return kWriteEchoLength;
    if (frame_.size() < 3) return 0;
    // Slave id, function code and count byte, then the data, then the CRC: a count of 4 announces
    // 3 + 4 + 2 = 9 bytes.
    return 3 + static_cast<std::size_t>(frame_[2]) + 2;
}

std::optional<ReplyFault> ModbusReply::odd_byte_count() const {
    // A register is two bytes, so an odd count cannot come from whole registers. No single count
    // is the expected one here, hence the 0 in the fault.
    if (!answers_read() || frame_.size() < 3 || frame_[2] % 2 == 0) return std::nullopt;
    return ReplyFault{Kind::OddByteCount, 0, frame_[2]};
}

std::optional<ReplyFault> ModbusReply::shorter_than_announced() const {
    const std::size_t length = announced_length();
    // A length of 0 means not known yet, which counts as too short.
    if (length != 0 && frame_.size() >= length) return std::nullopt;
    return ReplyFault{Kind::ShorterThanAnnounced, length, frame_.size()};
}

std::optional<ReplyFault> ModbusReply::bad_crc() const {
    const std::size_t length = announced_length();
    // A frame still short of its announced length has no CRC in place to check;
    // shorter_than_announced() reports that case.
    if (length < 2 || frame_.size() < length) return std::nullopt;
    // Bytes after the announced length stay out of the check, since the CRC sits at the end of the
    // announced frame and not of the buffer.
    return crc_fault(frame_.first(length));
}

std::optional<ReplyFault> ModbusReply::other_byte_count() const {
    if (!answers_read() || frame_.size() < 3) return std::nullopt;
    // A read request too short to hold its count asked for nothing a reply could match.
    const std::size_t expected =
        request_.size() >= 6 ? 2u * static_cast<std::size_t>((request_[4] << 8) | request_[5]) : 0u;
    // A request for 2 registers expects 4 bytes. The comparison is made in full width, so a
    // request for 200 registers expects 400, which no count byte can match.
    if (request_.size() >= 6 && frame_[2] == expected) return std::nullopt;
    return ReplyFault{Kind::OtherByteCount, expected, frame_[2]};
}

std::optional<ReplyFault> ModbusReply::other_echo() const {
    if (!answers_write()) return std::nullopt;
    const auto sent = write_echo_field(request_);
    const auto echo = write_echo_field(frame_);
    // The sent field must be complete: without the size test, two equally cut-off fields would
    // pass as a match. The four-iterator std::equal also compares lengths, so a shortened echo is
    // a fault.
    if (sent.size() == 4 && std::equal(sent.begin(), sent.end(), echo.begin(), echo.end())) {
        return std::nullopt;
    }
    return ReplyFault{Kind::OtherEcho};
}

std::optional<ReplyFault> ModbusReply::other_request() const {
    // Slave and function go first because the later checks read the frame by the request's
    // function code, which means nothing in a reply to some other request.
    if (auto fault = other_slave()) return fault;
    if (auto fault = other_function(ExceptionReplies::Accepted)) return fault;
    // An exception reply carries its code where the others carry their count or echo.
    if (is_exception()) return std::nullopt;
    if (auto fault = other_byte_count()) return fault;
    // At most one of the last two checks applies, as each returns nothing for the other's function
    // codes.
    return other_echo();
}

std::vector<std::uint16_t> ModbusReply::words() const {
    std::vector<std::uint16_t> words;
    if (frame_.size() < 3) return words;
    // The smaller length keeps the read inside the frame but cannot tell data from CRC bytes, so
    // the length and exception checks belong before this call.
    const auto bytes = frame_.subspan(3, std::min<std::size_t>(frame_[2], frame_.size() - 3));
    words.reserve(bytes.size() / 2);
    // Stops before an unpaired last byte: 5 bytes give 2 words.
    for (std::size_t i = 0; i + 1 < bytes.size(); i += 2) {
        words.push_back(static_cast<std::uint16_t>((bytes[i] << 8) | bytes[i + 1]));
    }
    return words;
}

// Unlike announced_length(), this needs no request and goes by the frame's own function code. 0
// means more bytes are needed to tell; nullopt means the function code is not one whose length is
// known here, so more bytes would not help.
std::optional<std::size_t> own_length(std::span<const std::uint8_t> frame) {
    if (frame.size() < 2) return 0;
    const std::uint8_t function = frame[1];
    if ((function & kExceptionBit) != 0) return kExceptionReplyLength;
    switch (function) {
        case kFnWriteSingleRegister:
        case kFnWriteMultipleRegisters:
            return kWriteEchoLength;
        case kFnReadHoldingRegisters:
        case kFnReadInputRegisters:
            if (frame.size() < 3) return 0;
            return 3 + static_cast<std::size_t>(frame[2]) + 2;
        default:
            return std::nullopt;
    }
}

std::optional<ReplyFault> crc_fault(std::span<const std::uint8_t> whole) {
    // Too short to carry a CRC at all: a fault without numbers to compare.
    if (whole.size() < 2) return ReplyFault{Kind::BadCrc};
    const std::uint16_t carried = carried_crc(whole);
    const std::uint16_t computed = crc16_modbus(whole.first(whole.size() - 2));
    if (carried == computed) return std::nullopt;
    return ReplyFault{Kind::BadCrc, carried, computed};
}

std::string other_request_text(const ModbusReply& reply, const ReplyFault& fault) {
    switch (fault.kind) {
        case Kind::OtherSlave:
            return fmt::format("Invalid slave id in reply: expected {}, got {}", fault.expected,
                               fault.got);
        case Kind::OtherByteCount:
            return fmt::format("Invalid byte count in reply: expected {}, got {}", fault.expected,
                               fault.got);
        case Kind::OtherEcho:
            return other_echo_text(reply.request(), reply.frame());
        default:
            // An empty text means that the kind is not worded here. OtherFunction is among those,
            // though other_request() can return it, so a caller must be ready for an empty string.
            return {};
    }
}

}  // namespace kx::modbus
