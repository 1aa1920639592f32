// The ZQWL USB-CANFD adapter: a USB serial device at 6 Mbit/s carrying CAN FD frames in its own
// framing. An open configures the bit rates and starts the channel with configuration frames;
// an open on the port already open only starts afresh, without configuring.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "can/canfd_adapter.hpp"
#include "can/reply_matching.hpp"
#include "can/zqwl/zqwl_frame.hpp"
#include "can/zqwl/zqwl_line.hpp"
#include "can/zqwl/zqwl_ports.hpp"

namespace kx::can::zqwl {

class ZqwlAdapter final : public PollingCanFdAdapter {
public:
    explicit ZqwlAdapter(ZqwlLineOpener open_line, AdapterTime time = system_adapter_time(),
                         std::filesystem::path sysfs_root = serial::kSysfsRoot);

    // The first CAN FD model among the ZQWL ports (the one on `port` when given): a scan probes
    // one adapter only.
    Result<std::vector<CanFdChannel>> list(const std::optional<std::string>& port) override;
    // Any name: a serial port of a ZQWL adapter is named like any other serial port, so this
    // kind takes whatever no other kind claims.
    std::optional<CanFdChannel> channel_named(std::string_view port_name) override;
    // Closes the port when one is open (the configuration replies not yet consumed stay); the
    // hooks stay installed and fail with "Device not open".
    void close() override;
    bool is_open() override;
    std::string opening_text(const CanFdChannel& channel,
                             std::uint32_t data_baudrate) const override;

protected:
    Status open_device(const CanFdChannel& channel, std::uint32_t arb_baudrate,
                       std::uint32_t data_baudrate) override;
    Result<std::vector<modbus::CanFrame>> drop_reply_frames(std::uint8_t channel,
                                                            std::uint32_t expected_can_id,
                                                            rt::Clock::time_point until) override;
    // The exchange's own frames first, held back or brought by one read of the line; frames of
    // other identifiers stay held back for the exchanges that expect them.
    Result<std::optional<RxFrame>> fetch_frame(std::uint8_t channel, std::uint32_t expected_can_id,
                                               int attempt) override;
    Status transmit(std::uint8_t channel, std::uint32_t can_id,
                    std::vector<std::uint8_t> data) override;
    void forget_held_frames() override;

private:
    // All with the lock held.
    rt::Clock::time_point io_deadline() const;
    void drop_line();
    void clear_buffers();
    Status write_config_frame(const ZqwlConfigFrame& frame);
    Result<ZqwlConfigFrame> read_config_response();
    Status configure(std::uint8_t rate_code);
    void take_pending_input();
    Status read_line(rt::Clock::time_point deadline, std::vector<std::uint32_t>* queued);

    const ZqwlLineOpener open_line_;
    const std::filesystem::path sysfs_root_;
    // Guarded by the adapter lock.
    std::unique_ptr<ZqwlLine> line_;
    std::optional<std::string> port_name_;
    ZqwlStream stream_;
};

// The process-wide instance, on the system's serial ports.
ZqwlAdapter& zqwl_adapter();

}  // namespace kx::can::zqwl
