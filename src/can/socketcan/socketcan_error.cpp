/*
 * Builds the adapter's runtime errors by putting a fixed prefix before the caller's text, so that
 * the message alone tells which step failed.
 */
#include "can/socketcan/socketcan_error.hpp"

#include <fmt/format.h>

namespace kx::can::socketcan {

Error open_failed(std::string_view message) {
    return Error::runtime(fmt::format("Failed to open SocketCAN: {}", message));
}
Error bind_failed(std::string_view message) {
    return Error::runtime(fmt::format("Failed to bind interface: {}", message));
}
Error setopt_failed(std::string_view message) {
    return Error::runtime(fmt::format("Failed to set socket option: {}", message));
}
Error send_failed(std::string_view message) {
    return Error::runtime(fmt::format("Failed to send frame: {}", message));
}
// Also serves a name that open_device refuses before any socket is opened.
Error interface_not_found(std::string_view message) {
    return Error::runtime(fmt::format("Interface not found: {}", message));
}

}  // namespace kx::can::socketcan
