// The bit rates the rate enumerations stand for: a member's value is its rate in Mbit/s, for the
// serial port and the CAN FD arbitration phase (Baudrate) and the CAN FD data phase
// (BaudrateCAN) alike.
#pragma once

#include <cstdint>

#include "proto/zelko/enums.hpp"

namespace kx::zelko {

constexpr std::uint32_t baudrate_bps(proto::Baudrate baudrate) {
    return static_cast<std::uint32_t>(baudrate) * 1'000'000u;
}

constexpr std::uint32_t baudrate_can_bps(proto::BaudrateCAN baudrate) {
    return static_cast<std::uint32_t>(baudrate) * 1'000'000u;
}

}  // namespace kx::zelko
