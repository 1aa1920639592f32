#include "zelko/device.hpp"

#include "modbus/canfd_link.hpp"
#include "modbus/rtu_link.hpp"

namespace kx::zelko {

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
    state.protocol_type = proto::ZelkoProtocolType::Modbus;
    state.bus.slave_id = slave_id;
    return state;
}

DeviceState device_state_for_protocol(proto::ZelkoProtocolType protocol, std::uint8_t master_id) {
    DeviceState state;
    state.protocol_type = protocol;
    if (protocol == proto::ZelkoProtocolType::CanFd) {
        state.bus.link = modbus::canfd_link(master_id);
    }
    return state;
}

const JointLimitRow* joint_limit_row(const DeviceState& state, std::uint8_t slave_id) {
    const SlaveState* slave = state.slaves.find(slave_id);
    return slave ? &slave->joint_position_limits : nullptr;
}

DeviceContext::DeviceContext(DeviceState state) : shared_(state.shared), state_(std::move(state)) {}

std::shared_ptr<DeviceContext> default_device_context() {
    return make_device_context(default_device_state());
}

}  // namespace kx::zelko
