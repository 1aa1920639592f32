// The Modbus RTU client of a serial-port context: runs one RtuExchange at a time over a
// ByteStream, blocking its thread while it polls the stream, with slave selection, a time bound
// per request and a stop token.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>

#include "modbus/rtu_exchange.hpp"
#include "modbus/rtu_frame.hpp"
#include "serial/byte_stream.hpp"
#include "utils/result.hpp"
#include "utils/runtime/clock.hpp"
#include "utils/runtime/stop_token.hpp"

namespace kx::modbus {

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
    // Each gives the outcome that ends the call early, or nothing when the call goes on.
    std::optional<RtuOutcome> drain_line(const rt::StopToken& token);
    std::optional<RtuOutcome> send(RtuExchange& exchange, const rt::StopToken& token);

    RtuOutcome drive(RtuExchange& exchange, const rt::StopToken& token);
    RtuOutcome receive(RtuExchange& exchange, const rt::StopToken& token);

    std::unique_ptr<serial::ByteStream> stream_;
    std::uint8_t slave_;
    bool closed_ = false;
    // When the last request was abandoned, while the line is not drained since.
    std::optional<rt::Clock::time_point> dirty_since_;
};

}  // namespace kx::modbus
