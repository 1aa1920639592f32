#include "modbus/rtu_client.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <chrono>

#include "modbus/crc.hpp"
#include "modbus/line_drain.hpp"
#include "modbus/op_text.hpp"
#include "utils/logging/log.hpp"
#include "utils/text_render.hpp"

namespace kx::modbus {

namespace {

using rt::Clock;

// The client works for the register layer and logs under its module.
constexpr const char* kLogTarget = "kx_tavi3_sdk::modbus::device_ctx";

// How often a blocked read comes back to look at the stop token. Deadlines of the token are
// honoured exactly; only an explicit stop waits up to this long to be noticed.
constexpr auto kStopCheckInterval = std::chrono::milliseconds(5);

constexpr std::size_t kExceptionFrameLength = 5;  // slave, function | 0x80, code, CRC
constexpr std::size_t kWriteEchoFrameLength = 8;  // slave, function, address, value/count, CRC

Clock::time_point next_wake(Clock::time_point deadline, const rt::StopToken& token) {
    Clock::time_point wake = std::min(deadline, Clock::now() + kStopCheckInterval);
    if (auto d = token.deadline()) wake = std::min(wake, *d);
    return wake;
}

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

}  // namespace

std::string TransportError::debug() const {
    return fmt::format("{}({})", kind_name(kind), text::quoted_text(detail));
}

ModbusRtuClient::ModbusRtuClient(std::unique_ptr<serial::ByteStream> stream, std::uint8_t slave_id)
    : stream_(std::move(stream)), slave_(slave_id) {}

RtuOutcome ModbusRtuClient::call(const Request& request, Clock::duration timeout,
                                 const rt::StopToken& token) {
    if (!connected()) {
        return RtuOutcome::transport(TransportError::Kind::NotConnected,
                                     "Modbus RTU client is disconnected");
    }
    if (token.stop_requested()) return RtuOutcome::cancelled();
    if (dirty_since_) {
        RtuOutcome drained = drain_line(token);
        if (drained.kind != RtuOutcome::Kind::Reply) return drained;
    }
    RtuOutcome out = exchange(encode_rtu_request(request, slave_), timeout, token);
    if (out.kind != RtuOutcome::Kind::Reply && out.kind != RtuOutcome::Kind::Exception) {
        dirty_since_ = Clock::now();
    }
    return out;
}

RtuOutcome ModbusRtuClient::exchange(const std::vector<std::uint8_t>& frame,
                                     Clock::duration timeout, const rt::StopToken& token) {
    const Clock::time_point deadline = rt::saturating_add(Clock::now(), timeout);
    stream_->discard_input();
    RtuOutcome written = write_frame(frame, deadline, token);
    if (written.kind != RtuOutcome::Kind::Reply) return written;
    return read_reply(frame, deadline, token);
}

RtuOutcome ModbusRtuClient::drain_line(const rt::StopToken& token) {
    std::array<std::uint8_t, 256> scratch{};
    auto dropped = drain_until_quiet(
        *dirty_since_, [&](Clock::time_point until) { return stream_->read(scratch, until); },
        token);
    if (!dropped.ok()) {
        if (dropped.error().is_cancelled()) return RtuOutcome::cancelled();
        return RtuOutcome::transport(TransportError::Kind::Io, dropped.error().message);
    }
    dirty_since_.reset();
    if (*dropped > 0) {
        KX_DEBUG(kLogTarget, "dropped {} byte(s) of stale input before the request", *dropped);
    }
    return RtuOutcome::reply({});
}

RtuOutcome ModbusRtuClient::write_frame(const std::vector<std::uint8_t>& frame,
                                        Clock::time_point deadline, const rt::StopToken& token) {
    std::size_t sent = 0;
    while (sent < frame.size()) {
        auto n = stream_->write(std::span(frame).subspan(sent), next_wake(deadline, token));
        if (!n.ok()) return RtuOutcome::transport(TransportError::Kind::Io, n.error().message);
        sent += std::min(*n, frame.size() - sent);
        if (sent == frame.size()) break;
        if (token.stop_requested()) return RtuOutcome::cancelled();
        if (Clock::now() >= deadline) return RtuOutcome::timed_out();
    }
    return RtuOutcome::reply({});
}

RtuOutcome ModbusRtuClient::read_reply(const std::vector<std::uint8_t>& request,
                                       Clock::time_point deadline, const rt::StopToken& token) {
    const std::uint8_t function = request[1];
    std::vector<std::uint8_t> rx;
    rx.reserve(256);
    // Length of the whole reply once its header tells; until then, how much header to read.
    std::size_t expected = 0;
    for (;;) {
        const std::size_t want = expected != 0 ? expected : (rx.size() < 2 ? 2 : 3);
        if (rx.size() < want) {
            const std::size_t old = rx.size();
            rx.resize(want);
            auto n = stream_->read(std::span(rx).subspan(old), next_wake(deadline, token));
            if (!n.ok()) {
                return RtuOutcome::transport(TransportError::Kind::Io, n.error().message);
            }
            rx.resize(old + std::min(*n, want - old));
        }

        if (expected == 0 && rx.size() >= 2) {
            const bool broadcast = slave_ == 0;
            if (!broadcast && rx[0] != slave_) {
                return RtuOutcome::transport(
                    TransportError::Kind::InvalidData,
                    fmt::format("Invalid slave id in reply: expected {}, got {}", slave_, rx[0]));
            }
            const std::uint8_t got = rx[1];
            if ((got & ~kExceptionBit) != function) {
                return RtuOutcome::transport(
                    TransportError::Kind::InvalidData,
                    fmt::format("Invalid function code in reply: expected 0x{:02X}, got 0x{:02X}",
                                function, got));
            }
            if ((got & kExceptionBit) != 0) {
                expected = kExceptionFrameLength;
            } else if (function == kFnWriteSingleRegister ||
                       function == kFnWriteMultipleRegisters) {
                expected = kWriteEchoFrameLength;
            } else if (rx.size() >= 3) {
                expected = 3 + static_cast<std::size_t>(rx[2]) + 2;
            }
        }

        if (expected != 0 && rx.size() >= expected) break;
        if (token.stop_requested()) return RtuOutcome::cancelled();
        if (Clock::now() >= deadline) return RtuOutcome::timed_out();
    }

    const std::size_t body = rx.size() - 2;
    const std::uint16_t received = static_cast<std::uint16_t>(rx[body] | (rx[body + 1] << 8));
    const std::uint16_t computed = crc16_modbus(std::span(rx).first(body));
    if (received != computed) {
        return RtuOutcome::transport(
            TransportError::Kind::InvalidData,
            fmt::format("Invalid CRC: expected 0x{:04X}, calculated 0x{:04X}", received, computed));
    }
    if ((rx[1] & kExceptionBit) != 0) return RtuOutcome::exception(rx[2]);
    if (function == kFnWriteSingleRegister || function == kFnWriteMultipleRegisters) {
        // The echo of another write (a late one) is no answer to this one.
        if (!echoes_write(request, rx)) {
            return RtuOutcome::transport(TransportError::Kind::InvalidData,
                                         echo_mismatch_text(request, rx));
        }
        return RtuOutcome::reply({});
    }
    if (function == kFnReadHoldingRegisters || function == kFnReadInputRegisters) {
        const std::size_t byte_count = rx[2];
        if (byte_count % 2 != 0) {
            return RtuOutcome::transport(
                TransportError::Kind::InvalidData,
                fmt::format("Invalid byte count in reply: {} is odd", byte_count));
        }
        return RtuOutcome::reply(words_from_be_bytes(std::span(rx).subspan(3, byte_count)));
    }
    return RtuOutcome::reply({});
}

Status ModbusRtuClient::disconnect() {
    if (stream_ == nullptr || closed_) return {};
    closed_ = true;
    return stream_->close();
}

}  // namespace kx::modbus
