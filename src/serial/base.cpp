/*
 * Opens a serial port and prepares it for use, logging as it goes. The port must be open before
 * the low-latency flag is set, since the flag goes through its descriptor; a failed open returns
 * its error before that step. The flag's own result reaches only the log.
 */
#include "serial/base.hpp"

#include <fmt/format.h>

#include "serial/tty_ioctl.hpp"
#include "utils/logging/log.hpp"

namespace kx::serial {

namespace {
constexpr const char* kLogTarget = "kx_tavi3_sdk::serial::base";
}

std::string baud_rate_text(std::uint32_t baud_rate) {
    // The lower bound keeps 0, which divides evenly, out of this branch: it ends as "0 bps".
    // 1'500'000 is not whole in Mbit/s and becomes "1500 kbps".
    if (baud_rate >= 1'000'000 && baud_rate % 1'000'000 == 0) {
        return fmt::format("{} Mbps", baud_rate / 1'000'000);
    }
    if (baud_rate >= 1'000 && baud_rate % 1'000 == 0) {
        return fmt::format("{} kbps", baud_rate / 1'000);
    }
    return fmt::format("{} bps", baud_rate);
}

void enable_low_latency_logged(const SerialPort& port) {
    if (auto st = enable_low_latency(port.fd()); st) {
        KX_DEBUG(kLogTarget, "enable_low_latency success");
    } else {
        KX_WARN(kLogTarget, "enable_low_latency failed: {}", st.error().message);
    }
}

Result<std::unique_ptr<SerialPort>> open_modbus_port(std::string_view name, std::uint32_t baud_rate,
                                                     const rt::StopToken& token) {
    KX_DEBUG(kLogTarget, "opening serial_port: {}, baudrate: {}", name, baud_rate_text(baud_rate));
    auto port = SerialPort::open(name, SerialSettings{baud_rate, Sharing::Shared}, token);
    if (!port) return std::move(port).error();
    auto owned = std::make_unique<SerialPort>(std::move(port).value());
    enable_low_latency_logged(*owned);
    return owned;
}

}  // namespace kx::serial
