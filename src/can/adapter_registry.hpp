// The CAN FD adapter kinds the kit drives, each by its process-wide instance, in one order that
// serves both discovery, which visits them in it, and connecting to a found hand, whose port name
// is matched against them in it: SocketCAN interfaces, the Veldlink adapter's channels, then a
// ZQWL adapter, whose serial port names are whatever the others do not claim.
//
// A new adapter kind is a class of its own implementing CanFdAdapter, and a line here.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

#include "can/canfd_adapter.hpp"
#include "utils/result.hpp"

namespace kx::can {

std::span<CanFdAdapter* const> canfd_adapters();

// Opens the channel that a found hand's port name stands for, on the first kind that claims it.
Status open_adapter_for_port(std::string_view port_name, std::uint32_t arb_baudrate,
                             std::uint32_t data_baudrate);

// Raises or lowers the firmware-update flag of every kind together.
void set_all_dfu_modes(bool raised);

}  // namespace kx::can
