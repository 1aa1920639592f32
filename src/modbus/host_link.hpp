// The register link of the host's Modbus callables (host_slots.hpp): process-wide, as the
// callables are, and able to carry a call only while the callable of its kind is installed. A
// call reaches the callable unchanged, a single-register write as a list of one value; it neither
// retries nor times out, and the callable's result or error is the call's.
#pragma once

#include "modbus/register_link.hpp"

namespace kx::modbus {

// Lives for the process.
RegisterLink& host_link();

}  // namespace kx::modbus
