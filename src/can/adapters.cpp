// The connection functions' view of the adapter drivers: each call goes to its driver.
#include "can/adapters.hpp"

#include "can/kestrix/veldlink.hpp"
#include "can/socketcan/socketcan.hpp"
#include "can/zqwl/zqwl.hpp"
#include "utils/string_utils.hpp"

namespace kx::can {

Status veldlink_open_channel(std::uint8_t device_index, std::uint32_t arb_baudrate,
                             std::uint32_t data_baudrate) {
    return kestrix::veldlink_open_channel(device_index, arb_baudrate, data_baudrate);
}

Status zqwl_open(std::string_view port_name, std::uint32_t arb_baudrate,
                 std::uint32_t data_baudrate) {
    return zqwl::zqwl_open(port_name, arb_baudrate, data_baudrate);
}

Result<std::string> socketcan_open(std::optional<std::string> iface) {
    // Resolve once, so that the name reported is the name opened.
    std::string name = socketcan::resolve_interface_name(iface);
    // A failed open returns here, so a name is given only for an interface that opened.
    KX_TRY(socketcan::socketcan_open(name));
    return name;
}

void veldlink_close() {
    kestrix::veldlink_close();
}
void zqwl_close() {
    zqwl::zqwl_close();
}
void socketcan_close() {
    socketcan::socketcan_close();
}

std::optional<std::uint8_t> kestrix_device_index(std::string_view port_name) {
    constexpr std::string_view kName = "kestrix";
    if (port_name == kName) return 0;
    // The colon is part of the test, so "kestrix2" gives nothing.
    if (!port_name.starts_with("kestrix:")) return std::nullopt;
    // Skips the name and its colon, 7 + 1 characters, which leaves "3" of "kestrix:3".
    const auto index = parse_decimal_u32(port_name.substr(kName.size() + 1));
    // The prefix has already claimed the name, so a bad index such as 256 falls back to device 0
    // instead of giving nothing. The bound also keeps the cast below from losing bits.
    if (!index || *index > 255) return 0;
    return static_cast<std::uint8_t>(*index);
}

bool socketcan_interface_available(std::string_view iface) {
    return socketcan::socketcan_interface_available(iface);
}

}  // namespace kx::can
