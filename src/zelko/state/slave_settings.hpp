// What the kit knows of a slave's model and tactile sensors between calls: set by the identity
// reads, by hand through the context's methods and properties, and by the connection functions;
// the touch operations route by it (what they remember of the sensors is in touch_cache.hpp).
#pragma once

#include "proto/zelko/enums.hpp"

namespace kx::zelko {

struct SlaveSettings {
    proto::TouchVendor touch_vendor = proto::TouchVendor::Unknown;
    // What a hand is taken for until it says otherwise. Only the serial-number table and the
    // members that Python passes ever land here, so the field never holds a code without member.
    proto::ZelkoHardwareType hw_type = proto::ZelkoHardwareType::Tavi3Vexar;
};

}  // namespace kx::zelko
