#include "zelko/device.hpp"

#include "modbus/canfd_link.hpp"
#include "modbus/rtu_link.hpp"

namespace kx::zelko {

DeviceState::DeviceState()
    : commanded_positions(std::array<float, kJointCount>{}),
      joint_position_limits(default_joint_position_limits()),
      collision_config(CollisionProtectionConfig{}),
      collision_active(std::array<bool, kJointCount>{}),
      collision_activated_at(std::array<std::optional<Instant>, kJointCount>{}),
      last_examined_sequence(std::array<std::uint64_t, kJointCount>{}),
      violation_history(std::array<std::uint32_t, kJointCount>{}),
      sampling_period_ms(kDefaultSamplingPeriodMs),
      last_sample_time(std::nullopt),
      last_sample_sequence(0),
      motor_status_cache(std::nullopt),
      slave_settings(SlaveSettings{}),
      collision_snapshot(std::make_shared<CollisionSnapshot>()),
      auto_clear_times(std::make_shared<AutoClearTimes>()),
      servo_drag_targets(std::make_shared<ServoDragTargets>()) {}

DeviceState default_device_state() {
    return DeviceState{};
}

DeviceState modbus_device_state(std::string port_name, std::uint32_t baudrate,
                                std::uint8_t slave_id,
                                std::unique_ptr<modbus::ModbusRtuClient> client) {
    DeviceState state;
    state.port_name = std::move(port_name);
    state.baudrate = baudrate;
    if (client) {
        client->set_slave(slave_id);
        state.bus.link = modbus::rtu_link(std::move(client));
    }
    state.protocol_type = kProtocolModbus;
    state.bus.slave_id = slave_id;
    return state;
}

DeviceState device_state_for_protocol(std::uint8_t protocol, std::uint8_t master_id) {
    DeviceState state;
    state.protocol_type = protocol;
    if (protocol == kProtocolCanFd) state.bus.link = modbus::canfd_link(master_id);
    return state;
}

void store_motor_status(DeviceState& state, std::uint8_t slave_id, Tavi3MotorStatusData status) {
    auto* entry = state.motor_status_cache.mut(slave_id);
    if (entry == nullptr) return;
    state.status_sequence += 1;
    if (state.status_sequence == 0) state.status_sequence = 1;
    *entry = MotorStatusCacheEntry{std::move(status), rt::Clock::now(), state.status_sequence};
}

std::optional<MotorStatusCacheEntry> cached_motor_status(const DeviceState& state,
                                                         std::uint8_t slave_id,
                                                         rt::Clock::duration max_age) {
    return cached_motor_status(state, slave_id, max_age, rt::Clock::now());
}

std::optional<MotorStatusCacheEntry> cached_motor_status(const DeviceState& state,
                                                         std::uint8_t slave_id,
                                                         rt::Clock::duration max_age, Instant now) {
    const auto& entry = state.motor_status_cache.at(slave_id);
    if (!entry) return std::nullopt;
    const rt::Clock::duration age =
        now > entry->read_at ? now - entry->read_at : rt::Clock::duration::zero();
    if (age > max_age) return std::nullopt;
    return entry;
}

DeviceContext::DeviceContext(DeviceState state)
    : snapshot_(state.collision_snapshot),
      auto_clear_times_(state.auto_clear_times),
      drag_targets_(state.servo_drag_targets),
      state_(std::move(state)) {}

std::shared_ptr<DeviceContext> default_device_context() {
    return make_device_context(default_device_state());
}

}  // namespace kx::zelko
