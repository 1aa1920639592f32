// What the kit knows of a slave's model and tactile sensors between calls: set by the identity
// reads, by hand through the context's methods and properties, and by the connection functions;
// the touch operations route and cache by it.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "proto/zelko/enums.hpp"

namespace kx::zelko {

struct SlaveSettings {
    // Point count of each of the 11 matrix tactile modules, kept once read.
    std::optional<std::vector<std::uint16_t>> matrix_point_counts;
    // Bit m set when matrix module m is enabled.
    std::optional<std::uint16_t> matrix_enabled_mask;
    proto::TouchVendor touch_vendor = proto::TouchVendor::Unknown;
    // Nothing until the mode has been read from or written to the hand.
    std::optional<proto::TouchDataMode> touch_data_mode;
    // What a hand is taken for until it says otherwise. Only the serial-number table and the
    // members that Python passes ever land here, so the field never holds a code without member.
    proto::ZelkoHardwareType hw_type = proto::ZelkoHardwareType::Tavi3Vexar;
};

}  // namespace kx::zelko
