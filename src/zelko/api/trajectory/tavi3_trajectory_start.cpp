/*
 * Gathers what a motion needs before it is planned: which joints are held by collision protection,
 * where the joints are and how fast they move. A task reads the start, passes it to the planning
 * call, and records the positions it commands as it goes. The commanded positions in the slave's
 * state link one motion to the next: a good status read refreshes them, and a failed one falls
 * back on them. Lists of joints and values are matched by index throughout.
 */
#include "zelko/api/trajectory/tavi3_trajectory_start.hpp"

#include <fmt/format.h>

#include "utils/text_render.hpp"
#include "zelko/api/collision/tavi3_collision.hpp"
#include "zelko/api/motor/tavi3_motor.hpp"

namespace kx::zelko {

namespace {

// A status shorter than the joint id yields 0 instead of a read past the end.
float entry_or_zero(const std::vector<float>& values, std::uint16_t joint) {
    return joint < values.size() ? values[joint] : 0.0f;
}

}  // namespace

std::vector<std::uint16_t> collision_active_joints(DeviceState& state, std::uint8_t slave_id,
                                                   std::span<const std::uint16_t> joints) {
    std::vector<std::uint16_t> active;
    for (std::uint16_t joint : joints) {
        if (is_joint_collision_active(state, slave_id, joint)) active.push_back(joint);
    }
    return active;
}

Error collision_active_error(std::span<const std::uint16_t> joints) {
    return Error::runtime(fmt::format("Cannot execute trajectory: joints {} are collision active",
                                      text::list(joints)));
}

MotionStart read_motion_start(DeviceState& state, std::uint8_t slave_id,
                              std::span<const std::uint16_t> joints, const rt::StopToken& token) {
    MotionStart start;
    start.positions.reserve(joints.size());
    start.velocities.reserve(joints.size());
    auto status = read_all_motor_status(state, slave_id, token);
    if (status.ok()) {
        for (std::uint16_t joint : joints) {
            start.positions.push_back(entry_or_zero(status->positions, joint));
            // The motors report rpm: 10 rpm becomes 60°/s, the unit in which the planner compares
            // against its blend threshold.
            start.velocities.push_back(entry_or_zero(status->velocities, joint) *
                                       kDegreesPerSecondPerRpm);
        }
        // Makes the measured positions the fallback for the next motion, so a later failed read
        // does not start from older commands.
        record_commanded_positions(state, slave_id, joints, start.positions);
        return start;
    }
    const auto& commanded = state.slaves.at(slave_id).commanded_positions;
    for (std::uint16_t joint : joints) {
        // Zero velocity lies below the blend threshold, so the plan made from this fallback starts
        // each joint from rest and its duration is not stretched.
        start.positions.push_back(joint < commanded.size() ? commanded[joint] : 0.0f);
        start.velocities.push_back(0.0f);
    }
    // The error travels inside a usable start, so the caller has to look at read_error to learn
    // that the positions were not measured.
    start.read_error = std::move(status).error();
    return start;
}

Result<QuinticPlan> plan_motion(const DeviceState& state, std::uint8_t slave_id,
                                const MotionStart& from, float duration,
                                std::span<const float> targets,
                                std::span<const std::uint16_t> joints) {
    // The limits row is looked up here and not kept in MotionStart, so limits changed since the
    // start was read do take effect.
    return plan_quintic_trajectory(joint_limit_row(state, slave_id), slave_id, from.positions,
                                   from.velocities, duration, targets, joints);
}

void record_commanded_positions(DeviceState& state, std::uint8_t slave_id,
                                std::span<const std::uint16_t> joints,
                                std::span<const float> positions) {
    SlaveState* slave = state.slaves.mut(slave_id);
    if (slave == nullptr) return;
    // Stops at the shorter list, and the inner test skips joint ids outside the stored row, so
    // mismatched input never writes out of bounds.
    for (std::size_t i = 0; i < joints.size() && i < positions.size(); ++i) {
        if (joints[i] < slave->commanded_positions.size()) {
            slave->commanded_positions[joints[i]] = positions[i];
        }
    }
}

std::vector<std::uint16_t> joint_range(std::uint16_t first, std::size_t count) {
    std::vector<std::uint16_t> ids(count);
    // joint_range(4, 3) gives 4, 5, 6, and a count of 0 gives an empty list. The cast wraps above
    // 65535.
    for (std::size_t i = 0; i < count; ++i) ids[i] = static_cast<std::uint16_t>(first + i);
    return ids;
}

}  // namespace kx::zelko
