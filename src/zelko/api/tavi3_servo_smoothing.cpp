/*
 * Smooths servo targets in place, using filter state kept per slave in state.servo. A slave's
 * first smoothed command seeds a row for all joints from measured positions; later commands step
 * only the joints they address, so a finger command and a whole-hand command share the same row.
 * Both public functions choose the filter by the same call, and they must stay in agreement,
 * because one predicts whether the other will read the hand.
 */
#include "zelko/api/tavi3_servo_smoothing.hpp"

#include <fmt/format.h>

#include <array>
#include <cstddef>

#include "zelko/api/tavi3_motor.hpp"

namespace kx::zelko {

namespace {

using MeasuredPositions = std::array<float, kJointCount>;

Result<MeasuredPositions> measured_positions(DeviceState& state, std::uint8_t slave_id,
                                             const rt::StopToken& token) {
    auto status = read_all_motor_status(state, slave_id, token);
    if (!status.ok()) return std::move(status).error();
    // The copy below indexes kJointCount entries, so a shorter status has to be refused first.
    // Extra entries would be ignored.
    if (status->positions.size() < kJointCount) {
        return Error::runtime(fmt::format("motor status holds {} positions, expected {}",
                                          status->positions.size(), kJointCount));
    }
    MeasuredPositions out{};
    for (std::size_t j = 0; j < kJointCount; ++j) out[j] = status->positions[j];
    return out;
}

Status smooth_first_order(DeviceState& state, std::uint8_t slave_id, JointRange joints,
                          std::span<float> targets, const JointLimitRow& limits,
                          const rt::StopToken& token) {
    auto& table = state.servo.servo_lpf_state;
    auto entry = table.find(slave_id);
    // Without a row the filter starts from where the joints are, not from zero, which would pull
    // the first command toward 0 degrees.
    if (entry == table.end()) {
        auto seed = measured_positions(state, slave_id, token);
        // Returning before the emplace leaves no row behind, so the next command tries the read
        // again.
        if (!seed.ok()) return std::move(seed).error();
        entry = table.emplace(slave_id, *seed).first;
    }
    const float alpha = state.servo.servo_lpf_alpha;
    for (std::size_t i = 0; i < targets.size(); ++i) {
        const std::size_t j = joints.first + i;
        // The step's result is both kept and sent, so the next call continues from the last
        // commanded position rather than from a new measurement.
        entry->second[j] = first_order_step(entry->second[j], targets[i], alpha, limits[j]);
        targets[i] = entry->second[j];
    }
    return {};
}

Status smooth_second_order(DeviceState& state, std::uint8_t slave_id, JointRange joints,
                           std::span<float> targets, const JointLimitRow& limits,
                           const rt::StopToken& token) {
    auto& times = state.servo.servo_last_call_time;
    const Instant now = rt::Clock::now();
    const auto previous = times.find(slave_id);
    // The earlier time must be taken before the line below overwrites it. A slave's first call has
    // none and passes an empty optional.
    const float dt = servo_time_step(
        previous == times.end() ? std::nullopt : std::optional<Instant>(previous->second), now);
    // Stored before the seed read, so the time that read takes counts toward the next call's step,
    // and the time stays recorded even if the read fails.
    times[slave_id] = now;

    auto& table = state.servo.servo_damped_state;
    auto entry = table.find(slave_id);
    if (entry == table.end()) {
        auto seed = measured_positions(state, slave_id, token);
        if (!seed.ok()) return std::move(seed).error();
        ServoDampedRow row{};
        // Each joint starts at its measured position with its other state value at zero, as if at
        // rest.
        for (std::size_t j = 0; j < kJointCount; ++j) row[j] = {(*seed)[j], 0.0f};
        entry = table.emplace(slave_id, row).first;
    }
    const float omega = state.servo.servo_damping_omega;
    for (std::size_t i = 0; i < targets.size(); ++i) {
        const std::size_t j = joints.first + i;
        entry->second[j] = second_order_step(entry->second[j], targets[i], omega, dt, limits[j]);
        // Only the position is sent; the rest of the joint's state stays in the row for the next
        // step.
        targets[i] = entry->second[j].position;
    }
    return {};
}

}  // namespace

Status smooth_servo_targets(DeviceState& state, std::uint8_t slave_id, JointRange joints,
                            std::span<float> targets, ServoCommandKind kind,
                            const JointLimitRow& limits, const rt::StopToken& token) {
    // The filter depends on the configured mode, the alpha and the command kind together, so the
    // mode alone does not tell which branch runs.
    switch (
        effective_servo_filter(state.servo.servo_filter_mode, state.servo.servo_lpf_alpha, kind)) {
        case ServoFilter::None:
            // The targets stay as the caller clamped them, and no filter state is read or changed.
            return {};
        case ServoFilter::FirstOrderLpf:
            return smooth_first_order(state, slave_id, joints, targets, limits, token);
        case ServoFilter::SecondOrderCriticallyDamped:
            return smooth_second_order(state, slave_id, joints, targets, limits, token);
    }
    return {};
}

bool smoothing_reads_first(const DeviceState& state, std::uint8_t slave_id, ServoCommandKind kind) {
    switch (
        effective_servo_filter(state.servo.servo_filter_mode, state.servo.servo_lpf_alpha, kind)) {
        case ServoFilter::None:
            return false;
        case ServoFilter::FirstOrderLpf:
            // A missing row is the one condition under which smooth_first_order reads the hand.
            // The second-order case tests its own table, so a row in one does not spare the read
            // for the other.
            return !state.servo.servo_lpf_state.contains(slave_id);
        case ServoFilter::SecondOrderCriticallyDamped:
            return !state.servo.servo_damped_state.contains(slave_id);
    }
    return false;
}

}  // namespace kx::zelko
