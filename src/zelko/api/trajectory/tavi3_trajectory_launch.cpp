#include "zelko/api/trajectory/tavi3_trajectory_launch.hpp"

#include <utility>

#include "utils/runtime/runtimes.hpp"
#include "zelko/api/trajectory/tavi3_trajectory_hand.hpp"
#include "zelko/api/trajectory/tavi3_trajectory_joint.hpp"

namespace kx::zelko {

MotionHandle launch_move_hand(const Context& context, std::uint8_t slave_id,
                              std::vector<float> targets, float duration, float dt, float kp,
                              float kd) {
    return rt::spawn_background_task([context, slave_id, targets = std::move(targets), duration, dt,
                                      kp, kd](const rt::StopToken& token) mutable {
        return spawn_move_hand(context, slave_id, std::move(targets), duration, dt, kp, kd, token);
    });
}

Result<MotionHandle> launch_move_hand_with_speed(const Context& context, std::uint8_t slave_id,
                                                 std::vector<float> targets, float speed, float dt,
                                                 float kp, float kd) {
    if (!(speed > 0.0f)) return Error::runtime("Speed must be positive");
    return rt::spawn_background_task([context, slave_id, targets = std::move(targets), speed, dt,
                                      kp, kd](const rt::StopToken& token) mutable {
        return spawn_move_hand_with_speed(context, slave_id, std::move(targets), speed, dt, kp, kd,
                                          token);
    });
}

MotionHandle launch_move_joint(const Context& context, std::uint8_t slave_id,
                               std::uint16_t joint_id, float target, float duration, float dt,
                               float kp, float kd) {
    return rt::spawn_background_task([=](const rt::StopToken& token) {
        return spawn_move_joint(context, slave_id, joint_id, target, duration, dt, kp, kd, token);
    });
}

MotionHandle launch_move_joint_with_speed(const Context& context, std::uint8_t slave_id,
                                          std::uint16_t joint_id, float target, float speed,
                                          float dt, float kp, float kd) {
    return rt::spawn_background_task([=](const rt::StopToken& token) {
        return spawn_move_joint_with_speed(context, slave_id, joint_id, target, speed, dt, kp, kd,
                                           token);
    });
}

MotionHandle launch_move_thumb(const Context& context, std::uint8_t slave_id, ThumbValues targets,
                               float duration, float dt, float kp, float kd) {
    return rt::spawn_background_task([=](const rt::StopToken& token) {
        return spawn_move_thumb(context, slave_id, targets, duration, dt, kp, kd, token);
    });
}

MotionHandle launch_move_thumb_with_joint_gains(const Context& context, std::uint8_t slave_id,
                                                ThumbValues targets, float duration, float dt,
                                                ThumbValues kp, ThumbValues kd) {
    return rt::spawn_background_task([=](const rt::StopToken& token) {
        return spawn_move_thumb_with_joint_gains(context, slave_id, targets, duration, dt, kp, kd,
                                                 token);
    });
}

MotionHandle launch_move_finger(const Context& context, std::uint8_t slave_id,
                                std::uint16_t finger_index, FingerValues targets, float duration,
                                float dt, float kp, float kd) {
    return rt::spawn_background_task([=](const rt::StopToken& token) {
        return spawn_move_finger(context, slave_id, finger_index, targets, duration, dt, kp, kd,
                                 token);
    });
}

MotionHandle launch_move_finger_with_joint_gains(const Context& context, std::uint8_t slave_id,
                                                 std::uint16_t finger_index, FingerValues targets,
                                                 float duration, float dt, FingerValues kp,
                                                 FingerValues kd) {
    return rt::spawn_background_task([=](const rt::StopToken& token) {
        return spawn_move_finger_with_joint_gains(context, slave_id, finger_index, targets,
                                                  duration, dt, kp, kd, token);
    });
}

Status await_motion(MotionHandle handle, const rt::StopToken& token) {
    auto joined = handle.join(token);
    if (!joined) return std::move(joined).error();
    return std::move(joined).value();
}

Status move_hand_and_wait(const Context& context, std::uint8_t slave_id, std::vector<float> targets,
                          float duration, float dt, float kp, float kd,
                          const rt::StopToken& token) {
    return await_motion(
        launch_move_hand(context, slave_id, std::move(targets), duration, dt, kp, kd), token);
}

Status move_hand_with_speed_and_wait(const Context& context, std::uint8_t slave_id,
                                     std::vector<float> targets, float speed, float dt, float kp,
                                     float kd, const rt::StopToken& token) {
    auto handle =
        launch_move_hand_with_speed(context, slave_id, std::move(targets), speed, dt, kp, kd);
    if (!handle) return std::move(handle).error();
    return await_motion(std::move(*handle), token);
}

Status move_finger_and_wait(const Context& context, std::uint8_t slave_id,
                            std::uint16_t finger_index, FingerValues targets, float duration,
                            float dt, float kp, float kd, const rt::StopToken& token) {
    return await_motion(
        launch_move_finger(context, slave_id, finger_index, targets, duration, dt, kp, kd), token);
}

}  // namespace kx::zelko
