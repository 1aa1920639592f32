/*
 * Decides which link takes a register call, weighing the host's callables against the bus's own
 * link, and puts a link that fails every transfer in place of a missing one, so callers need no
 * null check.
 */
#include "modbus/link_choice.hpp"

#include "modbus/host_link.hpp"

namespace kx::modbus {

namespace {

class UnconnectedLink final : public RegisterLink {
public:
    Result<std::vector<std::uint16_t>> transfer(const RegisterCall&,
                                                const rt::StopToken&) override {
        return Error::runtime("Modbus RTU context is not initialized");
    }
};

RegisterLink& unconnected_link() {
    static auto* link = new UnconnectedLink;
    return *link;
}

}  // namespace

RegisterLink& choose_link(RegisterBus& bus, const Request& request, HostCallables host) {
    RegisterLink& own = bus.link ? *bus.link : unconnected_link();
    RegisterLink& host_callables = host_link();
    if (host == HostCallables::Skipped) return own;
    // Tested before the host's slots, so an installed read callable changes nothing for such a
    // link, while writes go on to the next line.
    if (reads_registers(request) && own.traits().reads_before_host) return own;
    return host_callables.carries(request) ? host_callables : own;
}

}  // namespace kx::modbus
