/*
 * Builds the device state for each transport and carries a device context across a fork. In a
 * forked child, the first look at the inherited state settles in one atomic word whether its
 * transport was open; later callers reuse that answer. An open transport is dropped rather than
 * used, while a state without one gets its lock made usable again.
 */
#include "zelko/device.hpp"

#include <thread>

#include "modbus/can_hooks.hpp"
#include "modbus/canfd_link.hpp"
#include "modbus/device_ctx.hpp"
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
    // Without a client the state has no link, though the protocol and slave id are still set. The
    // slave is set on the client before the move, which leaves the pointer empty.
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

// The result points into the state's own slave entry, so it must not outlive that entry; null when
// the slave is unknown.
const JointLimitRow* joint_limit_row(const DeviceState& state, std::uint8_t slave_id) {
    const SlaveState* slave = state.slaves.find(slave_id);
    return slave ? &slave->joint_position_limits : nullptr;
}

// shared_ has to be initialised before state_ moves the state away; the members' declaration order
// decides this, not the order written here.
DeviceContext::DeviceContext(DeviceState state) : shared_(state.shared), state_(std::move(state)) {}

DeviceContext::~DeviceContext() {
    // A forked child skips the destructor, leaving the inherited lock and link untouched.
    if (!made_in_.inherited()) state_.~StateMutex();
}

namespace {

// Whether an inherited state's transport is open, read without the lock, whose holder (if any) is
// one of the parent's threads.
bool transport_open(DeviceState& state) {
    if (!state.bus.link) return false;
    if (modbus::ModbusRtuClient* client = state.bus.link->rtu_client()) {
        return client->connected();
    }
    return state.protocol_type == proto::ZelkoProtocolType::CanFd &&
           modbus::can_adapter_inherited();
}

}  // namespace

std::uint64_t DeviceContext::inherited_verdict() {
    // The fork generation sits above the flag bits, so a verdict from an earlier process never
    // matches and a child of a child looks afresh.
    const std::uint64_t generation_mark = (rt::fork_generation() + 1) << kGenerationShift;
    std::uint64_t seen = verdict_.load(std::memory_order_acquire);
    for (;;) {
        if ((seen & ~kVerdictFlags) == generation_mark) {
            if ((seen & kLooking) == 0) return seen;
            std::this_thread::yield();
            // One thread wins the exchange and does the look; the others yield until kLooking
            // clears. A failed exchange reloads `seen`, and the loop judges it again.
            seen = verdict_.load(std::memory_order_acquire);
        } else if (verdict_.compare_exchange_weak(seen, generation_mark | kLooking,
                                                  std::memory_order_acq_rel,
                                                  std::memory_order_acquire)) {
            break;
        }
    }
    // The first look in this process; no thread of it has used the lock yet.
    const bool open = transport_open(state_.unguarded());
    if (!open) state_.forget_parent_threads();
    const std::uint64_t found = generation_mark | (open ? kTransportOpen : 0);
    // Published last: the release store clears kLooking, so whoever reads the verdict also sees
    // the lock already reset.
    verdict_.store(found, std::memory_order_release);
    return found;
}

bool DeviceContext::drop_inherited_transport() {
    if (!inherited_with_transport()) return false;
    // fetch_or returns the earlier flags, so only the first caller closes the link.
    if ((verdict_.fetch_or(kTransportDropped, std::memory_order_acq_rel) & kTransportDropped) ==
        0) {
        // Closes this process's copy of the port's descriptor; the CAN FD adapter stays the
        // parent's, left alone (see can_hooks.cpp).
        DeviceState& state = state_.unguarded();
        (void)state.bus.link->close();
    }
    return true;
}

Status DeviceContext::disconnect(const rt::StopToken& token) {
    // Comes before the lock, whose holder may be a parent thread that does not exist here and
    // would never release it.
    if (drop_inherited_transport()) return {};
    auto guard = lock(token);
    if (!guard) return std::move(guard).error();
    return modbus::disconnect_modbus((*guard)->bus);
}

std::shared_ptr<DeviceContext> default_device_context() {
    return make_device_context(default_device_state());
}

}  // namespace kx::zelko
