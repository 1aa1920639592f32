// The start of a planning trajectory task, under the context's lock: the refusal of joints that
// collision protection holds, where the joints start from, its plan, and the record of what a
// task commanded, from which the next motion starts when its own status read fails.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "utils/result.hpp"
#include "utils/runtime/stop_token.hpp"
#include "zelko/api/trajectory/tavi3_trajectory_plan.hpp"
#include "zelko/device.hpp"

namespace kx::zelko {

// The joints of `joints` that protection holds, in the order given.
std::vector<std::uint16_t> collision_active_joints(DeviceState& state, std::uint8_t slave_id,
                                                   std::span<const std::uint16_t> joints);

// "Cannot execute trajectory: joints [3, 7] are collision active".
Error collision_active_error(std::span<const std::uint16_t> joints);

// Where the joints of a motion start, entry i for joint i of the task's list.
struct MotionStart {
    std::vector<float> positions;   // degrees
    std::vector<float> velocities;  // degrees per second
    // Set when the status read failed: the positions are then the slave's commanded positions
    // and the velocities zero. The task logs it and goes on.
    std::optional<Error> read_error;
};

// One bulk status read: the measured positions and velocities (rpm x 6) of `joints`, which also
// become their commanded positions; on failure the fallback of MotionStart.
MotionStart read_motion_start(DeviceState& state, std::uint8_t slave_id,
                              std::span<const std::uint16_t> joints, const rt::StopToken& token);

// The plan from `from` to `targets` against the slave's limits as they are when it is made:
// under a lock of its own, taken after the lock of the start.
Result<QuinticPlan> plan_motion(const DeviceState& state, std::uint8_t slave_id,
                                const MotionStart& from, float duration,
                                std::span<const float> targets,
                                std::span<const std::uint16_t> joints);

// Writes `positions[i]` as the commanded position of `joints[i]` (dropped for a slave id without
// a row).
void record_commanded_positions(DeviceState& state, std::uint8_t slave_id,
                                std::span<const std::uint16_t> joints,
                                std::span<const float> positions);

// The digit's joint ids: `first`, first + 1, ... (count of them).
std::vector<std::uint16_t> joint_range(std::uint16_t first, std::size_t count);

}  // namespace kx::zelko
