// The two configuration requests with which an open sets the adapter's CAN side up: the bit
// rates of the channel (one byte, arbitration code in the high nibble, data code in the low one)
// and the start of the channel.
#pragma once

#include <cstdint>

#include "can/zqwl/zqwl_frame.hpp"
#include "utils/result.hpp"

namespace kx::can::zqwl {

// Unsupported rates give "IO error: Unsupported arbitration baudrate: {}" (or data).
Result<std::uint8_t> zqwl_rate_code(std::uint32_t arb_baudrate, std::uint32_t data_baudrate);

ZqwlConfigFrame config_can_channel(std::uint8_t rate_code);
ZqwlConfigFrame start_can();

}  // namespace kx::can::zqwl
