/*
 * Keeps one list of adapter kinds per process and walks it for every request: opening goes to the
 * first kind that recognises the port name, while the firmware-update flag goes to all of them.
 */
#include "can/adapter_registry.hpp"

#include <fmt/format.h>

#include <array>

#include "can/kestrix/veldlink.hpp"
#include "can/socketcan/socketcan.hpp"
#include "can/zqwl/zqwl.hpp"
#include "utils/runtime/fork.hpp"

namespace kx::can {

std::span<CanFdAdapter* const> canfd_adapters() {
    using Adapters = std::array<CanFdAdapter*, 3>;
    // This process's adapters (see fork.hpp).
    static constinit rt::PerProcess<Adapters> adapters;
    return *adapters.get([](Adapters*) {
        return new Adapters{
            &socketcan::socketcan_adapter(),
            &kestrix::veldlink_adapter(),
            &zqwl::zqwl_adapter(),
        };
    });
}

Status open_adapter_for_port(std::string_view port_name, std::uint32_t arb_baudrate,
                             std::uint32_t data_baudrate) {
    for (CanFdAdapter* adapter : canfd_adapters()) {
        // The first claim decides: if that kind fails to open, its error is returned and the later
        // kinds are not tried.
        if (auto channel = adapter->channel_named(port_name)) {
            return adapter->open(*channel, arb_baudrate, data_baudrate);
        }
    }
    return Error::runtime(fmt::format("No CAN FD adapter for port {}", port_name));
}

void set_all_dfu_modes(bool raised) {
    for (CanFdAdapter* adapter : canfd_adapters()) adapter->set_dfu_mode(raised);
}

}  // namespace kx::can
