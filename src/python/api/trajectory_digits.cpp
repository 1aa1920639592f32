// The motion rows of the trajectory family of DeviceContext for one finger and the thumb, each in
// its synchronous form and its _wait form (made from the synchronous row), as for the whole hand
// and one joint (trajectory_motion.cpp), which they follow in the family's block.
//
// The call itself checks the lengths of the digit lists and refuses a NaN target position
// (JointPosition). Every other check is the task's, reported by the _wait form; the
// fire-and-forget form logs it.
#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <memory>
#include <vector>

#include "python/binding/method_frame.hpp"
#include "python/blocks.hpp"
#include "zelko/api/trajectory/tavi3_trajectory_launch.hpp"
#include "zelko/api/trajectory/tavi3_trajectory_loop.hpp"
#include "zelko/api/trajectory/tavi3_trajectory_plan.hpp"

namespace kx::py::motion {

using zelko::Context;
using zelko::kDefaultKd;
using zelko::kDefaultKp;
using zelko::MotionHandle;
using Values = std::vector<float>;

// --- call-time checks -----------------------------------------------------------------------

inline Status check_length(const Values& values, std::size_t count, const char* name) {
    // The length has to match in both directions, because group() would otherwise fill a short
    // list with zeros or drop the end of a long one without an error. With the 4 finger joints the
    // help text gives, three targets produce "target_positions must have exactly 4 elements".
    if (values.size() == count) return {};
    return Error::runtime(fmt::format("{} must have exactly {} elements", name, count));
}

// Takes the arguments of move_finger after the context, in the same order, although it reads just
// the targets. A parameter added to move_finger has to be added here too. The ids, duration and dt
// pass this stage untested.
inline Status finger_targets(const std::uint8_t&, const std::uint8_t&,
                             const JointPositions& targets, const float&, const float&) {
    // The quoted name goes into the error text, so it must stay equal to the keyword in the row's
    // name list, or the caller is told about an argument that does not exist.
    return check_length(targets.degrees, zelko::kFingerJointCount, "target_positions");
}

// Matches move_finger_with_gains, whose two extra floats are kp and kd. As single numbers they
// have no length to test, so the targets remain the one list checked.
inline Status finger_targets_with_gains(const std::uint8_t&, const std::uint8_t&,
                                        const JointPositions& targets, const float&, const float&,
                                        const float&, const float&) {
    return check_length(targets.degrees, zelko::kFingerJointCount, "target_positions");
}

// Matches move_finger_with_joint_gains, where each gain is a list with one value per joint. All
// three lists are copied into fixed arrays of the same size later, so all three need the exact
// finger length.
inline Status finger_lists(const std::uint8_t&, const std::uint8_t&, const JointPositions& targets,
                           const float&, const float&, const Values& kp, const Values& kd) {
    // The order decides which error the caller sees. With five targets and three kp values the
    // call reports target_positions, and kp comes up once the targets are right.
    KX_TRY(check_length(targets.degrees, zelko::kFingerJointCount, "target_positions"));
    KX_TRY(check_length(kp, zelko::kFingerJointCount, "kp"));
    return check_length(kd, zelko::kFingerJointCount, "kd");
}

// The thumb methods have no finger id, so the parameter list is one shorter than that of
// finger_targets. The count differs as well: the help text gives 5 joints for the thumb and 4 for
// a finger.
inline Status thumb_targets(const std::uint8_t&, const JointPositions& targets, const float&,
                            const float&) {
    return check_length(targets.degrees, zelko::kThumbJointCount, "target_positions");
}

// The floats are duration, dt, kp and kd in the order of move_thumb_with_gains. As all four share
// one type, their order cannot be told from this signature.
inline Status thumb_targets_with_gains(const std::uint8_t&, const JointPositions& targets,
                                       const float&, const float&, const float&, const float&) {
    return check_length(targets.degrees, zelko::kThumbJointCount, "target_positions");
}

// Here the targets, kp and kd must each have the thumb's joint count. A set of finger gains with 4
// values is refused rather than stretched to 5.
inline Status thumb_lists(const std::uint8_t&, const JointPositions& targets, const float&,
                          const float&, const Values& kp, const Values& kd) {
    KX_TRY(check_length(targets.degrees, zelko::kThumbJointCount, "target_positions"));
    KX_TRY(check_length(kp, zelko::kThumbJointCount, "kp"));
    return check_length(kd, zelko::kThumbJointCount, "kd");
}

// The checked list as the task's fixed group (the call-time check has fixed its length).
template <std::size_t N>
std::array<float, N> group(const Values& values) {
    // Starting from zeros means that no element is left undefined if the list is shorter than N.
    // Zero is also a real target angle and a real gain, so the length check must come first: {10,
    // 20, 30} with N = 4 would become {10, 20, 30, 0}.
    std::array<float, N> out{};
    // Taking the smaller of the two sizes keeps the copy from reading past the end of a short list
    // or writing past the end of the array.
    std::copy_n(values.begin(), std::min(N, values.size()), out.begin());
    return out;
}

// Serves its own row and is also the path move_finger takes, so a change here reaches both
// methods. One kp and one kd are handed over for the whole finger.
inline MotionHandle move_finger_with_gains(const Context& context, std::uint8_t slave_id,
                                           std::uint8_t finger_id, const JointPositions& targets,
                                           float duration, float dt, float kp, float kd) {
    return zelko::launch_move_finger(context, slave_id, finger_id,
                                     group<zelko::kFingerJointCount>(targets.degrees), duration, dt,
                                     kp, kd);
}

// Adds the default gains and leaves the rest to move_finger_with_gains, so the two methods differ
// in nothing but where kp and kd come from.
inline MotionHandle move_finger(const Context& context, std::uint8_t slave_id,
                                std::uint8_t finger_id, const JointPositions& targets,
                                float duration, float dt) {
    return move_finger_with_gains(context, slave_id, finger_id, targets, duration, dt, kDefaultKp,
                                  kDefaultKd);
}

// Uses a launcher of its own because the gains are arrays here. Position i in the targets, kp and
// kd refers to the same joint, so the three lists must be given in one common order.
inline MotionHandle move_finger_with_joint_gains(const Context& context, std::uint8_t slave_id,
                                                 std::uint8_t finger_id,
                                                 const JointPositions& targets, float duration,
                                                 float dt, const Values& kp, const Values& kd) {
    // One constant sizes all three groups, which keeps the arrays equal in length and in step with
    // the count finger_lists has tested.
    constexpr std::size_t n = zelko::kFingerJointCount;
    return zelko::launch_move_finger_with_joint_gains(context, slave_id, finger_id,
                                                      group<n>(targets.degrees), duration, dt,
                                                      group<n>(kp), group<n>(kd));
}

// The thumb has its own launcher and takes no finger id. The array size is part of the type built
// here, so finger and thumb groups cannot be swapped by accident as long as their joint counts
// differ.
inline MotionHandle move_thumb_with_gains(const Context& context, std::uint8_t slave_id,
                                          const JointPositions& targets, float duration, float dt,
                                          float kp, float kd) {
    return zelko::launch_move_thumb(
        context, slave_id, group<zelko::kThumbJointCount>(targets.degrees), duration, dt, kp, kd);
}

// Goes through move_thumb_with_gains with the same default gains the fingers use; a change of
// those constants shifts finger and thumb motions together.
inline MotionHandle move_thumb(const Context& context, std::uint8_t slave_id,
                               const JointPositions& targets, float duration, float dt) {
    return move_thumb_with_gains(context, slave_id, targets, duration, dt, kDefaultKp, kDefaultKd);
}

// As for the finger, index i of each list belongs to one joint. The targets arrive as
// JointPositions and the gains as plain floats, so the NaN rule for target positions does not
// extend to kp and kd.
inline MotionHandle move_thumb_with_joint_gains(const Context& context, std::uint8_t slave_id,
                                                const JointPositions& targets, float duration,
                                                float dt, const Values& kp, const Values& kd) {
    constexpr std::size_t n = zelko::kThumbJointCount;
    return zelko::launch_move_thumb_with_joint_gains(context, slave_id, group<n>(targets.degrees),
                                                     duration, dt, group<n>(kp), group<n>(kd));
}

// --- rows -------------------------------------------------------------------------------------

inline constexpr RowSection kDigitRows{blocks::kTrajectory,
                                       blocks::TrajectorySection::FingerAndThumbMotions};

// The names are bound by index, so they must follow the parameter order of move_finger. Swapping
// "duration" and "dt" would still compile, as both are floats, and keyword callers would then have
// the two values exchanged. The finger ids in the help text start at 1, unlike the joint ids,
// which start at 0.
KX_ROW(kMoveFinger, kDigitRows,
       device_method<&move_finger, shape::Launch>(
           "tavi3_move_finger", {"slave_id", "finger_id", "target_positions", "duration", "dt"},
           "Move a specific finger using quintic polynomial trajectory.\n"
           "\n"
           "Args:\n"
           "    slave_id: Slave device ID\n"
           "    finger_id: Finger index (1=index, 2=middle, 3=ring, 4=pinky)\n"
           "    target_positions: List of 4 target positions in degrees\n"
           "    duration: Total motion time in seconds\n"
           "    dt: Control period in seconds",
           {.check = &finger_targets, .log_target = zelko::kTrajectoryLogTarget}));
// Takes the row above as a template argument, so that row has to be declared first. Just the
// summary text is supplied here.
KX_ROW(kMoveFingerWait, kDigitRows,
       wait_twin<kMoveFinger,
                 "Move a specific finger using quintic polynomial trajectory and wait for "
                 "completion (Blocking).">());
// The check has to be the variant with the two gain floats, since the check's parameters follow
// those of the operation.
KX_ROW(kMoveFingerWithGains, kDigitRows,
       device_method<&move_finger_with_gains, shape::Launch>(
           "tavi3_move_finger_with_gains",
           {"slave_id", "finger_id", "target_positions", "duration", "dt", "kp", "kd"},
           "Move a specific finger with custom Kp/Kd gains and quintic trajectory control "
           "(Non-blocking).\n"
           "\n"
           "Args:\n"
           "    slave_id: Slave device ID\n"
           "    finger_id: Finger index (1=index, 2=middle, 3=ring, 4=pinky)\n"
           "    target_positions: List of 4 target positions in degrees\n"
           "    duration: Total motion time in seconds\n"
           "    dt: Control period in seconds\n"
           "    kp: Position gain\n"
           "    kd: Velocity damping gain",
           {.check = &finger_targets_with_gains, .log_target = zelko::kTrajectoryLogTarget}));
KX_ROW(kMoveFingerWithGainsWait, kDigitRows,
       wait_twin<
           kMoveFingerWithGains,
           "Move a specific finger with custom Kp/Kd gains and wait for completion (Blocking).">());
// Shares its argument names with the row for single gains, but kp and kd are lists here. The
// method name alone tells a Python caller which form is expected, so the help text spells out the
// length of 4.
KX_ROW(kMoveFingerWithJointGains, kDigitRows,
       device_method<&move_finger_with_joint_gains, shape::Launch>(
           "tavi3_move_finger_with_joint_gains",
           {"slave_id", "finger_id", "target_positions", "duration", "dt", "kp", "kd"},
           "Move a specific finger with joint-specific Kp/Kd gains (4 joints) (Non-blocking).\n"
           "\n"
           "Args:\n"
           "    slave_id: Slave device ID\n"
           "    finger_id: Finger index (1=index, 2=middle, 3=ring, 4=pinky)\n"
           "    target_positions: List of 4 target positions in degrees\n"
           "    duration: Total motion time in seconds\n"
           "    dt: Control period in seconds\n"
           "    kp: List of 4 position gains\n"
           "    kd: List of 4 velocity damping gains",
           {.check = &finger_lists, .log_target = zelko::kTrajectoryLogTarget}));
// The joint count is written into this text by hand, as in the row it is built from, so both need
// editing if the finger's joint count changes.
KX_ROW(kMoveFingerWithJointGainsWait, kDigitRows,
       wait_twin<kMoveFingerWithJointGains,
                 "Move a specific finger with joint-specific Kp/Kd gains (4 joints) and wait for "
                 "completion (Blocking).">());
// There is no finger_id in the name list: the ids 1 to 4 cover the other fingers, and the thumb is
// reached through these separate methods.
KX_ROW(kMoveThumb, kDigitRows,
       device_method<&move_thumb, shape::Launch>(
           "tavi3_move_thumb", {"slave_id", "target_positions", "duration", "dt"},
           "Move thumb using quintic polynomial trajectory (Non-blocking / Background Spawn).\n"
           "\n"
           "Args:\n"
           "    slave_id: Slave device ID\n"
           "    target_positions: List of 5 target positions in degrees\n"
           "    duration: Total motion time in seconds\n"
           "    dt: Control period in seconds",
           {.check = &thumb_targets, .log_target = zelko::kTrajectoryLogTarget}));
KX_ROW(kMoveThumbWait, kDigitRows,
       wait_twin<kMoveThumb,
                 "Move thumb using quintic polynomial trajectory and wait for completion (Blocking "
                 "/ Await).">());
// The six names line up with the parameters of move_thumb_with_gains after the context. A new name
// needs a new parameter at the same position in both the operation and its check.
KX_ROW(kMoveThumbWithGains, kDigitRows,
       device_method<&move_thumb_with_gains, shape::Launch>(
           "tavi3_move_thumb_with_gains",
           {"slave_id", "target_positions", "duration", "dt", "kp", "kd"},
           "Move thumb with custom Kp/Kd gains and quintic trajectory control (Non-blocking / "
           "Background "
           "Spawn).\n"
           "\n"
           "Args:\n"
           "    slave_id: Slave device ID\n"
           "    target_positions: List of 5 target positions in degrees\n"
           "    duration: Total motion time in seconds\n"
           "    dt: Control period in seconds\n"
           "    kp: Position gain\n"
           "    kd: Velocity damping gain",
           {.check = &thumb_targets_with_gains, .log_target = zelko::kTrajectoryLogTarget}));
KX_ROW(
    kMoveThumbWithGainsWait, kDigitRows,
    wait_twin<kMoveThumbWithGains,
              "Move thumb with custom Kp/Kd gains and wait for completion (Blocking / Await).">());
// The text states 5 values for the targets, kp and kd, while the test uses kThumbJointCount; the
// two have to be kept in agreement by hand.
KX_ROW(kMoveThumbWithJointGains, kDigitRows,
       device_method<&move_thumb_with_joint_gains, shape::Launch>(
           "tavi3_move_thumb_with_joint_gains",
           {"slave_id", "target_positions", "duration", "dt", "kp", "kd"},
           "Move thumb with joint-specific Kp/Kd gains (5 joints) and quintic trajectory control "
           "(Non-blocking / Background Spawn).\n"
           "\n"
           "Args:\n"
           "    slave_id: Slave device ID\n"
           "    target_positions: List of 5 target positions in degrees\n"
           "    duration: Total motion time in seconds\n"
           "    dt: Control period in seconds\n"
           "    kp: List of 5 position gains\n"
           "    kd: List of 5 velocity damping gains",
           {.check = &thumb_lists, .log_target = zelko::kTrajectoryLogTarget}));
// Built from the joint-gain row, not the single-gain one, so the future belongs to a motion
// launched with one kp and one kd per joint.
KX_ROW(kMoveThumbWithJointGainsWait, kDigitRows,
       wait_twin<kMoveThumbWithJointGains,
                 "Move thumb with joint-specific Kp/Kd gains (5 joints) and wait for completion "
                 "(Blocking / Await).">());

}  // namespace kx::py::motion
