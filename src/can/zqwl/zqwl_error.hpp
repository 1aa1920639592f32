// Error texts of the ZQWL adapter. Errors travel as kx::Error carrying these texts; the transmit
// hook wraps them once more as "ZQWL CANFD send error: {}".
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "utils/result.hpp"

namespace kx::can::zqwl {

Error invalid_frame_length(std::size_t length);
Error invalid_frame_header(std::uint8_t byte);
Error invalid_frame_footer(std::uint8_t byte);
Error invalid_func_code(std::uint8_t code);
Error unsupported_protocol();
Error io_error(std::string_view message);
Error timeout_error();
Error device_not_open();

}  // namespace kx::can::zqwl
