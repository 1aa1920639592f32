// The bytes a request reads away before it goes out, sorted into whole reply frames. A whole,
// checked frame may be a reply the line still owes from its address, which it then settles
// (serial/late_replies.hpp); anything else may be the head of more, and marks the line for any
// address. A frame may come in several reads: its head waits here for the rest, until a request
// goes out.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

#include "serial/late_replies.hpp"
#include "utils/runtime/clock.hpp"

namespace kx::modbus {

class StaleFrames {
public:
    // `bytes` were read away at `at`: true when they end the frames begun, each one whole and
    // checked and a reply the line owed, whose marks they settled; false when they leave the
    // head of a frame, or bytes no reply begins with, which may be followed by more.
    bool settle(std::span<const std::uint8_t> bytes, serial::LateReplies& marks,
                rt::Clock::time_point at);
    // A request goes out, or the input was flushed: a head kept here is given up.
    void clear() { size_ = 0; }

private:
    // Two reads' worth at most: a whole read of stale input behind the longest head.
    std::array<std::uint8_t, 520> held_{};
    std::size_t size_ = 0;
};

}  // namespace kx::modbus
