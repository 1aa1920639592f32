// The one road of a motor command to the hand. Every command block (the plain joint, finger and
// thumb commands, the MIT blocks, the servo commands, the kit's own motions) is written here, and
// the writer runs the collision guard (collision/collision_guard.hpp) before anything else of the
// command that follows it, so a command cannot reach the hand past a joint that protection holds.
//
// A command names the joints it drives (DrivenJoints); there is no default. A command on a host's
// behalf is guarded over them, unless it applies no force (an impedance command whose gains and
// torques all count as zero). Only the kit's own motions say kit_motion() and go unguarded: they
// run the detection step themselves or carry out what protection decided.
//
// Order inside one command: the checks that must refuse it before the guard are the caller's,
// done before it calls the writer; then the guard; then the command's build (its length checks,
// its clamp to the joint limits, the servo smoothing, which may read the hand); then one write.
// A refusal or a failed build writes nothing. The caller holds the context's lock for the whole
// call, so the guard's answer holds for the write.
#pragma once

#include <cstdint>
#include <span>
#include <type_traits>
#include <utility>

#include "modbus/device_ctx.hpp"
#include "utils/result.hpp"
#include "zelko/api/collision/collision_guard.hpp"
#include "zelko/api/motor/tavi3_digits.hpp"
#include "zelko/device.hpp"

namespace kx::zelko {

// Who sends a command, for the writers that know from their block which joints it drives.
enum class CommandOrigin : std::uint8_t {
    Host,       // guarded over the block's joints unless it applies no force
    KitMotion,  // the kit's own motion (DrivenJoints::kit_motion)
};

// The joints a command drives, as the guard sees them.
class DrivenJoints {
public:
    // A host's command on `joints`.
    static constexpr DrivenJoints joints(JointRange joints, bool applies_force = true) {
        return DrivenJoints(applies_force ? joints : JointRange{});
    }
    // A host's command on one joint; an id above 20 is the hand's business and is not guarded.
    static constexpr DrivenJoints joint(std::uint16_t joint_id, bool applies_force = true) {
        if (joint_id > kMaxJointId) return DrivenJoints(JointRange{});
        return joints(JointRange{joint_id, static_cast<std::uint16_t>(joint_id + 1)},
                      applies_force);
    }
    // The kit's own motions: the ticks and holds of the single-joint, finger and thumb
    // trajectories, teaching and replay of one joint, and the protection command.
    static constexpr DrivenJoints kit_motion() { return DrivenJoints(JointRange{}); }

    // What a block of `origin` drives.
    static constexpr DrivenJoints of(CommandOrigin origin, JointRange joints, bool applies_force) {
        if (origin == CommandOrigin::KitMotion) return kit_motion();
        return DrivenJoints::joints(joints, applies_force);
    }
    static constexpr DrivenJoints of(CommandOrigin origin, std::uint16_t joint_id,
                                     bool applies_force) {
        if (origin == CommandOrigin::KitMotion) return kit_motion();
        return joint(joint_id, applies_force);
    }

    // The guard over the joints it looks at (ensure_no_active_collision).
    Status guard(DeviceState& state, std::uint8_t slave_id) const {
        return ensure_no_active_collision(state, slave_id, guarded_);
    }

private:
    explicit constexpr DrivenJoints(JointRange guarded) : guarded_(guarded) {}
    JointRange guarded_;
};

// Where a command block goes, and whether a lost answer is asked again ("{} failed after 2
// attempts") or logged and counted as done.
struct CommandBlock {
    std::uint16_t address = 0;
    bool retry = false;

    // One request and one attempt: what most command blocks are.
    static constexpr CommandBlock once(std::uint16_t address) { return {address, false}; }
};

namespace detail {
template <class T>
struct IsResult : std::false_type {};
template <class T>
struct IsResult<Result<T>> : std::true_type {};
}  // namespace detail

// The guard over `driven`, then `build()` (the block's words, or a Result of them), then the
// words in one request at `block.address`, as the command's call: made apart from sending it, so
// that a method can send it on an event loop's thread (python/binding/exchange_row.hpp). A refusal
// or a failed build is the call's error, and nothing is sent.
template <class Build>
modbus::CommandCall command_call(DeviceState& state, std::uint8_t slave_id,
                                 const DrivenJoints& driven, CommandBlock block, Build&& build) {
    KX_TRY(driven.guard(state, slave_id));
    auto words = std::forward<Build>(build)();
    if constexpr (detail::IsResult<decltype(words)>::value) {
        if (!words.ok()) return std::move(words).error();
        return modbus::write_multiple_call(slave_id, block.address,
                                           std::span<const std::uint16_t>(*words), block.retry);
    } else {
        return modbus::write_multiple_call(slave_id, block.address,
                                           std::span<const std::uint16_t>(words), block.retry);
    }
}

}  // namespace kx::zelko
