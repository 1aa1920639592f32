// The native device context: the state of one connection to a bus of hands, guarded by one
// first-come-first-served mutex.
//
// The chain from Python down: a Python `DeviceContext` object holds a `DeviceHandle`
// (python/device_handle.hpp), which shares ownership of a `DeviceContext`: the mutex around one
// `DeviceState`, and the three lock-free tables of that state, reachable without the mutex.
// Running tasks, workers and the data collector hold the same `DeviceContext`. Every operation on
// a hand works on a `DeviceState&` while its caller holds the lock (or owns a state that nothing
// else shares, as discovery does).
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "modbus/register_link.hpp"
#include "modbus/rtu_client.hpp"
#include "proto/zelko/enums.hpp"
#include "utils/result.hpp"
#include "utils/runtime/fifo_mutex.hpp"
#include "utils/runtime/fork.hpp"
#include "utils/runtime/runtime.hpp"
#include "utils/runtime/stop_token.hpp"
#include "zelko/shared_state.hpp"
#include "zelko/state/motion_state.hpp"
#include "zelko/state/servo_state.hpp"
#include "zelko/state/slave_state.hpp"
#include "zelko/structs.hpp"

namespace kx::zelko {

// A subsystem with state of its own adds one structure, in a file of its own under
// zelko/state, as one member here (per slave: a member of SlaveState).
struct DeviceState {
    // What the context was opened on. Fixed once the context is made.
    proto::ZelkoProtocolType protocol_type = proto::ZelkoProtocolType::Auto;
    std::string port_name;       // of a context opened over a serial port
    std::uint32_t baudrate = 0;  // that port's bit rate
    // The register link chosen when the context was connected, and the active slave id.
    modbus::RegisterBus bus;

    SlaveTable slaves;
    // Last sequence number given to a stored motor status (see motor_status_cache.hpp).
    std::uint64_t status_sequence = 0;
    ServoState servo;
    MotionState motion;
    // Each with its own lock; made with the state, never replaced.
    SharedTables shared;
};

// A fresh record: every field at its construction value, its own tables and shared tables.
DeviceState default_device_state();

// The record of a context opened over a serial port: port name, bit rate, the Modbus RTU client
// on that port as its link, protocol Modbus and the given active slave id (the client addresses
// it too).
DeviceState modbus_device_state(std::string port_name, std::uint32_t baudrate,
                                std::uint8_t slave_id,
                                std::unique_ptr<modbus::ModbusRtuClient> client);

// The record of a context of the given protocol kind without a serial port of its own: a CanFd
// context's link is the CAN FD framing with `master_id`; the other kinds have no link (their
// traffic goes to the host's callables, or fails).
DeviceState device_state_for_protocol(proto::ZelkoProtocolType protocol, std::uint8_t master_id);

// The slave's joint position limits, or null for a slave id without an entry: the motor
// operations refuse such a slave rather than clamp to the default row.
const JointLimitRow* joint_limit_row(const DeviceState& state, std::uint8_t slave_id);

// The Runtime error of every use of a context that a forked child inherited with its transport
// open.
inline constexpr const char* kContextInheritedThroughFork =
    "Device context was inherited through fork and must be opened again in this process";

// A process forked from the one that made a context has none of the threads that may hold its lock
// or be using its transport at the fork. A context inherited with its transport open (its serial
// port, or the CAN FD adapter that the parent had opened) is never used there: every lock fails
// at once with kContextInheritedThroughFork, and disconnect() drops the transport without touching
// the line. One inherited without a transport works there as any other, its lock freed of the
// parent's holder and waiters when the child first uses it. No inherited context's state is ever
// destroyed in a child: it may be in the middle of what a parent's thread was doing.
class DeviceContext {
public:
    using Guard = rt::FifoMutex<DeviceState>::Guard;

    explicit DeviceContext(DeviceState state);
    ~DeviceContext();
    DeviceContext(const DeviceContext&) = delete;
    DeviceContext& operator=(const DeviceContext&) = delete;

    // Waits first come, first served; Error::cancelled() when the token stops first.
    Result<Guard> lock(const rt::StopToken& token) {
        if (inherited_with_transport()) return inherited_error();
        return state_.lock(token);
    }
    // As lock(), with ErrorKind::TimedOut (empty message) when `deadline` passes first.
    Result<Guard> lock_until(rt::Clock::time_point deadline, const rt::StopToken& token) {
        if (inherited_with_transport()) return inherited_error();
        return state_.lock_until(deadline, token);
    }
    // As lock(), holding no thread while it waits: `continuation(Result<Guard>)` runs as a task
    // on `runtime` once the lock is handed to it (see FifoMutex::lock_async).
    template <class F>
    void lock_async(const rt::StopToken& token, rt::Runtime& runtime, F&& continuation) {
        if (inherited_with_transport()) {
            runtime.spawn(
                token, [k = std::decay_t<F>(std::forward<F>(continuation))](
                           const rt::StopToken&) mutable { k(Result<Guard>(inherited_error())); });
            return;
        }
        state_.lock_async(token, runtime, std::forward<F>(continuation));
    }
    // Only when the mutex is free at once (never barges past waiters).
    std::optional<Guard> try_lock() {
        if (inherited_with_transport()) return std::nullopt;
        return state_.try_lock();
    }

    // Closes the context's own transport (its serial port) once the lock is taken; a context
    // inherited with its transport open drops it at once instead (this process's copy of the
    // port's descriptor is closed, nothing is sent or reset on the line).
    Status disconnect(const rt::StopToken& token);

    // Whether this is a context inherited through fork with its transport open (see above).
    bool inherited_with_transport() {
        return made_in_.inherited() && (inherited_verdict() & kTransportOpen) != 0;
    }
    // Drops the transport of such a context (once); false, with nothing done, for any other.
    bool drop_inherited_transport();

    // The state's shared tables, usable without the context's lock.
    const std::shared_ptr<CollisionSnapshot>& collision_snapshot() const {
        return shared_.collision_snapshot;
    }
    const std::shared_ptr<AutoClearTimes>& auto_clear_times() const {
        return shared_.auto_clear_times;
    }
    const std::shared_ptr<ServoDragTargets>& servo_drag_targets() const {
        return shared_.servo_drag_targets;
    }

private:
    using StateMutex = rt::FifoMutex<DeviceState>;

    // What a forked child found when it first looked at an inherited context, with the
    // generation of that child above these flags. While one thread looks, the others wait.
    static constexpr std::uint64_t kTransportOpen = 1;
    static constexpr std::uint64_t kTransportDropped = 2;
    static constexpr std::uint64_t kLooking = 4;
    static constexpr std::uint64_t kVerdictFlags = 7;
    static constexpr int kGenerationShift = 3;
    std::uint64_t inherited_verdict();
    static Error inherited_error() { return Error::runtime(kContextInheritedThroughFork); }

    // A copy of the state's, so that reaching them never takes the lock.
    const SharedTables shared_;
    const rt::ForkStamp made_in_;
    std::atomic<std::uint64_t> verdict_{0};
    // Destroyed only in the process that made it.
    union {
        StateMutex state_;
    };
};

// default_device_state() behind a new shared context.
std::shared_ptr<DeviceContext> default_device_context();
inline std::shared_ptr<DeviceContext> make_device_context(DeviceState state) {
    return std::make_shared<DeviceContext>(std::move(state));
}

}  // namespace kx::zelko
