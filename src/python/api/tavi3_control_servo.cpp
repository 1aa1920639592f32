// The servo rows of the control family of DeviceContext: the device-wide smoothing settings, the
// real-time servo commands and servo drag, which close the family's block in this order.
//
// The finger and thumb forms check their list lengths in the awaitable's work, with the context's
// lock held (ValueError); every other check is the servo operation's (RuntimeError). NaN is
// refused at the call (ValueError) for the target positions, which the commands clamp to the
// joint limits (JointPosition), and for the smoothing constants (alpha, omega), which no filter
// step can use.
// Start, stop and cancel of servo drag wait at most 500 ms for the context's lock; an update
// never waits for it.
#include <fmt/format.h>

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "python/binding/exchange_row.hpp"
#include "python/binding/method_frame.hpp"
#include "python/blocks.hpp"
#include "python/device_handle.hpp"
#include "utils/runtime/runtimes.hpp"
#include "zelko/api/servo/tavi3_servo.hpp"
#include "zelko/api/servo/tavi3_servo_drag.hpp"
#include "zelko/api/servo/tavi3_servo_filter.hpp"

namespace kx::py {

namespace {

using Values = std::vector<float>;

// --- real-time servo commands ----------------------------------------------------------------

inline modbus::CommandCall servo_joint_with_gains(zelko::DeviceState& state, std::uint8_t slave_id,
                                                  std::uint16_t joint_id, JointPosition target_pos,
                                                  float target_vel, float kp, float kd,
                                                  const rt::StopToken& token) {
    // NaN was already refused when target_pos became a JointPosition, so only its degrees go on
    // from here. Velocity and gains are passed as given: a bad value there is reported by the
    // servo operation, not by this wrapper.
    return zelko::servo_joint_call(state, slave_id, joint_id, target_pos.degrees, target_vel, kp,
                                   kd, token);
}

// Differs from servo_joint_with_gains only in the gains, which come from the library's two
// constants. It is a function of its own because a row binds one function to one fixed list of
// argument names.
inline modbus::CommandCall servo_joint(zelko::DeviceState& state, std::uint8_t slave_id,
                                       std::uint16_t joint_id, JointPosition target_pos,
                                       float target_vel, const rt::StopToken& token) {
    return zelko::servo_joint_call(state, slave_id, joint_id, target_pos.degrees, target_vel,
                                   zelko::kDefaultServoKp, zelko::kDefaultServoKd, token);
}

// One kp and one kd serve the whole hand, unlike the finger and thumb forms, which take a gain for
// each joint. The list lengths are not looked at here, so a list of the wrong length is the servo
// operation's to refuse and surfaces as a RuntimeError, where the finger and thumb forms give a
// ValueError.
inline modbus::CommandCall servo_hand_with_gains(zelko::DeviceState& state, std::uint8_t slave_id,
                                                 const JointPositions& target_positions,
                                                 const Values& target_velocities, float kp,
                                                 float kd, const rt::StopToken& token) {
    return zelko::servo_hand_call(state, slave_id, target_positions.degrees, target_velocities, kp,
                                  kd, token);
}

// Ends in the same servo_hand_call as the form with gains, so both share its checks. The constants
// are single floats here, with no need for the per-joint lists that take_default_gains builds.
inline modbus::CommandCall servo_hand(zelko::DeviceState& state, std::uint8_t slave_id,
                                      const JointPositions& target_positions,
                                      const Values& target_velocities, const rt::StopToken& token) {
    return zelko::servo_hand_call(state, slave_id, target_positions.degrees, target_velocities,
                                  zelko::kDefaultServoKp, zelko::kDefaultServoKd, token);
}

// The lists of a finger (N = 4) or thumb (N = 5) command, each checked for N values in the order
// given: "{name} must have {N} elements".
template <std::size_t N>
struct DigitLists {
    // The first index picks the list, in the order of the arguments of take, and the second picks
    // the joint within it. send_finger and send_thumb rely on this order when they pass l[0] to
    // l[3].
    std::array<std::array<float, N>, 4> lists{};  // positions, velocities, kp, kd

