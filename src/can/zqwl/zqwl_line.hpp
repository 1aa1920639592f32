// The serial line under the ZQWL driver: bytes with deadlines, as under the Modbus RTU client,
// plus dropping what either direction still holds, which the driver does whenever the adapter's
// CAN side starts afresh. The system's line is the adapter's USB serial port; a test scripts one.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string_view>

#include "utils/result.hpp"
#include "utils/runtime/clock.hpp"

namespace kx::can::zqwl {

class ZqwlLine {
public:
    virtual ~ZqwlLine() = default;

    // The bytes that are already there or the first that arrive before `deadline`; 0 when the
    // deadline passed in silence. A vanished device is an error.
    virtual Result<std::size_t> read(std::span<std::uint8_t> buffer,
                                     rt::Clock::time_point deadline) = 0;
    // Every byte before `deadline`, else an error with the system's text.
    virtual Status write_all(std::span<const std::uint8_t> bytes,
                             rt::Clock::time_point deadline) = 0;
    // Drops unread input and unsent output.
    virtual Status discard_all() = 0;
};

// Opens the line of a port name; an error carries the system's text.
using ZqwlLineOpener = std::function<Result<std::unique_ptr<ZqwlLine>>(std::string_view port_name)>;

inline constexpr std::uint32_t kZqwlSerialBaud = 6'000'000;

// The adapter's serial port at 6 Mbit/s, 8N1, for this process alone, with the driver's
// low-latency flag so that short frames arrive at once; a port that refuses the flag is still
// used, with a Warn.
Result<std::unique_ptr<ZqwlLine>> open_zqwl_serial_line(std::string_view port_name);

}  // namespace kx::can::zqwl
