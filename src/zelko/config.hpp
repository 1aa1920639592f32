// The hand model encoded in a serial number.
#pragma once

#include <string_view>

#include "proto/zelko/enums.hpp"

namespace kx::zelko {

// The model a serial number names: its first four bytes name the model and its fifth is "L" or
// "R". Anything else gives Tavi3Vexar and a Warn record; never fails.
proto::ZelkoHardwareType hardware_type_from_sn(std::string_view sn);

}  // namespace kx::zelko
