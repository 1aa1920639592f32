/*
 * Carries register calls to the callables installed in the process-wide host slots. The kind of
 * request decides the slot, both when the link is asked whether it can carry a call and when it
 * transfers one. HostLink adds no state, so what it can carry changes as the slots are set or
 * emptied.
 */
#include "modbus/host_link.hpp"

#include <variant>

#include "modbus/host_slots.hpp"

namespace kx::modbus {

namespace {

class HostLink final : public RegisterLink {
public:
    bool carries(const Request& request) const override {
        if (std::holds_alternative<ReadInputRegisters>(request)) {
            return host::modbus_read_input_slot().is_set();
        }
        if (std::holds_alternative<ReadHoldingRegisters>(request)) {
            return host::modbus_read_holding_slot().is_set();
        }
        // Single and multiple register writes share this one slot, so whatever is not a read ends
        // here.
        return host::modbus_write_slot().is_set();
    }

    Result<std::vector<std::uint16_t>> transfer(const RegisterCall& call,
                                                const rt::StopToken&) override {
        const std::uint8_t slave = call.slave_id;
        if (const auto* r = std::get_if<ReadInputRegisters>(&call.request)) {
            return host::call_modbus_read_input_callback(slave, r->address, r->count);
        }
        if (const auto* r = std::get_if<ReadHoldingRegisters>(&call.request)) {
            return host::call_modbus_read_holding_callback(slave, r->address, r->count);
        }
        if (const auto* w = std::get_if<WriteSingleRegister>(&call.request)) {
            const std::uint16_t one[] = {w->value};
            KX_TRY(host::call_modbus_write_callback(slave, w->address, one));
            return std::vector<std::uint16_t>{};
        }
        const auto& w = std::get<WriteMultipleRegisters>(call.request);
        KX_TRY(host::call_modbus_write_callback(slave, w.address, w.values));
        // A write brings back no words, so its success is an empty list.
        return std::vector<std::uint16_t>{};
    }
};

}  // namespace

RegisterLink& host_link() {
    // Never deleted, so a thread still running during static destruction finds a live link.
    static auto* link = new HostLink;
    return *link;
}

}  // namespace kx::modbus
