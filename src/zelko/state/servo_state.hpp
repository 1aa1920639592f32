// The real-time servo state of a context: the servo-drag streams with their one worker, and the
// smoothing of servo targets (device-wide settings, per-slave filter state made on first use).
#pragma once

#include <cstdint>
#include <map>
#include <unordered_map>
#include <utility>
#include <vector>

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

struct ServoState {
    std::map<SlaveJointKey, ServoDragStream> servo_drag_streams;
    // Set when a start launches the context's one drag worker, cleared by that worker as it ends.
    bool servo_drag_worker_running = false;

    // Per slave: the first-order filter's last output per joint, the second-order filter's
    // (position, velocity) per joint, and the time of the previous command, from which the
    // second-order filter takes its time step.
    std::unordered_map<std::uint8_t, std::vector<float>> servo_lpf_state;
    std::unordered_map<std::uint8_t, std::vector<std::pair<float, float>>> servo_damping_state;
    std::unordered_map<std::uint8_t, Instant> servo_last_command_time;

    float servo_lpf_alpha = 1.0f;
    float servo_damping_omega = 20.0f;
    // 0 none, 1 first order, 2 second order. A raw code, not an enumeration: the drag start
    // stores any value it is given, and every other non-zero value smooths as first order.
    std::uint8_t servo_filter_mode = 0;
};

}  // namespace kx::zelko
