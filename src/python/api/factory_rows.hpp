// The factory rows of the control family of DeviceContext: the key that unlocks the hand's
// factory-only registers and the hand's serial number. Declared here and registered, in the
// family's order, by the one list of tavi3_control.cpp. Both refuse, in the awaitable, a context
// whose traffic only the host's callables carry.
#pragma once

#include "python/binding/method_row.hpp"
#include "zelko/api/factory/factory.hpp"

namespace kx::py::factory {

inline constexpr auto kFactorySetKey = device_method<&zelko::factory_set_key>(
    "factory_set_key", {"slave_id", "operation_key"}, "Unlock factory-only write registers.");
inline constexpr auto kFactorySetDeviceSn = device_method<&zelko::factory_set_device_sn>(
    "factory_set_device_sn", {"slave_id", "sn"},
    "Program the device serial number (requires factory_set_key first).");

}  // namespace kx::py::factory
