// The native device context: the state of one connection to a bus of hands (its register link,
// the slave id it last addressed, and per slave id the tables the feature operations keep between
// calls), guarded by one first-come-first-served mutex.
//
// `DeviceState` is the record itself; every operation on a hand works on a `DeviceState&` while
// its caller holds the context's lock (or owns a state that nothing else shares, as discovery
// does). `DeviceContext` is the shared, lock-guarded object that the Python handle, running
// tasks, workers and the data collector hold by `std::shared_ptr`. The three shared tables
// (collision snapshot, auto-clear times, drag targets) have their own locks and are reachable
// without the context's mutex.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "modbus/register_link.hpp"
#include "modbus/rtu_client.hpp"
#include "utils/result.hpp"
#include "utils/runtime/fifo_mutex.hpp"
#include "utils/runtime/stop_token.hpp"
#include "zelko/per_slave.hpp"
#include "zelko/shared_state.hpp"
#include "zelko/structs.hpp"

namespace kx::zelko {

// ZelkoProtocolType codes.
inline constexpr std::uint8_t kProtocolAuto = 0;
inline constexpr std::uint8_t kProtocolModbus = 1;
inline constexpr std::uint8_t kProtocolCanFd = 3;
inline constexpr std::uint8_t kProtocolEtherCat = 4;

inline constexpr float kDefaultSamplingPeriodMs = 16.7f;

struct DeviceState {
    DeviceState();
    DeviceState(DeviceState&&) = default;
    DeviceState& operator=(DeviceState&&) = default;

    // Name of the serial port of a context opened over one.
    std::string port_name;
    // Positions the last trajectory tick planned, degrees.
    PerSlave<std::array<float, kJointCount>> commanded_positions;
    // Limits joint commands and trajectory targets are clamped to.
    PerSlave<JointLimitRow> joint_position_limits;
    // SDK-side collision and stall protection settings.
    PerSlave<CollisionProtectionConfig> collision_config;
    // CollisionState.
    PerSlave<std::array<bool, kJointCount>> collision_active;
    PerSlave<std::array<std::optional<Instant>, kJointCount>> collision_activated_at;
    PerSlave<std::array<std::uint64_t, kJointCount>> last_examined_sequence;
    PerSlave<std::array<std::uint32_t, kJointCount>> violation_history;  // newest sample in bit 0
    PerSlave<float> sampling_period_ms;
    PerSlave<std::optional<Instant>> last_sample_time;
    PerSlave<std::uint64_t> last_sample_sequence;
    // MotorStatusCache, written only by store_motor_status.
    PerSlave<std::optional<MotorStatusCacheEntry>> motor_status_cache;
    // Hardware type and tactile caches.
    PerSlave<SlaveSettings> slave_settings;
    // Servo-drag streams and real-time servo smoothing.
    std::map<SlaveJointKey, ServoDragStream> servo_drag_streams;
    bool servo_drag_worker_running = false;
    std::unordered_map<std::uint8_t, std::vector<float>> servo_lpf_state;
    std::unordered_map<std::uint8_t, std::vector<std::pair<float, float>>> servo_damping_state;
    std::unordered_map<std::uint8_t, Instant> servo_last_command_time;
    float servo_lpf_alpha = 1.0f;
    float servo_damping_omega = 20.0f;
    std::uint8_t servo_filter_mode = 0;
    // Shared handles, each with its own lock; set at construction, never replaced.
    std::shared_ptr<CollisionSnapshot> collision_snapshot;
    std::shared_ptr<AutoClearTimes> auto_clear_times;
    std::shared_ptr<ServoDragTargets> servo_drag_targets;
    // Marks the newest motion.
    std::uint64_t motion_session = 0;
    // Last sequence number given to a stored motor status.
    std::uint64_t status_sequence = 0;
    // The serial port's bit rate of a context opened over one.
    std::uint32_t baudrate = 0;
    std::uint8_t protocol_type = kProtocolAuto;
    // The register link chosen when the context was connected, and the active slave id.
    modbus::RegisterBus bus;
};

// A fresh record: every field at its construction value, its own tables and shared handles.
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
DeviceState device_state_for_protocol(std::uint8_t protocol, std::uint8_t master_id);

// Files a freshly read status for the slave with the next sequence number (never 0) and the
// current time. Dropped for a slave id above 247, leaving the sequence unchanged.
void store_motor_status(DeviceState& state, std::uint8_t slave_id, Tavi3MotorStatusData status);

// A copy of the slave's cache entry when it is at most `max_age` old (the boundary counts as
// fresh; Clock::duration::max() means any age), else nothing. `now` is for tests.
std::optional<MotorStatusCacheEntry> cached_motor_status(const DeviceState& state,
                                                         std::uint8_t slave_id,
                                                         rt::Clock::duration max_age);
std::optional<MotorStatusCacheEntry> cached_motor_status(const DeviceState& state,
                                                         std::uint8_t slave_id,
                                                         rt::Clock::duration max_age, Instant now);

class DeviceContext {
public:
    using Guard = rt::FifoMutex<DeviceState>::Guard;

    explicit DeviceContext(DeviceState state);
    DeviceContext(const DeviceContext&) = delete;
    DeviceContext& operator=(const DeviceContext&) = delete;

    // Waits first come, first served; Error::cancelled() when the token stops first.
    Result<Guard> lock(const rt::StopToken& token) { return state_.lock(token); }
    // As lock(), with ErrorKind::TimedOut (empty message) when `deadline` passes first.
    Result<Guard> lock_until(rt::Clock::time_point deadline, const rt::StopToken& token) {
        return state_.lock_until(deadline, token);
    }
    // Only when the mutex is free at once (never barges past waiters).
    std::optional<Guard> try_lock() { return state_.try_lock(); }

    // The shared handles, usable without the context's lock.
    const std::shared_ptr<CollisionSnapshot>& collision_snapshot() const { return snapshot_; }
    const std::shared_ptr<AutoClearTimes>& auto_clear_times() const { return auto_clear_times_; }
    const std::shared_ptr<ServoDragTargets>& servo_drag_targets() const { return drag_targets_; }

private:
    std::shared_ptr<CollisionSnapshot> snapshot_;
    std::shared_ptr<AutoClearTimes> auto_clear_times_;
    std::shared_ptr<ServoDragTargets> drag_targets_;
    rt::FifoMutex<DeviceState> state_;
};

// default_device_state() behind a new shared context.
std::shared_ptr<DeviceContext> default_device_context();
inline std::shared_ptr<DeviceContext> make_device_context(DeviceState state) {
    return std::make_shared<DeviceContext>(std::move(state));
}

}  // namespace kx::zelko
