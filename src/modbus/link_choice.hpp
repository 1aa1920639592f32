// The one place where a register call finds its link. Writes go to the host's Modbus write
// callable when one is installed, else over the context's own link; reads go over the context's
// own link when it reads before the host (CAN FD), else to the host's read callable of their
// register kind when one is installed, else over the context's own link. The firmware update's
// block write never goes to the host. A context without a link of its own, where no callable
// takes the call either, fails with "Modbus RTU context is not initialized".
#pragma once

#include "modbus/register_link.hpp"

namespace kx::modbus {

enum class HostCallables { Consulted, Skipped };

// The link for `request` on `bus`; a context without its own link gets one that fails every
// call. Valid while the bus keeps its link.
RegisterLink& choose_link(RegisterBus& bus, const Request& request, HostCallables host);

}  // namespace kx::modbus
