// The real-time servo state of a context: the servo-drag streams with their one worker, and the
// smoothing of servo targets (device-wide settings, per-slave filter state made on first use).
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <unordered_map>
#include <utility>

#include "utils/runtime/stop_token.hpp"
#include "zelko/structs.hpp"

namespace kx::zelko {

// One active servo-drag stream, keyed by (slave id, joint id).
struct ServoDragStream {
    std::uint8_t slave_id = 0;
    std::uint16_t joint_id = 0;
    float target_pos = 0.0f;     // degrees, newest target merged into the stream
    float last_sent_pos = 0.0f;  // degrees, target of the previous command
    float kp = 0.0f;
    float kd = 0.0f;
    float vel_cap_rpm = 0.0f;  // absolute value; commands carry velocity 0
    std::uint64_t interval_ms = 0;
    std::uint64_t idle_timeout_ms = 0;
    Instant target_updated_at{};
    bool hold_sent = false;
};

// The smoothing filters' memory of one slave, per joint.
using ServoLpfRow = std::array<float, kJointCount>;  // last first-order output, degrees
struct DampedJoint {
    float position = 0.0f;  // degrees
    float velocity = 0.0f;  // degrees per second, internal: never sent
};
using ServoDampedRow = std::array<DampedJoint, kJointCount>;

struct ServoState {
    std::map<SlaveJointKey, ServoDragStream> servo_drag_streams;
    // Set when a start launches the context's one drag worker, cleared by that worker as it ends.
    bool servo_drag_worker_running = false;
    // The scope the worker's tick sleep waits on, while it sleeps: a start stops it so that a new
    // stream is served at once, not after a sleep of another stream's (possibly huge) interval.
    std::optional<rt::StopToken> servo_drag_worker_wake;

    // Per slave: the first-order filter's last output per joint, the second-order filter's
    // (position, velocity) per joint, and the time of the previous second-order command, from
    // which that filter takes its time step. Made by the first smoothed command that needs them,
    // never reset.
    std::unordered_map<std::uint8_t, ServoLpfRow> servo_lpf_state;
    std::unordered_map<std::uint8_t, ServoDampedRow> servo_damped_state;
    std::unordered_map<std::uint8_t, Instant> servo_last_call_time;

    float servo_lpf_alpha = 1.0f;
    float servo_damping_omega = 20.0f;
    // 0 none, 1 first order, 2 second order. A raw code, not an enumeration: a value above 2
    // smooths a single joint first order and a group of joints second order.
    std::uint8_t servo_filter_mode = 0;
};

}  // namespace kx::zelko
