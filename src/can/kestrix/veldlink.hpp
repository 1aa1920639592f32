// The maker's Veldlink USB CAN FD adapter (gs_usb protocol): it opens the first adapter on the
// bus, configures and starts channels, and the hooks belong to the channel configured last.
// Found hands behind it carry the port name "kestrix:N" for channel N.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "can/canfd_adapter.hpp"
#include "can/frame_buffer.hpp"
#include "can/kestrix/host_frame.hpp"
#include "can/kestrix/usb_device.hpp"
#include "can/reply_matching.hpp"

namespace kx::can::kestrix {

// The channel a port name stands for: "kestrix" gives 0, "kestrix:N" gives N for a decimal
// 0..255 with an optional leading "+", and 0 for any other rest; a name that is neither gives
// nothing.
std::optional<std::uint8_t> kestrix_device_index(std::string_view port_name);

class VeldlinkAdapter final : public PollingCanFdAdapter {
public:
    explicit VeldlinkAdapter(UsbBus& bus, AdapterTime time = system_adapter_time());

    // Every channel of the adapter when one is present (channel 0 alone when its channel count
    // cannot be read). The adapter is opened to count them and closed again; `port` plays no
    // part.
    Result<std::vector<CanFdChannel>> list(const std::optional<std::string>& port) override;
    std::optional<CanFdChannel> channel_named(std::string_view port_name) override;
    // Stops every channel, releases the adapter, then empties the receive and the transmit hook
    // slot: no hook may reach a released device.
    void close() override;
    bool is_open() override;
    std::string opening_text(const CanFdChannel& channel,
                             std::uint32_t data_baudrate) const override;
    bool closes_between_channels() const override { return true; }

    // The adapters present (their own USB context; the instance is not touched).
    Result<std::vector<VeldlinkDeviceInfo>> list_devices();
    // Opens the adapter unless it is open; gives its channel count.
    Result<std::uint8_t> ensure_open();

protected:
    Status open_device(const CanFdChannel& channel, std::uint32_t arb_baudrate,
                       std::uint32_t data_baudrate) override;
    Result<std::vector<modbus::CanFrame>> drop_reply_frames(std::uint8_t channel,
                                                            std::uint32_t expected_can_id,
                                                            rt::Clock::time_point until) override;
    // The exchange's own frames first, held back or brought by one bulk read; every other frame
    // is held back for the exchange that expects it.
    Result<std::optional<RxFrame>> fetch_frame(std::uint8_t channel, std::uint32_t expected_can_id,
                                               int attempt) override;
    Status transmit(std::uint8_t channel, std::uint32_t can_id,
                    std::vector<std::uint8_t> data) override;
    void forget_held_frames() override;

private:
    using BufferKey = std::pair<std::uint8_t, std::uint32_t>;  // (channel, CAN identifier)

    // Whether a frame held back under `key` answers `expected_can_id` on `channel`.
    bool holds_reply(std::uint8_t channel, std::uint32_t expected_can_id,
                     const BufferKey& key) const;

    // All with the lock held.
    Status open_usb();
    Status configure_channel(std::uint8_t channel, std::uint32_t arb, std::uint32_t data);
    Result<std::vector<HostFrame>> read_data_frames(unsigned timeout_ms);

    UsbBus& bus_;
    // Guarded by the adapter lock.
    std::unique_ptr<UsbDevice> usb_;  // handle with claimed interface and its context
    std::uint8_t interface_number_ = 0;
    std::uint8_t ep_in_ = 0;
    std::uint8_t ep_out_ = 0;
    std::uint8_t channel_count_ = 0;
    FrameBuffer<BufferKey, std::vector<std::uint8_t>> frames_;
};

// The process-wide instance, on libusb.
VeldlinkAdapter& veldlink_adapter();

}  // namespace kx::can::kestrix
