// Reading a Modbus RTU reply frame against the request frame it answers. The serial client and
// the CAN FD framing both receive such frames and judge them with these checks, each in its own
// order: the serial client reads each frame whole by its own length and skips one that answers
// another request, the CAN FD framing has the whole frame at once and looks at its length and
// CRC first. Each words the framing faults in its own texts; the faults that show a reply to
// another request (another slave, another register count, another write) read the same on both.
//
// Apart from the two length checks, a check that needs bytes the frame does not hold yet finds
// nothing; a caller asks only once the frame is long enough (the header for the slave and
// function code, the announced length for the rest).
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace kx::modbus {

// Slave id, function code with the exception bit, exception code, CRC: the shortest reply.
inline constexpr std::size_t kExceptionReplyLength = 5;
// Slave id, function code, address, value or count, CRC.
inline constexpr std::size_t kWriteEchoLength = 8;

// What is wrong with a reply; `expected` and `got` are the two numbers a text about it names.
struct ReplyFault {
    enum class Kind {
        OtherSlave,            // slave ids: the request's, the reply's
        OtherFunction,         // function codes: the request's, the reply's
        ShorterThanAnyReply,   // lengths: kExceptionReplyLength, the frame's
        OddByteCount,          // got: the byte count of a read reply
        ShorterThanAnnounced,  // lengths: the one the header announces, the frame's
        BadCrc,                // CRCs: the one the frame carries, the one computed over it
        OtherByteCount,        // byte counts: two per register asked for, the reply's
        OtherEcho,             // a write reply echoes another address, value or count
    };
    Kind kind;
    std::size_t expected = 0;
    std::size_t got = 0;
};

// Whether an exception reply (the request's function code with the exception bit set) passes the
// function-code check.
enum class ExceptionReplies { Accepted, Refused };

class ModbusReply {
public:
    // `request`: the request frame as sent; `frame`: the reply bytes received so far, or the
    // whole reply, perhaps followed by padding. Both must outlive this reader.
    ModbusReply(std::span<const std::uint8_t> request, std::span<const std::uint8_t> frame);

    std::span<const std::uint8_t> request() const { return request_; }
    std::span<const std::uint8_t> frame() const { return frame_; }

    // Whether the request read registers (function code 3 or 4) or wrote them (6 or 16).
    bool answers_read() const;
    bool answers_write() const;

    // A reply from another slave than the one asked (serial::takes_reply_from: any slave answers
    // a request to the broadcast id 0).
    std::optional<ReplyFault> other_slave() const;
    // A function code that is not the request's (a request without one matches nothing).
    std::optional<ReplyFault> other_function(ExceptionReplies exceptions) const;
    std::optional<ReplyFault> shorter_than_any_reply() const;

    bool is_exception() const;
    std::uint8_t exception_code() const;

    // The length of the whole reply as its header tells: an exception reply, a write echo, or a
    // read reply of five bytes and its byte count; 0 while the header is incomplete.
    std::size_t announced_length() const;
    // A read reply whose byte count is odd.
    std::optional<ReplyFault> odd_byte_count() const;
    std::optional<ReplyFault> shorter_than_announced() const;
    // The CRC after the announced length's body does not match it.
    std::optional<ReplyFault> bad_crc() const;

    // A read reply whose byte count is not two per register asked for.
    std::optional<ReplyFault> other_byte_count() const;
    // A write reply whose echo is not the request's address and value or count.
    std::optional<ReplyFault> other_echo() const;
    // Of a whole frame: the first sign that it answers another request (another slave, another
    // function code and not its exception, another byte count, another echo); nothing when it
    // answers this one.
    std::optional<ReplyFault> other_request() const;

    // The register words of a read reply: the byte count's bytes, in pairs, first byte high.
    std::vector<std::uint16_t> words() const;

private:
    std::span<const std::uint8_t> request_;
    std::span<const std::uint8_t> frame_;
};

// The length of a reply frame as its own header tells, whatever request it answers: that of a
// frame of another slave, which the serial client skips whole. 0 while the header is incomplete;
// nothing when its function code is none that a reply to a register request carries.
std::optional<std::size_t> own_length(std::span<const std::uint8_t> frame);
// A whole frame whose last two bytes are not the CRC of the bytes before them.
std::optional<ReplyFault> crc_fault(std::span<const std::uint8_t> whole);

// The text of a fault that shows a reply to another request (another slave, byte count or echo),
// e.g. "Invalid slave id in reply: expected 1, got 2"; empty for the framing faults, which each
// receiver words itself.
std::string other_request_text(const ModbusReply& reply, const ReplyFault& fault);

}  // namespace kx::modbus
