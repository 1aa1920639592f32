// Rows that exist only in the test copy of the module, for the collision protection methods:
// make a joint collision-active at a chosen age, and run one detection step for one joint against
// the hand behind the host's callables (the step holds the context's lock for its whole run).
#include <chrono>
#include <cstdint>

#include "python/binding/method_frame.hpp"
#include "zelko/api/collision/tavi3_collision.hpp"
#include "zelko/api/collision/tavi3_collision_detection.hpp"

namespace kx::py {

namespace {

using zelko::DeviceState;

Status mark_collision(DeviceState& state, std::uint8_t slave_id, std::uint16_t joint_id,
                      std::uint64_t age_ms, const rt::StopToken&) {
    zelko::mark_collision_active(state, slave_id, joint_id,
                                 rt::Clock::now() - std::chrono::milliseconds(age_ms));
    return {};
}

Result<bool> collision_step(DeviceState& state, std::uint8_t slave_id, std::uint16_t joint_id,
                            float planned_position, const rt::StopToken& token) {
    const zelko::DetectionServices services;
    const std::uint16_t joints[] = {joint_id};
    const float kp[] = {1.0F};
    const float kd[] = {0.1F};
    const float planned[] = {planned_position};
    return zelko::collision_detection_step(state, slave_id, joints, kp, kd, planned, services,
                                           token);
}

constexpr auto kMarkCollision = device_method<&mark_collision, shape::Blocking>(
    "probe_mark_collision", {"slave_id", "joint_id", "age_ms"}, "Mark a joint active.");
constexpr auto kCollisionStep = device_method<&collision_step>(
    "probe_collision_step", {"slave_id", "joint_id", "planned_position"}, "One detection step.");

[[maybe_unused]] const bool registered =
    register_device_methods<kMarkCollision, kCollisionStep>("tests/probe/collision_probe_rows");

}  // namespace

}  // namespace kx::py
