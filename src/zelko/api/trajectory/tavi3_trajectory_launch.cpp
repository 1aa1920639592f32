#include "zelko/api/trajectory/tavi3_trajectory_launch.hpp"

#include <memory>
#include <utility>

#include "utils/runtime/runtimes.hpp"
#include "utils/runtime/task.hpp"
#include "zelko/api/trajectory/tavi3_trajectory_hand.hpp"
#include "zelko/api/trajectory/tavi3_trajectory_joint.hpp"

namespace kx::zelko {

namespace {

// One motion task going through its steps. Between two steps it waits for the context's lock in
// the lock's queue, with the task's token, holding no thread: the lock's hand-off resumes it as
// a task on its runtime.
class MotionRun : public std::enable_shared_from_this<MotionRun> {
public:
    MotionRun(Context context, rt::Runtime& runtime)
        : context_(std::move(context)),
          runtime_(&runtime),
          task_(std::make_shared<rt::detail::PieceTask<Status>>(runtime, rt::StopToken::root())) {}

    MotionHandle handle() const { return MotionHandle(task_); }

    // Runs steps on the launching thread until the task ends or its first locked part: that one
    // waits for the lock in the lock's queue, whatever the lock's state, so that the launching
    // thread (a Python caller's) never does a locked part's I/O.
    void go(MotionStep step) {
        task_->run_piece([&] { advance(std::move(step), /*on_task_thread=*/false); });
    }

private:
    // On the task's own thread, a free lock is taken at once (never past a waiter) and the motion
    // goes on there, so that a tick costs no switch between threads; a busy one is waited for
    // in the lock's queue, holding no thread.
    void advance(MotionStep step, bool on_task_thread) {
        for (;;) {
            if (auto* part = std::get_if<FreePart>(&step.next)) {
                const FreePart free = std::move(*part);
                step = free(task_->token());
                continue;
            }
            if (auto* outcome = std::get_if<Status>(&step.next)) return end(std::move(*outcome));
            LockedPart part = std::get<LockedPart>(std::move(step.next));
            if (on_task_thread) {
                if (task_->token().stop_requested()) return end(Error::cancelled());
                if (auto guard = context_->try_lock()) {
                    step = run_locked(std::move(part), std::move(*guard));
                    continue;
                }
            }
            locked_ = std::move(part);
            context_->lock_async(
                task_->token(), *runtime_,
                [self = shared_from_this()](Result<DeviceContext::Guard> guard) {
                    self->task_->run_piece([&] { self->resume(std::move(guard)); });
                });
            return;
        }
    }

    void resume(Result<DeviceContext::Guard> guard) {
        LockedPart part = std::move(locked_);
        if (!guard) {
            part = nullptr;
            return end(std::move(guard).error());
        }
        advance(run_locked(std::move(part), std::move(guard).value()), /*on_task_thread=*/true);
    }

    // The part under the lock; the lock is let go of, and the part with all it captured, before
    // the next step goes on.
    MotionStep run_locked(LockedPart part, DeviceContext::Guard guard) {
        MotionStep next = part(*guard, task_->token());
        guard.unlock();
        return next;
    }

    // What the steps held is let go of before anyone learns that the task ended.
    void end(Status outcome) {
        locked_ = nullptr;
        context_.reset();
        task_->end(Result<Status>(std::move(outcome)));
    }

    Context context_;
    rt::Runtime* const runtime_;
    const std::shared_ptr<rt::detail::PieceTask<Status>> task_;
    LockedPart locked_;  // the part that waits for the lock
};

}  // namespace

// A motion's steps run on the main runtime, never on the runtime of a caller that may be waiting
// for it: a waiter that holds one of a runtime's threads must not hold the threads its motion
// needs.
MotionHandle launch_motion(const Context& context, MotionStep first) {
    auto run = std::make_shared<MotionRun>(context, rt::main_runtime());
    MotionHandle handle = run->handle();
    run->go(std::move(first));
    return handle;
}

MotionHandle launch_move_hand(const Context& context, std::uint8_t slave_id,
                              std::vector<float> targets, float duration, float dt, float kp,
                              float kd) {
    return launch_motion(context,
                         spawn_move_hand(slave_id, std::move(targets), duration, dt, kp, kd));
}

Result<MotionHandle> launch_move_hand_with_speed(const Context& context, std::uint8_t slave_id,
                                                 std::vector<float> targets, float speed, float dt,
                                                 float kp, float kd) {
    if (!(speed > 0.0f)) return Error::runtime("Speed must be positive");
    return launch_motion(
        context, spawn_move_hand_with_speed(slave_id, std::move(targets), speed, dt, kp, kd));
}

MotionHandle launch_move_joint(const Context& context, std::uint8_t slave_id,
                               std::uint16_t joint_id, float target, float duration, float dt,
                               float kp, float kd) {
    return launch_motion(context,
                         spawn_move_joint(slave_id, joint_id, target, duration, dt, kp, kd));
}

MotionHandle launch_move_joint_with_speed(const Context& context, std::uint8_t slave_id,
                                          std::uint16_t joint_id, float target, float speed,
                                          float dt, float kp, float kd) {
    return launch_motion(
        context, spawn_move_joint_with_speed(slave_id, joint_id, target, speed, dt, kp, kd));
}

MotionHandle launch_move_thumb(const Context& context, std::uint8_t slave_id, ThumbValues targets,
                               float duration, float dt, float kp, float kd) {
    return launch_motion(context, spawn_move_thumb(slave_id, targets, duration, dt, kp, kd));
}

MotionHandle launch_move_thumb_with_joint_gains(const Context& context, std::uint8_t slave_id,
                                                ThumbValues targets, float duration, float dt,
                                                ThumbValues kp, ThumbValues kd) {
    return launch_motion(
        context, spawn_move_thumb_with_joint_gains(slave_id, targets, duration, dt, kp, kd));
}

MotionHandle launch_move_finger(const Context& context, std::uint8_t slave_id,
                                std::uint16_t finger_index, FingerValues targets, float duration,
                                float dt, float kp, float kd) {
    return launch_motion(context,
                         spawn_move_finger(slave_id, finger_index, targets, duration, dt, kp, kd));
}

MotionHandle launch_move_finger_with_joint_gains(const Context& context, std::uint8_t slave_id,
                                                 std::uint16_t finger_index, FingerValues targets,
                                                 float duration, float dt, FingerValues kp,
                                                 FingerValues kd) {
    return launch_motion(context, spawn_move_finger_with_joint_gains(
                                      slave_id, finger_index, targets, duration, dt, kp, kd));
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
