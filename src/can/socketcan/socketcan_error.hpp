// Error texts of the SocketCAN adapter. Errors travel as kx::Error carrying these texts; the
// transmit hook wraps a send failure once more as "SocketCAN CANFD send error: {}".
#pragma once

#include <string_view>

#include "utils/result.hpp"

namespace kx::can::socketcan {

Error open_failed(std::string_view message);
Error bind_failed(std::string_view message);
Error setopt_failed(std::string_view message);
Error send_failed(std::string_view message);
Error interface_not_found(std::string_view message);

}  // namespace kx::can::socketcan
