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

// The CAN FD bit rates of a Tavi3 hand where nobody names others: the arbitration rate every
// channel is opened at, and the data rate of a connection or search that names none.
inline constexpr std::uint32_t kTavi3CanFdArbitrationBaudrate = 1'000'000;
inline constexpr std::uint32_t kTavi3CanFdDataBaudrate = 5'000'000;

}  // namespace kx::zelko
