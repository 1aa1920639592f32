// A Modbus RTU device state whose serial line is a FakeWire, for tests that script the hand's
// bytes.
#pragma once

#include <memory>

#include "modbus/rtu_client.hpp"
#include "modbus_fake_wire.hpp"
#include "zelko/device.hpp"

namespace kx::test {

// Opened at "/dev/fake", 5 Mbit/s, slave 1, over a fresh wire that the state owns; `wire` is
// left pointing at it.
inline kx::zelko::DeviceState fake_wire_device_state(FakeWire*& wire) {
    auto w = std::make_unique<FakeWire>();
    wire = w.get();
    return kx::zelko::modbus_device_state(
        "/dev/fake", 5000000, 1, std::make_unique<kx::modbus::ModbusRtuClient>(std::move(w), 1));
}

}  // namespace kx::test
