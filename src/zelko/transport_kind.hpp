// What carries a context's register traffic, as the operations that are only allowed on a bus of
// the context's own ask it: the factory writes and the firmware update refuse a context whose
// traffic only the host's callables could carry.
#pragma once

#include "modbus/register_link.hpp"
#include "proto/zelko/enums.hpp"
#include "zelko/device.hpp"

namespace kx::zelko {

// The context was opened over a serial port and holds its Modbus RTU client.
inline bool has_rtu_client(const DeviceState& state) {
    return state.bus.link != nullptr && state.bus.link->rtu_client() != nullptr;
}

// The context was made for CAN FD: its calls travel as CAN FD frames.
inline bool is_canfd_context(const DeviceState& state) {
    return state.protocol_type == proto::ZelkoProtocolType::CanFd && state.bus.link != nullptr;
}

}  // namespace kx::zelko
