// The hand model encoded in a serial number.
#pragma once

#include <cstdint>
#include <string_view>

namespace kx::zelko {

// The ZelkoHardwareType code of a serial number: its first four bytes name the model and its
// fifth is "L" or "R". Anything else gives Tavi3Vexar (20) and a Warn record; never fails.
std::uint8_t hardware_type_from_sn(std::string_view sn);

}  // namespace kx::zelko
