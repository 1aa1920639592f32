/*
 * Gives each adapter failure its text: every function returns a runtime kx::Error, either with
 * fixed words or with the offending value formatted in. Bytes are shown as two uppercase hex
 * digits, so a header byte of 10 reads 0x0A, while a length is shown in decimal.
 */
#include "can/zqwl/zqwl_error.hpp"

#include <fmt/format.h>

namespace kx::can::zqwl {

Error invalid_frame_length(std::size_t length) {
    return Error::runtime(fmt::format("Invalid frame length: {}", length));
}
Error invalid_frame_header(std::uint8_t byte) {
    return Error::runtime(fmt::format("Invalid frame header: 0x{:02X}", byte));
}
Error invalid_frame_footer(std::uint8_t byte) {
    return Error::runtime(fmt::format("Invalid frame footer: 0x{:02X}", byte));
}
Error invalid_func_code(std::uint8_t code) {
    return Error::runtime(fmt::format("Invalid function code: 0x{:02X}", code));
}
Error unsupported_protocol() {
    return Error::runtime("Unsupported protocol: CANFD required");
}
Error io_error(std::string_view message) {
    return Error::runtime(fmt::format("IO error: {}", message));
}
Error timeout_error() {
    return Error::runtime("Operation timeout");
}
Error device_not_open() {
    return Error::runtime("Device not open");
}

}  // namespace kx::can::zqwl
