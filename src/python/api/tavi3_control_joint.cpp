// The joint and MIT rows of the control family of DeviceContext: one joint or all joints in a
// control mode, one joint or the whole hand by MIT commands, and the grouped MIT arrays. The joint
// commands open the family's block; the MIT rows follow its status reads.
//
// The methods check nothing at the call beyond converting their arguments: list lengths, the
// joint range of the interleaved slot and the collision guard run in the awaitable's work.

#include <cstdint>
#include <vector>

#include "python/binding/exchange_row.hpp"
#include "python/binding/method_frame.hpp"
#include "python/blocks.hpp"
#include "zelko/api/motor/tavi3_mit_blocks.hpp"
#include "zelko/api/motor/tavi3_motor.hpp"
#include "zelko/api/motor/tavi3_motor_commands.hpp"
#include "zelko/api/motor/tavi3_motor_mit_commands.hpp"

namespace kx::py::joint_control {

using Values = std::vector<float>;

// --- operations in the methods' parameter order -------------------------------------------------

inline modbus::CommandCall multi_joint_control(zelko::DeviceState& state, std::uint8_t slave_id,
                                               std::uint16_t mode, const Values& params) {
    // Passes the list on unchanged, with no length check of its own. The adapter fixes the order
    // of the parameters after `state`, which must follow the row's names: slave_id, mode, params.
    return zelko::multi_joint_control_call(state, slave_id, mode, params);
}

// Python passes seven separate numbers, while the library call takes the five MIT values as one
// group. This adapter does the grouping and leaves the joint index unchecked.
inline modbus::CommandCall joint_mit_control(zelko::DeviceState& state, std::uint8_t slave_id,
                                             std::uint16_t joint_id, float kp, float kd, float pos,
                                             float vel, float torque_ff) {
    // The order in the braces decides the meaning. All five are floats, so exchanging `vel` and
    // `torque_ff` would still compile and would send a speed as a current.
    return zelko::joint_mit_command_call(state, slave_id, joint_id, {kp, kd, pos, vel, torque_ff});
}

// Has the same parameters as `joint_mit_control` but builds a different library call, the one for
// the interleaved register block. The two are separate Python methods, so neither can stand in for
// the other here.
inline modbus::CommandCall set_joint_mit_params(zelko::DeviceState& state, std::uint8_t slave_id,
                                                std::uint16_t joint_id, float kp, float kd,
                                                float pos, float vel, float torque_ff) {
    // The five values go in the same order as in `joint_mit_control`; keep both in step when a
    // field is added or moved.
    return zelko::set_joint_mit_params_call(state, slave_id, joint_id,
                                            {kp, kd, pos, vel, torque_ff});
}

// The five lists of a whole-hand MIT command (the interleaved hand block, or the grouped block),
// with or without retry.
template <auto Command, bool Retry>
modbus::CommandCall mit_lists_command(zelko::DeviceState& state, std::uint8_t slave_id,
                                      const Values& kp_values, const Values& kd_values,
                                      const Values& positions, const Values& velocities,
                                      const Values& torques) {
    // The library function is a template argument, so one body serves both register layouts, and
    // `Retry` becomes its last argument. The five lists share one type, so only their order tells
    // gains from targets. Both layouts receive kp, kd, positions, velocities, torques.
    return Command(state, slave_id, {kp_values, kd_values, positions, velocities, torques}, Retry);
}

// The column is a template argument and not a function parameter. Each instance therefore has a
// signature with just `slave_id` and `values` after the state, matching the two names of its row,
// and Python callers never see the column.
template <zelko::MitColumn Column>
modbus::CommandCall set_all_mit_array(zelko::DeviceState& state, std::uint8_t slave_id,
                                      const Values& values) {
    // Here the compile-time column becomes an ordinary argument, so all five array methods run
    // through one library function and differ in this value alone.
    return zelko::set_all_mit_array_call(state, slave_id, Column, values);
}

// --- documentation ------------------------------------------------------------------------------

#define KX_SLAVE_ARG "    slave_id: Slave device ID\n"
// The values are not contiguous: 3 is missing from the list. The mode travels as a plain 16-bit
// number, and the adapter in this file does not narrow it to these four.
#define KX_MODE_ARG "    mode: ControlMode value (0=Position, 1=Speed, 2=Current, 4=Impedance)\n"
// Holds no newline after its last word, so it has to be the last piece of a text. The recipes all
// work by zeroing terms: with kp=0 the position target has no weight, and with kd=0 as well only
// the torque is left.
#define KX_MIT_USAGE                                                               \
    "Recommended usage:\n"                                                         \
    "    Speed control: set kp=0, use kd with the target velocity, and keep the\n" \
    "        torque at 0.\n"                                                       \
    "    Position control: use kp and kd, set the velocity to 0, and keep the\n"   \
    "        torque at 0.\n"                                                       \
    "    Current control: set kp=0 and kd=0, then use the torque as the target\n"  \
    "        current."
// Ends with a newline, unlike the usage text. The extra "\n" that users of this macro add
// therefore yields one empty line before the next paragraph. It also expands `KX_SLAVE_ARG`, so
// that macro must stay defined until the last use.
#define KX_JOINT_MIT_ARGS                   \
    KX_SLAVE_ARG                            \
    "    joint_id: Joint index (0-20)\n"    \
    "    kp: Position gain (0.0 ~ 10.0)\n"  \
    "    kd: Velocity gain (0.0 ~ 10.0)\n"  \
    "    pos: Target position in degrees\n" \
    "    vel: Target velocity in rpm\n"     \
    "    torque_ff: Feed-forward torque (current) in mA\n"
// The list form of the arguments above: entry i of each list belongs to joint i, so the values for
// joint 3 are the fourth entries of all five lists.
#define KX_HAND_MIT_ARGS                                             \
    KX_SLAVE_ARG                                                     \
    "    kp_values: 21 position gains (0.0 ~ 10.0), joint 0 first\n" \
    "    kd_values: 21 velocity gains (0.0 ~ 10.0), joint 0 first\n" \
    "    positions: 21 target positions in degrees\n"                \
    "    velocities: 21 target velocities in rpm\n"                  \
    "    torques: 21 feed-forward torques (currents) in mA\n"

inline constexpr const char* kSingleJointControlDoc =
    "Single joint control.\n"
    "\n"
    "Args:\n" KX_SLAVE_ARG "    joint_id: Joint index (0-20)\n" KX_MODE_ARG
    "    param: Control parameter (degrees, rpm or mA depending on mode)";

// One mode covers the whole call, so all 21 parameters share its unit: with mode 1 each entry is a
// speed in rpm. Joints in different modes need separate single-joint calls.
inline constexpr const char* kMultiJointControlDoc =
    "Multi-joint synchronous control.\n"
    "\n"
    "Args:\n" KX_SLAVE_ARG KX_MODE_ARG
    "    params: List of 21 parameters (degrees, rpm or mA depending on mode)";

inline constexpr const char* kJointMitControlDoc =
    "MIT control for a single joint.\n"
    "\n"
    "Args:\n" KX_JOINT_MIT_ARGS "\n" KX_MIT_USAGE;

inline constexpr const char* kSetJointMitParamsDoc =
    "Set all 5 MIT parameters for a single joint in the interleaved register block.\n"
    "\n"
    "Args:\n" KX_JOINT_MIT_ARGS "\n" KX_MIT_USAGE;

inline constexpr const char* kHandMitControlDoc =
    "MIT control for all 21 joints using the interleaved hand register block.\n"
    "\n"
    "Args:\n" KX_HAND_MIT_ARGS "\n" KX_MIT_USAGE;

// Refers to the retried method by its Python name for the arguments, so renaming that method means
// editing this text too.
inline constexpr const char* kHandMitControlWithoutRetryDoc =
    "Same as `tavi3_hand_mit_control` but without retry.\n"
    "\n"
    "Recommended for high-frequency real-time control, such as trajectories or the mapping of a\n"
    "tracked hand: a write that gets no answer is not tried again. The arguments and the\n"
    "recommended usage are those of `tavi3_hand_mit_control`.";

// Both arguments must be string literals, because the text is built by joining adjacent literals.
// Commas inside the quotes do not split macro arguments. The indentation before `list_arg` is
// added here, so callers pass the argument line without leading spaces.
#define KX_ARRAY_DOC(first_line, list_arg) \
    first_line                             \
        "\n"                               \
        "\n"                               \
        "Args:\n" KX_SLAVE_ARG "    " list_arg

inline constexpr const char* kSetAllKpDoc = KX_ARRAY_DOC(
    "Set all 21 joint KP values at once.", "kp_values: 21 position gains (0.0 ~ 10.0)");
inline constexpr const char* kSetAllKdDoc = KX_ARRAY_DOC(
    "Set all 21 joint KD values at once.", "kd_values: 21 velocity gains (0.0 ~ 10.0)");
inline constexpr const char* kSetAllPositionsDoc = KX_ARRAY_DOC(
    "Set all 21 joint target positions at once.", "positions: 21 target positions in degrees");
inline constexpr const char* kSetAllVelocitiesDoc = KX_ARRAY_DOC(
    "Set all 21 joint target velocities at once.", "velocities: 21 target velocities in rpm");
inline constexpr const char* kSetAllTorquesDoc =
    KX_ARRAY_DOC("Set all 21 joint feed-forward torques at once.",
                 "torques: 21 feed-forward torques (currents) in mA");

// The 105 registers are 5 values times 21 joints. That stays below the 123 registers that one
// Modbus write of multiple registers can carry, so the whole set fits in a single request.
inline constexpr const char* kSetAllMitParamsDoc =
    "Set all 5 grouped MIT parameter arrays in a single write (105 registers).\n"
    "\n"
    "Args:\n" KX_HAND_MIT_ARGS;

inline constexpr const char* kSetAllMitParamsWithoutRetryDoc =
    "Same as `tavi3_set_all_mit_params` but without retry.";

#undef KX_ARRAY_DOC
#undef KX_HAND_MIT_ARGS
#undef KX_JOINT_MIT_ARGS
#undef KX_MIT_USAGE
#undef KX_MODE_ARG
#undef KX_SLAVE_ARG

// --- rows ---------------------------------------------------------------------------------------

constexpr RowSection kJointCommands{blocks::kControl, blocks::ControlSection::JointCommands};
// Both sections lie in the same block. Where a row appears follows from the section it names, not
// from its subject: `kJointMitControl` is an MIT command but belongs to the joint commands.
constexpr RowSection kMitCommands{blocks::kControl, blocks::ControlSection::MitCommands};

// Needs no adapter: the library function is bound directly, so its own parameters after the state
// have to follow these four names.
KX_ROW(kSingleJointControl, kJointCommands,
       command_method<&zelko::single_joint_control_call>("tavi3_single_joint_control",
                                                         {"slave_id", "joint_id", "mode", "param"},
                                                         kSingleJointControlDoc));
KX_ROW(kMultiJointControl, kJointCommands,
       command_method<&multi_joint_control>("tavi3_multi_joint_control",
                                            {"slave_id", "mode", "params"}, kMultiJointControlDoc));
KX_ROW(kJointMitControl, kJointCommands,
       command_method<&joint_mit_control>("tavi3_joint_mit_control",
                                          {"slave_id", "joint_id", "kp", "kd", "pos", "vel",
                                           "torque_ff"},
                                          kJointMitControlDoc));
// The seven names are those of `kJointMitControl`, in the same order, so a caller can switch
// between the two methods without changing keyword arguments.
KX_ROW(kSetJointMitParams, kMitCommands,
       command_method<&set_joint_mit_params>("tavi3_set_joint_mit_params",
                                             {"slave_id", "joint_id", "kp", "kd", "pos", "vel",
                                              "torque_ff"},
                                             kSetJointMitParamsDoc));

// One name list for the four whole-hand rows, in the parameter order of `mit_lists_command`. Since
// the names are matched by place, reordering them here would swap lists without a compile error.
#define KX_HAND_MIT_PARAMS \
    { "slave_id", "kp_values", "kd_values", "positions", "velocities", "torques" }

// The comma between the template arguments is not inside parentheses, so the preprocessor splits
// the row's expression there. `KX_ROW` must go on accepting a variable number of arguments.
KX_ROW(kHandMitControl, kMitCommands,
       command_method<&mit_lists_command<&zelko::hand_mit_command_call, true>>(
           "tavi3_hand_mit_control", KX_HAND_MIT_PARAMS, kHandMitControlDoc));
// Retry is fixed in the instance, which is why there are two Python methods instead of a flag. In
// a stream of 100 commands a second the next one follows after 10 ms, so repeating a lost command
// would only delay a newer target.
KX_ROW(kHandMitControlWithoutRetry, kMitCommands,
       command_method<&mit_lists_command<&zelko::hand_mit_command_call, false>>(
           "tavi3_hand_mit_control_without_retry", KX_HAND_MIT_PARAMS,
           kHandMitControlWithoutRetryDoc));
// In this row and the four after it, the column, the Python name, the argument name and the text
// must agree. The compiler checks none of this: a wrong column would write, say, gains into the
// position targets.
KX_ROW(kSetAllMitKp, kMitCommands,
       command_method<&set_all_mit_array<zelko::MitColumn::Kp>>("tavi3_set_all_mit_kp",
                                                                {"slave_id", "kp_values"},
                                                                kSetAllKpDoc));
KX_ROW(kSetAllMitKd, kMitCommands,
       command_method<&set_all_mit_array<zelko::MitColumn::Kd>>("tavi3_set_all_mit_kd",
                                                                {"slave_id", "kd_values"},
                                                                kSetAllKdDoc));
KX_ROW(kSetAllMitPositions, kMitCommands,
       command_method<&set_all_mit_array<zelko::MitColumn::Position>>("tavi3_set_all_mit_positions",
                                                                      {"slave_id", "positions"},
                                                                      kSetAllPositionsDoc));
KX_ROW(kSetAllMitVelocities, kMitCommands,
       command_method<&set_all_mit_array<zelko::MitColumn::Velocity>>(
           "tavi3_set_all_mit_velocities", {"slave_id", "velocities"}, kSetAllVelocitiesDoc));
KX_ROW(kSetAllMitTorques, kMitCommands,
       command_method<&set_all_mit_array<zelko::MitColumn::Torque>>("tavi3_set_all_mit_torques",
                                                                    {"slave_id", "torques"},
                                                                    kSetAllTorquesDoc));
// Uses the grouped block, where the hand command uses the interleaved one. The adapter and the
// argument names are the same; only the library function differs.
KX_ROW(kSetAllMitParams, kMitCommands,
       command_method<&mit_lists_command<&zelko::set_all_mit_params_call, true>>(
           "tavi3_set_all_mit_params", KX_HAND_MIT_PARAMS, kSetAllMitParamsDoc));
KX_ROW(kSetAllMitParamsWithoutRetry, kMitCommands,
       command_method<&mit_lists_command<&zelko::set_all_mit_params_call, false>>(
           "tavi3_set_all_mit_params_without_retry", KX_HAND_MIT_PARAMS,
           kSetAllMitParamsWithoutRetryDoc));

#undef KX_HAND_MIT_PARAMS

}  // namespace kx::py::joint_control
