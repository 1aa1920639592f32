// The trajectory family of DeviceContext methods: the motions, teaching and replay, and the
// collision protection of a slave. The protection methods never touch the hand: the setter, the
// getter and the reset wait for the context's lock with the interpreter lock released, and the
// two queries answer from the collision snapshot without the lock, so a host can poll them while
// a motion holds the context.
#include <cstdint>
#include <vector>

#include "python/api/motion_rows.hpp"
#include "python/api/teach_rows.hpp"
#include "python/binding/method_frame.hpp"
#include "python/device_handle.hpp"
#include "python/enum_class.hpp"
#include "python/py_records.hpp"
#include "zelko/api/collision/tavi3_collision.hpp"
#include "zelko/api/collision/tavi3_collision_snapshot.hpp"

namespace kx::py {

namespace {

Status set_collision_config(zelko::DeviceState& state, std::uint8_t slave_id,
                            zelko::CollisionProtectionConfig config, const rt::StopToken&) {
    zelko::set_collision_protection_config(state, slave_id, config);
    return {};
}

Result<zelko::CollisionProtectionConfig> get_collision_config(zelko::DeviceState& state,
                                                              std::uint8_t slave_id,
                                                              const rt::StopToken&) {
    return zelko::collision_protection_config(state, slave_id);
}

bool is_collision_active(const DeviceHandle& handle, std::uint8_t slave_id,
                         std::uint16_t joint_id) {
    const zelko::DeviceContext& context = *handle.context;
    return zelko::snapshot_collision_active(*context.collision_snapshot(),
                                            *context.auto_clear_times(), slave_id, joint_id,
                                            rt::Clock::now());
}

std::vector<bool> all_collision_active(const DeviceHandle& handle, std::uint8_t slave_id) {
    const zelko::DeviceContext& context = *handle.context;
    const auto answers = zelko::snapshot_all_collision_active(
        *context.collision_snapshot(), *context.auto_clear_times(), slave_id, rt::Clock::now());
    return std::vector<bool>(answers.begin(), answers.end());
}

Status reset_collision(zelko::DeviceState& state, std::uint8_t slave_id, const rt::StopToken&) {
    zelko::reset_collision_state(state, slave_id);
    return {};
}

constexpr auto kSetCollisionConfig = device_method<&set_collision_config, shape::Blocking>(
    "tavi3_set_collision_protection_config", {"slave_id", "config"},
    "Configure collision and stall protection for a specific device.");
constexpr auto kGetCollisionConfig = device_method<&get_collision_config, shape::Blocking>(
    "tavi3_get_collision_protection_config", {"slave_id"},
    "Get collision and stall protection configuration for a specific device.");
constexpr auto kIsCollisionActive = device_method<&is_collision_active, shape::Synchronous>(
    "tavi3_is_collision_active", {"slave_id", "joint_id"},
    "Check if a specific joint has an active collision/stall state.\n"
    "\n"
    "This is a synchronous read from the shared collision snapshot.");
constexpr auto kAllCollisionActive = device_method<&all_collision_active, shape::Synchronous>(
    "tavi3_get_all_collision_active", {"slave_id"},
    "Get the collision/stall active state for all 21 joints in a single call.\n"
    "Returns a list of 21 booleans.\n"
    "\n"
    "This is a synchronous read from the shared collision snapshot.");
constexpr auto kResetCollision = device_method<&reset_collision, shape::Blocking>(
    "tavi3_reset_collision_state", {"slave_id"},
    "Reset the collision/stall state for all joints of a specific device.");

// One block for the whole family: the motion rows (hand and joint, thumb and finger trajectories
// with their _wait forms), then teaching, replay and admittance, go in front of the collision
// protection rows, in that order.
using namespace motion;
using namespace teach;

[[maybe_unused]] const bool trajectory_registered = register_device_methods<
    kMoveJoint, kMoveJointWait, kMoveJointWithSpeed, kMoveJointWithSpeedWait, kMoveJointWithGains,
    kMoveJointWithGainsWait, kMoveJointWithSpeedAndGains, kMoveJointWithSpeedAndGainsWait,
    kMoveHand, kMoveHandWait, kMoveHandWithSpeed, kMoveHandWithSpeedWait, kMoveHandWithGains,
    kMoveHandWithGainsWait, kMoveHandWithSpeedAndGains, kMoveHandWithSpeedAndGainsWait, kMoveFinger,
    kMoveFingerWait, kMoveFingerWithGains, kMoveFingerWithGainsWait, kMoveFingerWithJointGains,
    kMoveFingerWithJointGainsWait, kMoveThumb, kMoveThumbWait, kMoveThumbWithGains,
    kMoveThumbWithGainsWait, kMoveThumbWithJointGains, kMoveThumbWithJointGainsWait, kTeachJoint,
    kTeachHand, kReplayJoint, kReplayHand, kAdmittanceJoint, kAdmittanceHand, kSetCollisionConfig,
    kGetCollisionConfig, kIsCollisionActive, kAllCollisionActive, kResetCollision>(
    "src/python/api/trajectory");

}  // namespace

}  // namespace kx::py
