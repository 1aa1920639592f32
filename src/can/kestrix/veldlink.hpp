// The maker's Veldlink USB CAN FD adapter (gs_usb protocol): one process-wide instance that
// opens the first adapter on the bus, configures and starts channels and installs the last
// configured channel's send and receive functions as the CAN FD hooks.
#pragma once

#include <cstdint>
#include <vector>

#include "can/kestrix/usb_device.hpp"
#include "modbus/can_frame.hpp"
#include "utils/result.hpp"

namespace kx::can::kestrix {

// The adapters present (their own USB context, no adapter state touched).
Result<std::vector<VeldlinkDeviceInfo>> veldlink_list_devices();

// Opens the adapter unless it is open; returns its channel count.
Result<std::uint8_t> veldlink_ensure_open();

// Opens (or reuses) the adapter, configures and starts `channel` and installs its hooks.
Status veldlink_open_channel(std::uint8_t channel, std::uint32_t arb_baudrate,
                             std::uint32_t data_baudrate);

// Stops every channel, releases the adapter and empties the receive, then the transmit hook
// slot. Never fails.
void veldlink_close();

bool veldlink_is_open();

// The CAN FD hooks of one channel.
Status veldlink_send_frame(std::uint8_t channel, std::uint8_t slave_id, std::uint32_t can_id,
                           std::vector<std::uint8_t> data);
Result<modbus::CanFrame> veldlink_receive_response(std::uint8_t channel, std::uint8_t slave_id,
                                                   std::uint32_t expected_can_id,
                                                   std::uint32_t flag);

// Replaces the USB bus under the driver (nullptr restores libusb). For tests; call it while
// the adapter is closed.
void veldlink_set_usb_bus(UsbBus* bus);

}  // namespace kx::can::kestrix
