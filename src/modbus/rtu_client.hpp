// The Modbus RTU client of a serial-port context: one request at a time over a ByteStream, with
// slave selection, a time bound per request and a stop token.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "modbus/rtu_frame.hpp"
#include "serial/byte_stream.hpp"
#include "utils/result.hpp"
#include "utils/runtime/clock.hpp"
#include "utils/runtime/stop_token.hpp"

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

    static RtuOutcome reply(std::vector<std::uint16_t> w) {
        RtuOutcome o;
        o.words = std::move(w);
        return o;
    }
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
};

class ModbusRtuClient {
public:
    ModbusRtuClient(std::unique_ptr<serial::ByteStream> stream, std::uint8_t slave_id);

    // The slave id that following requests address.
    void set_slave(std::uint8_t slave_id) { slave_ = slave_id; }
    std::uint8_t slave() const { return slave_; }

    // Sends one request to the current slave and waits for its reply, at most `timeout`:
    // drains a dirty line, drops stale input, writes the frame, reads exactly the frame length
    // the reply announces, and checks its slave id (any for a request to broadcast id 0),
    // function code, CRC and, for a write, the echo of the address and value or count.
    // A stop of `token` abandons the request at once (checked every few milliseconds).
    //
    // A request that ends in anything but a whole, checked reply or exception reply once it began
    // to go out (time-out, stop, transport failure) leaves the line dirty: its reply, or the rest
    // of a reply that was refused, may still be on its way. The next call then first reads and
    // throws away what arrives until the line has been quiet for one attempt time (a stop point;
    // its time does not count against `timeout`). The mark belongs to the client because the client
    // is the one reader of its port: whatever a late reply puts on the line, only this client's
    // next request could take.
    RtuOutcome call(const Request& request, rt::Clock::duration timeout,
                    const rt::StopToken& token);

    // Whether the last request was abandoned and the line not drained since.
    bool line_dirty() const { return dirty_since_.has_value(); }

    // Closes the stream; later calls fail with a NotConnected transport error. Disconnecting
    // twice is no error.
    Status disconnect();
    bool connected() const { return stream_ != nullptr && !closed_; }

private:
    RtuOutcome exchange(const std::vector<std::uint8_t>& frame, rt::Clock::duration timeout,
                        const rt::StopToken& token);
    RtuOutcome drain_line(const rt::StopToken& token);
    RtuOutcome write_frame(const std::vector<std::uint8_t>& frame, rt::Clock::time_point deadline,
                           const rt::StopToken& token);
    RtuOutcome read_reply(const std::vector<std::uint8_t>& request, rt::Clock::time_point deadline,
                          const rt::StopToken& token);

    std::unique_ptr<serial::ByteStream> stream_;
    std::uint8_t slave_;
    bool closed_ = false;
    // When the last request was abandoned, while the line is not drained since.
    std::optional<rt::Clock::time_point> dirty_since_;
};

}  // namespace kx::modbus
