#include "modbus/rtu_exchange.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "modbus/reply_frame.hpp"
#include "serial/late_replies.hpp"
#include "utils/text_render.hpp"

namespace kx::modbus {

namespace {

const char* kind_name(TransportError::Kind kind) {
    switch (kind) {
        case TransportError::Kind::Io:
            return "Io";
        case TransportError::Kind::InvalidData:
            return "InvalidData";
        case TransportError::Kind::NotConnected:
            return "NotConnected";
    }
    return "Io";
}

// The serial client's words for a reply it refuses.
RtuOutcome refused(const ModbusReply& reply, const ReplyFault& fault) {
    std::string detail;
    switch (fault.kind) {
        case ReplyFault::Kind::OtherFunction:
            detail = fmt::format("Invalid function code in reply: expected 0x{:02X}, got 0x{:02X}",
                                 fault.expected, fault.got);
            break;
        case ReplyFault::Kind::BadCrc:
            detail = fmt::format("Invalid CRC: expected 0x{:04X}, calculated 0x{:04X}",
                                 fault.expected, fault.got);
            break;
        default:
            detail = other_request_text(reply, fault);
            break;
    }
    return RtuOutcome::transport(TransportError::Kind::InvalidData, std::move(detail));
}

}  // namespace

std::string TransportError::debug() const {
    return fmt::format("{}({})", kind_name(kind), text::quoted_text(detail));
}

RtuExchange::RtuExchange(const Request& request, std::uint8_t slave_id,
                         rt::Clock::time_point deadline, serial::Question question)
    : request_(encode_rtu_request(request, slave_id)), deadline_(deadline), question_(question) {}

serial::LateReply RtuExchange::own_reply() const {
    return {serial::replies_from(request_.front()), question_};
}

std::span<const std::uint8_t> RtuExchange::unsent() const {
    return std::span(request_).subspan(sent_);
}

void RtuExchange::sent(std::size_t n) {
    sent_ += std::min(n, request_.size() - sent_);
}

// Until the header tells the length: the slave id and function code, then the byte count that a
// read reply's length depends on.
std::size_t RtuExchange::wanted() const {
    if (length_ != 0) return length_;
    return received_ < 2 ? 2 : 3;
}

std::span<std::uint8_t> RtuExchange::reply_space() {
    const std::size_t want = wanted();
    if (received_ >= want) return {};
    return std::span(reply_).subspan(received_, want - received_);
}

std::optional<RtuOutcome> RtuExchange::received(std::size_t n) {
    received_ += std::min(n, wanted() - std::min(received_, wanted()));
    const std::span<const std::uint8_t> frame = std::span(reply_).first(received_);
    if (length_ == 0 && received_ >= 2) {
        // Every frame is read whole by its own length, whatever request it answers; one whose
        // header no reply has ends the exchange at once: what follows it is not this request's
        // reply.
        const std::optional<std::size_t> length = own_length(frame);
        if (!length) {
            const ModbusReply reply(request_, frame);
            auto fault = reply.other_slave();
            if (!fault) fault = reply.other_function(ExceptionReplies::Accepted);
            return refused(reply, *fault);
        }
        length_ = *length;  // 0 until the byte count has come
    }
    if (length_ == 0 || received_ < length_) return std::nullopt;
    return judged_or_skipped();
}

std::optional<RtuOutcome> RtuExchange::judged_or_skipped() {
    const ModbusReply reply(request_, std::span(reply_).first(length_));
    if (auto fault = crc_fault(reply.frame())) {
        // A frame broken on the line (a collision, noise) is no frame of anyone's.
        if (auto other = reply.other_slave()) return refused(reply, *other);
        return refused(reply, *fault);
    }
    if (reply.other_request()) {
        // A whole frame that answers another request (a late reply to one given up, another
        // slave's): no answer, and nothing of it stays on the line. The reply is still to come.
        received_ = 0;
        length_ = 0;
        return std::nullopt;
    }
    if (reply.is_exception()) return RtuOutcome::exception(reply.exception_code());
    if (reply.answers_read()) return RtuOutcome::read(reply.words());
    return RtuOutcome::written();
}

}  // namespace kx::modbus
