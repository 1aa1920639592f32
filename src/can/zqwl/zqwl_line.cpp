/*
 * Puts a serial port behind the ZqwlLine interface. The opener opens the port, asks for low
 * latency and moves the port into a SerialLine, which owns it from then on and passes reads,
 * writes and discards straight to it, with the caller's deadline where there is one.
 */
#include "can/zqwl/zqwl_line.hpp"

#include <utility>

#include "serial/serial_port.hpp"
#include "serial/tty_ioctl.hpp"
#include "utils/logging/log.hpp"

namespace kx::can::zqwl {

namespace {

constexpr const char* kLogTarget = "kx_tavi3_sdk::can::zqwl";

class SerialLine final : public ZqwlLine {
public:
    explicit SerialLine(serial::SerialPort port) : port_(std::move(port)) {}

    Result<std::size_t> read(std::span<std::uint8_t> buffer,
                             rt::Clock::time_point deadline) override {
        return port_.read(buffer, deadline);
    }
    Status write_all(std::span<const std::uint8_t> bytes, rt::Clock::time_point deadline) override {
        return port_.write_all(bytes, deadline);
    }
    Status discard_all() override { return port_.discard_all(); }

private:
    serial::SerialPort port_;
};

}  // namespace

Result<std::unique_ptr<ZqwlLine>> open_zqwl_serial_line(std::string_view port_name) {
    auto port = serial::SerialPort::open(
        port_name, serial::SerialSettings{kZqwlSerialBaud, serial::Sharing::Exclusive},
        rt::StopToken::root());
    if (!port.ok()) return std::move(port).error();
    // Done before the port moves into the line, while its descriptor is still reachable through
    // port; unlike a failed open, a failure here does not end the call.
    Status low_latency = serial::enable_low_latency(port->fd());
    if (low_latency.ok()) {
        KX_DEBUG(kLogTarget, "ZQWL enable_low_latency success");
    } else {
        KX_WARN(kLogTarget, "ZQWL enable_low_latency failed: {}", low_latency.error().message);
    }
    return std::unique_ptr<ZqwlLine>(std::make_unique<SerialLine>(std::move(*port)));
}

}  // namespace kx::can::zqwl
