// The shapes that many rows of the control family share: an on/off switch, a command word, one
// value of the system block.
#pragma once

#include <cstdint>

#include "modbus/attempt_rules.hpp"
#include "proto/zelko/reg_addr_tavi3.hpp"
#include "python/binding/exchange_row.hpp"
#include "zelko/api/motor/tavi3_register_exchange.hpp"
#include "zelko/api/motor/tavi3_system_status.hpp"

namespace kx::py::control_forms {

using proto::RegAddrTavi3;

// A switch: its setter writes 1 or 0, its getter reads on when the word is not 0.
template <RegAddrTavi3 Reg>
consteval auto switch_setter(const char* name, const char* doc) {
    return exchange_method<&zelko::switch_write_call<Reg>,
                           &zelko::write_outcome<std::uint8_t, bool>>(name, {"slave_id", "enabled"},
                                                                      doc);
}

template <RegAddrTavi3 Reg>
consteval auto switch_getter(const char* name, const char* doc) {
    return exchange_method<&zelko::register_read_call<Reg>, &zelko::switch_state<Reg>>(
        name, {"slave_id"}, doc);
}

// A command: the word 1 to its register.
template <RegAddrTavi3 Reg, modbus::Delivery Delivery = modbus::Delivery::Once>
consteval auto trigger(const char* name, const char* doc) {
    return exchange_method<&zelko::trigger_call<Reg, Delivery>,
                           &zelko::write_outcome<std::uint8_t>>(name, {"slave_id"}, doc);
}

// One value of the system block.
template <RegAddrTavi3 Reg>
consteval auto system_value(const char* name, const char* doc) {
    return exchange_method<&zelko::system_value_read_call<Reg>, &zelko::system_value_reply<Reg>>(
        name, {"slave_id"}, doc);
}

}  // namespace kx::py::control_forms