    // Copies vectors of run-time length into arrays whose length is part of the type, so that code
    // after this point needs no length checks. The first list of the wrong length ends the work.
    // With N = 4 and lists of 4, 3, 5 and 4 values, the positions pass and are copied, then the
    // call fails with "target_velocities must have 4 elements"; the kp list of 5 is never reached.
    static Result<DigitLists> take(const Values& positions, const Values& velocities,
                                   const Values& kp, const Values& kd) {
        DigitLists out;
        // This array, kNames and the rows of `lists` share the index i. Reordering one alone would
        // blame the wrong list in the message or send gains as velocities, and since all four have
        // the same type the compiler would not notice.
        const Values* given[] = {&positions, &velocities, &kp, &kd};
        static constexpr const char* kNames[] = {"target_positions", "target_velocities", "kp",
                                                 "kd"};
        for (std::size_t i = 0; i < 4; ++i) {
            // Longer lists are refused as well as shorter ones, so no value is dropped silently.
            // The test has to come before the copy below, which reads elements 0 to N - 1 without
            // a bounds check.
            if (given[i]->size() != N) {
                return Error::value(fmt::format("{} must have {} elements", kNames[i], N));
            }
            for (std::size_t k = 0; k < N; ++k) out.lists[i][k] = (*given[i])[k];
        }
        return out;
    }
    // Spreads each default gain over N joints and then goes through take, so the default forms get
    // the same checks, order and messages. The two gain lists have N values by construction, which
    // leaves only positions or velocities to fail. The result holds copies and does not refer to
    // the local vectors.
    static Result<DigitLists> take_default_gains(const Values& positions,
                                                 const Values& velocities) {
        // The parentheses matter: they ask for N copies of the gain. Braces would prefer the
        // initializer-list constructor, which takes N itself as an element.
        Values kp(N, zelko::kDefaultServoKp);
        Values kd(N, zelko::kDefaultServoKd);
        return take(positions, velocities, kp, kd);
    }
    // Gives a view into this object, not a copy, so the span must not outlive the DigitLists it
    // came from. The index is not checked; 0 to 3 are valid.
    std::span<const float, N> operator[](std::size_t i) const { return lists[i]; }
};

using FingerLists = DigitLists<zelko::kFingerJointCount>;
using ThumbLists = DigitLists<zelko::kThumbJointCount>;

// Shared end of both finger forms. It takes the outcome of the length checks rather than the
// lists, so that a failure becomes the command's result in one place. finger_index is handed on
// without a range check here.
inline modbus::CommandCall send_finger(zelko::DeviceState& state, std::uint8_t slave_id,
                                       std::uint16_t finger_index, Result<FingerLists> lists,
                                       const rt::StopToken& token) {
    // Must stay ahead of the dereference below, as a failed Result has no lists to read. Returning
    // the error here means that servo_finger_call is not reached and no command is built from the
    // lists.
    if (!lists.ok()) return std::move(lists).error();
    const FingerLists& l = *lists;
    // The spans point into the `lists` parameter, which belongs to this function, so they are
    // valid only while this call runs.
    return zelko::servo_finger_call(state, slave_id, finger_index, l[0], l[1], l[2], l[3], token);
}

// Counterpart of send_finger without a finger index, since the thumb has an operation of its own.
// The joint count is part of the type: FingerLists and ThumbLists are different instances of
// DigitLists, so four-joint lists cannot be passed here by mistake.
inline modbus::CommandCall send_thumb(zelko::DeviceState& state, std::uint8_t slave_id,
                                      Result<ThumbLists> lists, const rt::StopToken& token) {
    if (!lists.ok()) return std::move(lists).error();
    const ThumbLists& l = *lists;
    return zelko::servo_thumb_call(state, slave_id, l[0], l[1], l[2], l[3], token);
}

// The lists are checked and copied while the arguments of send_finger are being evaluated, so the
// wrapper itself needs no branch for a failure. kp and kd hold one value for each joint, in the
// same joint order as the positions.
inline modbus::CommandCall servo_finger_with_gains(zelko::DeviceState& state, std::uint8_t slave_id,
                                                   std::uint16_t finger_index,
                                                   const JointPositions& target_positions,
                                                   const Values& target_velocities,
                                                   const Values& kp, const Values& kd,
                                                   const rt::StopToken& token) {
    return send_finger(state, slave_id, finger_index,
                       FingerLists::take(target_positions.degrees, target_velocities, kp, kd),
                       token);
}

// Only the positions and velocities come from the caller; take_default_gains fills in equal gains
// for the joints. Its result has the same type as that of take, which lets both forms share
// send_finger.
inline modbus::CommandCall servo_finger(zelko::DeviceState& state, std::uint8_t slave_id,
                                        std::uint16_t finger_index,
                                        const JointPositions& target_positions,
                                        const Values& target_velocities,
                                        const rt::StopToken& token) {
    return send_finger(state, slave_id, finger_index,
                       FingerLists::take_default_gains(target_positions.degrees, target_velocities),
                       token);
}

// Same path as the finger form, but through ThumbLists, so each list needs kThumbJointCount
// values. By the doc string that is 5: a list of 4, right for a finger, fails here with "must have
// 5 elements".
inline modbus::CommandCall servo_thumb_with_gains(zelko::DeviceState& state, std::uint8_t slave_id,
                                                  const JointPositions& target_positions,
                                                  const Values& target_velocities, const Values& kp,
                                                  const Values& kd, const rt::StopToken& token) {
    return send_thumb(state, slave_id,
                      ThumbLists::take(target_positions.degrees, target_velocities, kp, kd), token);
}

// With the thumb's five joints, take_default_gains makes two gain lists of 5 equal values before
// the common check runs.
inline modbus::CommandCall servo_thumb(zelko::DeviceState& state, std::uint8_t slave_id,
                                       const JointPositions& target_positions,
                                       const Values& target_velocities,
                                       const rt::StopToken& token) {
    return send_thumb(state, slave_id,
                      ThumbLists::take_default_gains(target_positions.degrees, target_velocities),
                      token);
}

// --- smoothing settings ----------------------------------------------------------------------

Status set_servo_lpf_alpha(zelko::DeviceState& state, float alpha, const rt::StopToken&) {
    // A value outside the bounds is not an error: it is stored as the bound it passed, so the
    // getter may return another number than the one set. NaN has to be refused beforehand, by
    // alpha_is_a_number, because it compares false with both bounds.
    state.servo.servo_lpf_alpha =
        zelko::clamp_servo_setting(alpha, zelko::kMinServoLpfAlpha, zelko::kMaxServoLpfAlpha);
    return {};
}

// Answers from the context's state, so it returns the value after clamping. The setting is kept
// once for the context and not for each slave, which is why neither this row nor its setter takes
// a slave_id.
Result<float> get_servo_lpf_alpha(zelko::DeviceState& state, const rt::StopToken&) {
    return state.servo.servo_lpf_alpha;
}

Status set_servo_filter_mode(zelko::DeviceState& state, std::uint8_t mode, const rt::StopToken&) {
    // The raw number goes through the same conversion as the filter_mode of start_servo_drag, so a
    // given number means the same mode in both places. Nothing is refused here; the setter reports
    // success for whatever number it gets.
    state.servo.servo_filter_mode = zelko::stored_servo_filter_mode(mode);
    return {};
}

// The cast hands Python a plain integer instead of the stored type, to be read by the table in the
// doc string.
Result<std::int32_t> get_servo_filter_mode(zelko::DeviceState& state, const rt::StopToken&) {
    return static_cast<std::int32_t>(state.servo.servo_filter_mode);
}

Status set_servo_damping_omega(zelko::DeviceState& state, float omega, const rt::StopToken&) {
    // Follows the same rule as alpha: out-of-range values are stored as the nearer bound, without
    // an error. This is the device-wide setting; a drag stream is given its own omega in
    // ServoDragStart.
    state.servo.servo_damping_omega = zelko::clamp_servo_setting(
        omega, zelko::kMinServoDampingOmega, zelko::kMaxServoDampingOmega);
    return {};
}

// Returns the clamped value that the setter stored, not necessarily the number the caller passed.
Result<float> get_servo_damping_omega(zelko::DeviceState& state, const rt::StopToken&) {
    return state.servo.servo_damping_omega;
}

// The check the setter's row runs on the argument itself, ahead of the work on the state. The text
// "alpha" is the argument name for the error and should match the name in the row.
Status alpha_is_a_number(const float& alpha) {
    return number_not_nan("alpha", alpha);
}

// Used twice: directly by the row that sets the device-wide omega, and through start_checks for
// the omega of a drag.
Status omega_is_a_number(const float& omega) {
    return number_not_nan("omega", omega);
}

// --- servo drag ------------------------------------------------------------------------------

// Waits for the context's lock in the lock's queue, holding no bridge thread.
Later<Status> start_servo_drag(const std::shared_ptr<zelko::DeviceContext>& context,
                               std::uint8_t slave_id, std::uint16_t joint_id,
                               JointPosition target_pos, float kp, float kd, float vel_cap_rpm,
                               std::uint64_t interval_ms, std::uint64_t idle_timeout_ms,
                               std::uint8_t filter_mode, float omega, const rt::StopToken& token) {
    // Gathers the arguments by value, so that the lambda below owns all it needs after this
    // function has returned. Designated initializers must keep the declaration order of the fields
    // in ServoDragStart. The position is reduced to degrees and the mode converted here, before
    // the start is queued.
    const zelko::ServoDragStart start{.slave_id = slave_id,
                                      .joint_id = joint_id,
                                      .target_pos = target_pos.degrees,
                                      .kp = kp,
                                      .kd = kd,
                                      .vel_cap_rpm = vel_cap_rpm,
                                      .interval_ms = interval_ms,
                                      .idle_timeout_ms = idle_timeout_ms,
                                      .filter_mode = zelko::stored_servo_filter_mode(filter_mode),
                                      .omega = omega};
    // Nothing is started at this point; the work begins when the returned lambda is called, and
    // the outcome arrives through `deliver` rather than as a return value. Capturing the shared
    // pointer by value keeps the context alive until then. A reference would be wrong, since
    // `context` is only borrowed for this call.
    return {[context, start, token](std::function<void(Status)> deliver) {
        zelko::start_servo_drag(context, start, token, rt::bridge_runtime(), std::move(deliver));
    }};
}

// Mirrors the parameters of start_servo_drag between the context and the token, because the check
// receives the row's full argument list. Only omega is examined; the position has been tested as a
// JointPosition. A parameter added to start_servo_drag needs its counterpart here, in the same
// place.
Status start_checks(const std::uint8_t&, const std::uint16_t&, const JointPosition&, const float&,
                    const float&, const float&, const std::uint64_t&, const std::uint64_t&,
                    const std::uint8_t&, const float& omega) {
    return omega_is_a_number(omega);
}

// Takes the handle instead of the locked DeviceState that cancel and stop get, which is what lets
// an update go through while another operation holds the lock.
Status update_servo_drag(const DeviceHandle& handle, std::uint8_t slave_id, std::uint16_t joint_id,
                         JointPosition target_pos) {
    // Touches only the shared drag targets reached through the context. There is no stop token,
    // since the call writes a target and returns without waiting for the device.
    return zelko::update_servo_drag(*handle.context->servo_drag_targets(), slave_id, joint_id,
                                    target_pos.degrees);
}

// Has neither a final position nor a use for the token: it ends the stream without a last command.
// Use stop_servo_drag where the joint has to be held at a target.
Status cancel_servo_drag(zelko::DeviceState& state, std::uint8_t slave_id, std::uint16_t joint_id,
                         const rt::StopToken&) {
    return zelko::cancel_servo_drag(state, slave_id, joint_id);
}

// Needs the final position and the stop token because, unlike cancel, it normally sends one more
// command to hold the joint. As a JointPosition, final_pos is refused when NaN, just like a
// target.
Status stop_servo_drag(zelko::DeviceState& state, std::uint8_t slave_id, std::uint16_t joint_id,
                       JointPosition final_pos, const rt::StopToken& token) {
    return zelko::stop_servo_drag(state, slave_id, joint_id, final_pos.degrees, token);
}

// The rows for cancel and stop keep the address of this object, so it has to live as long as they
// do; at namespace scope it does. Start is not given it, as it waits in the lock's queue instead.
constexpr TimedLock kDragTimedLock{std::chrono::milliseconds(500), std::chrono::milliseconds(50),
                                   "kx_tavi3_sdk::python::api::tavi3_control"};

// --- documentation ---------------------------------------------------------------------------

#define KX_SLAVE "    slave_id: Slave device ID\n"
#define KX_JOINT "    joint_id: Joint index (0~20)\n"
#define KX_POS "    target_pos: Target position (degrees)\n"
#define KX_VEL "    target_vel: Target velocity (rpm)\n"
// Runs from 1 to 4 because the thumb is not addressed by index; it has commands of its own.
#define KX_FINGER "    finger_index: 1=Index, 2=Middle, 3=Ring, 4=Pinky\n"
// Ends without a line break because it closes a doc string. The argument lines above end with one,
// so they can be chained.
#define KX_GAIN "    kp: Position gain [0.0, 10.0]\n    kd: Velocity gain [0.0, 10.0]"
// `#n` turns the argument into text, so KX_LISTS(4) reads "List of 4 target positions". The count
// is documentation only: the enforced length is N in DigitLists, and the two must be kept in step
// by hand. There is no line break at the end, so a doc that goes on with gains adds "\n" itself.
#define KX_LISTS(n)                     \
    "    target_positions: List of " #n \
    " target positions (degrees)\n"     \
    "    target_velocities: List of " #n " target velocities (rpm)"
#define KX_LIST_GAINS(n)    \
    "    kp: List of " #n   \
    " Kp stiffness gains\n" \
    "    kd: List of " #n " Kd damping gains"

constexpr const char* kServoJointWithGainsDoc =
    "High-frequency real-time servo control for a single joint using custom "
    "gains.\n\nArgs:\n" KX_SLAVE KX_JOINT KX_POS KX_VEL KX_GAIN;
// Writes the velocity line out instead of using KX_VEL, whose trailing line break would be left at
// the end of the doc.
constexpr const char* kServoJointDoc =
    "High-frequency real-time servo control for a single joint using default "
    "gains.\n\nArgs:\n" KX_SLAVE KX_JOINT KX_POS "    target_vel: Target velocity (rpm)";
// Uses KX_GAIN, not KX_LIST_GAINS, to match servo_hand_with_gains, which takes a single pair of
// gains for the 21 joints.
constexpr const char* kServoHandWithGainsDoc =
    "High-frequency real-time servo control for all 21 joints using custom "
    "gains.\n\nArgs:\n" KX_SLAVE KX_LISTS(21) "\n" KX_GAIN;
constexpr const char* kServoHandDoc =
    "High-frequency real-time servo control for all 21 joints using default "
    "gains.\n\nArgs:\n" KX_SLAVE KX_LISTS(21);
constexpr const char* kServoFingerWithGainsDoc =
    "High-frequency real-time servo control for a single non-thumb finger using custom gains (4 "
    "joints).\n\nArgs:\n" KX_SLAVE KX_FINGER KX_LISTS(4) "\n" KX_LIST_GAINS(4);
constexpr const char* kServoFingerDoc =
    "High-frequency real-time servo control for a single non-thumb finger using default "
    "gains.\n\nArgs:\n" KX_SLAVE KX_FINGER KX_LISTS(4);
constexpr const char* kServoThumbWithGainsDoc =
    "High-frequency real-time servo control for the thumb using custom gains (5 "
    "joints).\n\nArgs:\n" KX_SLAVE KX_LISTS(5) "\n" KX_LIST_GAINS(5);
constexpr const char* kServoThumbDoc =
    "High-frequency real-time servo control for the thumb using default gains (5 "
    "joints).\n\nArgs:\n" KX_SLAVE KX_LISTS(5);

#undef KX_LIST_GAINS
#undef KX_LISTS
#undef KX_GAIN
#undef KX_FINGER
#undef KX_VEL
#undef KX_POS
#undef KX_JOINT
#undef KX_SLAVE

constexpr const char* kSetServoLpfAlphaDoc =
    "Set the first-order Low-Pass Filter (LPF) coefficient for servo control.\n\nArgs:\n    alpha: "
    "Filter coefficient in range (0.0, 1.0]. Default is 1.0 (no filtering).";
constexpr const char* kGetServoLpfAlphaDoc =
    "Get the current first-order Low-Pass Filter (LPF) coefficient.";
constexpr const char* kSetServoFilterModeDoc =
    "Set the high-frequency real-time servo smoothing filter mode.\n\nArgs:\n    mode: 0 = None, 1 "
    "= First-order LPF, 2 = Second-order Critically Damped system.";
constexpr const char* kGetServoFilterModeDoc =
    "Get the current high-frequency real-time servo smoothing filter mode.\n\nReturns:\n    0 = "
    "None, 1 = First-order LPF, 2 = Second-order Critically Damped system.";
constexpr const char* kSetServoDampingOmegaDoc =
    "Set the natural frequency (omega) for the second-order critically damped servo "
    "filter.\n\nArgs:\n    omega: Higher values mean faster tracking but less smoothing. Default "
    "is 20.0.";
constexpr const char* kGetServoDampingOmegaDoc =
    "Get the current natural frequency (omega) for the second-order filter.";

constexpr const char* kStartServoDragDoc =
    "Start SDK-managed servo drag streaming for one joint.\n"
    "\n"
    "Intended for GUI sliders, joysticks, and other event-driven target streams.\n"
    "The caller sends `start` on press/engage, `update` when the target changes,\n"
    "and `stop` on release. The SDK keeps one background stream, keeps the latest\n"
    "target, and sends position-mode MIT commands with zero target velocity.\n"
    "The stream remains active until `stop` is called, even if the target is idle.\n"
    "\n"
    "Parameters:\n"
    "- vel_cap_rpm: reserved for future velocity feed-forward; position-mode drag\n"
    "  currently keeps target velocity at zero.\n"
    "- interval_ms: background write period. For Modbus GUI use, 15 ms is a\n"
    "  conservative starting point when DataCollector is also running.\n"
    "- idle_timeout_ms: refresh interval for an unchanged target; it does not\n"
    "  stop the stream while the user is still holding the slider/joystick.\n"
    "- filter_mode: 0=None, 1=FirstOrderLpf, 2=SecondOrderCriticallyDamped.\n"
    "- omega: second-order filter natural frequency when filter_mode=2.";
constexpr const char* kUpdateServoDragDoc =
    "Update the latest target for an active servo drag stream.\n"
    "\n"
    "This is a synchronous write to the shared target cache.\n"
    "The background worker merges the latest target on its next tick.\n"
    "No DeviceContext lock is acquired.";
constexpr const char* kCancelServoDragDoc =
    "Cancel servo drag streaming without sending a final hold command.\n"
    "\n"
    "Use this for local GUI safety guards or cleanup paths. Normal slider\n"
    "release should still use tavi3_stop_servo_drag so the joint settles at the\n"
    "final target.";
constexpr const char* kStopServoDragDoc =
    "Stop servo drag streaming and normally hold the final target with zero velocity.\n"
    "\n"
    "Safe to call on slider release or when leaving position mode. If no stream\n"
    "is active, the SDK still sends one final zero-velocity hold command using\n"
    "default servo gains. If the joint is collision-active, this skips the final\n"
    "hold and keeps collision_active visible until the configured auto-clear\n"
    "window expires or tavi3_reset_collision_state is called.";

// --- rows ------------------------------------------------------------------------------------

constexpr RowSection kServoRows{blocks::kControl, blocks::ControlSection::Servo};

// The check sees the argument before set_servo_lpf_alpha does, so the clamp there never meets NaN.
KX_ROW(kSetServoLpfAlpha, kServoRows,
       device_method<&set_servo_lpf_alpha>("tavi3_set_servo_lpf_alpha", {"alpha"},
                                           kSetServoLpfAlphaDoc, {.check = &alpha_is_a_number}));
KX_ROW(kGetServoLpfAlpha, kServoRows,
       device_method<&get_servo_lpf_alpha>("tavi3_get_servo_lpf_alpha", kGetServoLpfAlphaDoc));
// Needs no check for NaN, since the mode arrives as a std::uint8_t.
KX_ROW(kSetServoFilterMode, kServoRows,
       device_method<&set_servo_filter_mode>("tavi3_set_servo_filter_mode", {"mode"},
                                             kSetServoFilterModeDoc));
KX_ROW(kGetServoFilterMode, kServoRows,
       device_method<&get_servo_filter_mode>("tavi3_get_servo_filter_mode",
                                             kGetServoFilterModeDoc));
KX_ROW(kSetServoDampingOmega, kServoRows,
       device_method<&set_servo_damping_omega>("tavi3_set_servo_damping_omega", {"omega"},
                                               kSetServoDampingOmegaDoc,
                                               {.check = &omega_is_a_number}));
KX_ROW(kGetServoDampingOmega, kServoRows,
       device_method<&get_servo_damping_omega>("tavi3_get_servo_damping_omega",
                                               kGetServoDampingOmegaDoc));

// The names must follow the order of the wrapper's parameters after the state, without the token.
// Here kp and kd are both floats, so swapping their names would compile and exchange the gains.
KX_ROW(kServoJointWithGains, kServoRows,
       command_method<&servo_joint_with_gains, &zelko::servo_joint_reads_first>(
           "tavi3_servo_joint_with_gains",
           {"slave_id", "joint_id", "target_pos", "target_vel", "kp", "kd"},
           kServoJointWithGainsDoc));
KX_ROW(kServoJoint, kServoRows,
       command_method<&servo_joint, &zelko::servo_joint_reads_first>("tavi3_servo_joint",
                                                                     {"slave_id", "joint_id",
                                                                      "target_pos", "target_vel"},
                                                                     kServoJointDoc));
// The hand, finger and thumb rows share servo_group_reads_first, while the two single-joint rows
// use servo_joint_reads_first. A new command row has to be paired with the one that fits the
// operation it calls.
KX_ROW(kServoHandWithGains, kServoRows,
       command_method<&servo_hand_with_gains, &zelko::servo_group_reads_first>(
           "tavi3_servo_hand_with_gains",
           {"slave_id", "target_positions", "target_velocities", "kp", "kd"},
           kServoHandWithGainsDoc));
KX_ROW(kServoHand, kServoRows,
       command_method<&servo_hand, &zelko::servo_group_reads_first>("tavi3_servo_hand",
                                                                    {"slave_id", "target_positions",
                                                                     "target_velocities"},
                                                                    kServoHandDoc));
KX_ROW(kServoFingerWithGains, kServoRows,
       command_method<&servo_finger_with_gains, &zelko::servo_group_reads_first>(
           "tavi3_servo_finger_with_gains",
           {"slave_id", "finger_index", "target_positions", "target_velocities", "kp", "kd"},
           kServoFingerWithGainsDoc));
// Leaves out kp and kd, matching servo_finger; a caller who wants other gains uses the row above.
KX_ROW(kServoFinger, kServoRows,
       command_method<&servo_finger, &zelko::servo_group_reads_first>(
           "tavi3_servo_finger",
           {"slave_id", "finger_index", "target_positions", "target_velocities"}, kServoFingerDoc));
KX_ROW(kServoThumbWithGains, kServoRows,
       command_method<&servo_thumb_with_gains, &zelko::servo_group_reads_first>(
           "tavi3_servo_thumb_with_gains",
           {"slave_id", "target_positions", "target_velocities", "kp", "kd"},
           kServoThumbWithGainsDoc));
KX_ROW(kServoThumb, kServoRows,
       command_method<&servo_thumb, &zelko::servo_group_reads_first>(
           "tavi3_servo_thumb", {"slave_id", "target_positions", "target_velocities"},
           kServoThumbDoc));

// Ten names for the ten parameters between the context and the token. No timed_lock is given:
// start_servo_drag returns a Later and does its own waiting for the lock.
KX_ROW(kStartServoDrag, kServoRows,
       device_method<&start_servo_drag>("tavi3_start_servo_drag",
                                        {"slave_id", "joint_id", "target_pos", "kp", "kd",
                                         "vel_cap_rpm", "interval_ms", "idle_timeout_ms",
                                         "filter_mode", "omega"},
                                        kStartServoDragDoc, {.check = &start_checks}));
// The Synchronous shape makes this a plain call that returns its outcome at once, where the other
// drag rows give an awaitable. That suits an event handler that reports each new target.
KX_ROW(kUpdateServoDrag, kServoRows,
       device_method<&update_servo_drag, shape::Synchronous>("tavi3_update_servo_drag",
                                                             {"slave_id", "joint_id", "target_pos"},
                                                             kUpdateServoDragDoc));
KX_ROW(kCancelServoDrag, kServoRows,
       device_method<&cancel_servo_drag>("tavi3_cancel_servo_drag", {"slave_id", "joint_id"},
                                         kCancelServoDragDoc, {.timed_lock = &kDragTimedLock}));
// The position is named final_pos here, not target_pos as in start and update, and this name is
// part of the Python interface.
KX_ROW(kStopServoDrag, kServoRows,
       device_method<&stop_servo_drag>("tavi3_stop_servo_drag",
                                       {"slave_id", "joint_id", "final_pos"}, kStopServoDragDoc,
                                       {.timed_lock = &kDragTimedLock}));

}  // namespace

}  // namespace kx::py
