// One Modbus RTU request and its reply as a state machine that does no I/O and never waits: the
// request frame goes out, the bytes received are fed in, and the exchange tells when the reply is
// whole or refused. Whoever drives it owns the line and the clock: the serial client polls its
// byte stream until the deadline passes or its stop token stops; a driver on an event loop can
// feed it from the loop's reader callback and end it with a timer. Framing, checks and texts so
// exist once, whichever thread waits.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "modbus/rtu_frame.hpp"
#include "serial/late_replies.hpp"
#include "utils/runtime/clock.hpp"

namespace kx::modbus {

// A failure of the wire or of the reply's framing.
struct TransportError {
    enum class Kind { Io, InvalidData, NotConnected };
    Kind kind = Kind::Io;
    std::string detail;

    // The form log records show: the kind and the quoted detail, e.g.
    // InvalidData("Invalid CRC: expected 0x1234, calculated 0xABCD").
    std::string debug() const;
    // The form an error message takes: the detail alone.
    const std::string& message() const { return detail; }
};

// How one request ended.
struct RtuOutcome {
    enum class Kind {
        Reply,      // `words`: the register values of a read, empty for a write
        Exception,  // `exception_code`: the slave answered with a Modbus exception
        Transport,  // `error`
        TimedOut,   // the request's own time bound passed first; the request is abandoned
        Cancelled,  // the stop token stopped (or its deadline passed) first
    };
    Kind kind = Kind::Reply;
    std::vector<std::uint16_t> words;
    std::uint8_t exception_code = 0;
    TransportError error;

    static RtuOutcome read(std::vector<std::uint16_t> w) {
        RtuOutcome o;
        o.words = std::move(w);
        return o;
    }
    // The slave confirmed a write.
    static RtuOutcome written() { return RtuOutcome{}; }
    static RtuOutcome exception(std::uint8_t code) {
        RtuOutcome o;
        o.kind = Kind::Exception;
        o.exception_code = code;
        return o;
    }
    static RtuOutcome transport(TransportError::Kind k, std::string detail) {
        RtuOutcome o;
        o.kind = Kind::Transport;
        o.error = {k, std::move(detail)};
        return o;
    }
    static RtuOutcome timed_out() {
        RtuOutcome o;
        o.kind = Kind::TimedOut;
        return o;
    }
    static RtuOutcome cancelled() {
        RtuOutcome o;
        o.kind = Kind::Cancelled;
        return o;
    }

    // Whether the slave's answer to the request was taken whole: anything else may leave (the
    // rest of) a reply on its way.
    bool answered() const { return kind == Kind::Reply || kind == Kind::Exception; }
};

class RtuExchange {
public:
    // The request addressed to `slave_id`, asking `question` as far as late replies go
    // (serial/late_replies.hpp); `deadline` bounds the whole exchange.
    RtuExchange(const Request& request, std::uint8_t slave_id, rt::Clock::time_point deadline,
                serial::Question question = serial::Question::Other);

    const std::vector<std::uint8_t>& request_frame() const { return request_; }
    // Its own reply, from its slave (any slave, for the broadcast id): what the line owes for
    // it from the moment it begins to go out (serial/late_replies.hpp).
    serial::LateReply own_reply() const;
    // Whether part of a frame came that was neither taken nor skipped whole (the head of a reply,
    // or a frame refused): what follows it may be anything, from any address.
    bool within_a_frame() const { return received_ > 0; }
    rt::Clock::time_point deadline() const { return deadline_; }

    // The part of the request frame not yet handed to the line; empty once it is all out.
    std::span<const std::uint8_t> unsent() const;
    void sent(std::size_t n);

    // Room for the reply bytes to read next. It never reaches past the frame being read (its
    // header first, then the rest the header announces), so bytes that follow it stay on the
    // line.
    std::span<std::uint8_t> reply_space();
    // `n` bytes were put at the start of reply_space(). Gives the outcome once the reply is whole
    // and judged, or refused by its header; nothing while it needs more bytes. A frame answers
    // the request only when it carries the request's slave (any, for the broadcast id), its
    // function code or its exception, for a read the byte count of the registers asked, for a
    // write the echo of its address and value or count. A whole frame whose CRC holds and that
    // answers another request is skipped: the exchange waits on for its own reply. One whose CRC
    // fails, or whose header no reply has, refuses the reply.
    std::optional<RtuOutcome> received(std::size_t n);

private:
    std::size_t wanted() const;
    std::optional<RtuOutcome> judged_or_skipped();

    std::vector<std::uint8_t> request_;
    std::size_t sent_ = 0;
    rt::Clock::time_point deadline_;
    serial::Question question_;
    // A read reply is at most 3 + 255 + 2 bytes.
    std::array<std::uint8_t, 260> reply_{};
    std::size_t received_ = 0;
    // The length of the frame being read once its header told it.
    std::size_t length_ = 0;
};

}  // namespace kx::modbus
