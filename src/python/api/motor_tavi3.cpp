// The motor methods of DeviceContext: one motor by position, current, velocity or an MIT
// command, all motors at once by position, velocity or current, the motor reads and the status
// record, clearing the motor errors and two current settings. Every one is an awaitable whose work
// holds the context's lock for one register request; the methods check nothing at the call
// beyond converting their arguments and refusing a NaN among the positions that the position
// commands clamp to the joint limits (JointPosition).
#include <cstdint>
#include <vector>

#include "python/binding/exchange_row.hpp"
#include "python/binding/method_frame.hpp"
#include "python/blocks.hpp"
#include "python/py_records.hpp"
#include "zelko/api/device_info/tavi3_device_regs.hpp"
#include "zelko/api/motor/tavi3_motor.hpp"
#include "zelko/api/motor/tavi3_motor_commands.hpp"
#include "zelko/api/motor/tavi3_motor_mit_commands.hpp"
#include "zelko/api/motor/tavi3_motor_reads.hpp"
#include "zelko/api/motor/tavi3_register_exchange.hpp"
#include "zelko/api/settings/tavi3_currents.hpp"

namespace kx::py {

namespace {

using zelko::DeviceState;

// --- operations in the methods' parameter order -------------------------------------------------

modbus::CommandCall set_motor_mit(DeviceState& state, std::uint8_t slave_id, std::uint16_t motor_id,
                                  float position_deg, float velocity, float current, float kp,
                                  float kd) {
    // The braced values follow the order gains, position, velocity, current, which differs from
    // this function's own parameter order. All five are floats, so a swapped pair would still
    // compile and send, say, a gain as a position. With kp 2, kd 1, position 30, velocity 0 and
    // current 100 the list must read {2, 1, 30, 0, 100}.
    return zelko::joint_mit_command_call(state, slave_id, motor_id,
                                         {kp, kd, position_deg, velocity, current});
}

// The parameter type is the point of this wrapper: taking JointPosition instead of a bare float
// makes a NaN fail while the arguments are converted, before a command is built. set_motor_mit
// takes its position as a plain float, so that refusal does not cover it.
modbus::CommandCall set_motor_position(DeviceState& state, std::uint8_t slave_id,
                                       std::uint16_t motor_id, JointPosition position_deg) {
    // Nothing is clamped in this body. It unwraps the degrees and hands them on together with
    // motor_id, which is what tells one joint's limits from another's.
    return zelko::set_motor_position_call(state, slave_id, motor_id, position_deg.degrees);
}

// List form of set_motor_position: JointPositions brings the same NaN refusal to the list during
// argument conversion. The motor is given by the place in the list alone, so the order must be
// kept on the way through.
modbus::CommandCall set_all_motor_positions(DeviceState& state, std::uint8_t slave_id,
                                            const JointPositions& positions) {
    return zelko::set_all_motor_positions_call(state, slave_id, positions.degrees);
}

// Velocities have no joint limits to be clamped to, so a plain float vector is enough here, and
// the NaN refusal of the position types does not apply. The length is passed on as it came,
// without a check in this wrapper.
modbus::CommandCall set_all_motor_velocities(DeviceState& state, std::uint8_t slave_id,
                                             const std::vector<float>& velocities) {
    return zelko::set_all_motor_velocities_call(state, slave_id, velocities);
}

// Same shape as set_all_motor_velocities, and the same C++ types, so binding one in place of the
// other would compile. Only the function called inside decides whether the numbers are taken as mA
// or rpm.
modbus::CommandCall set_all_motor_currents(DeviceState& state, std::uint8_t slave_id,
                                           const std::vector<float>& currents) {
    return zelko::set_all_motor_currents_call(state, slave_id, currents);
}

// --- documentation ------------------------------------------------------------------------------

#define KX_SLAVE_ARG "    slave_id: The slave ID of the device\n"
// These have to be macros because the docs are joined from adjacent string literals at compile
// time, which a constexpr pointer cannot take part in. KX_SLAVE_ARG is expanded where
// KX_MOTOR_ARGS is used, so both must stay defined until the last doc that uses either.
#define KX_MOTOR_ARGS KX_SLAVE_ARG "    motor_id: Motor (joint) index, 0..20\n"

// The promise of clamping belongs to the commands that take JointPosition or JointPositions. If a
// method's parameter type changes, its doc text has to change with it.
constexpr const char* kSetPositionDoc =
    "Set target position for a single Tavi3 motor (degrees).\n"
    "\n"
    "Args:\n" KX_MOTOR_ARGS
    "    position_deg: Target position in degrees, clamped to the joint's position limits";

constexpr const char* kSetCurrentDoc =
    "Set target current for a single Tavi3 motor (mA).\n"
    "\n"
    "Args:\n" KX_MOTOR_ARGS "    current: Target current in mA";

// Worked through with kp 2, kd 1, a target of 30 against an actual 20, a target velocity of 0
// against an actual 5, and a feed-forward of 100, the formula gives 2 * 10 + 1 * (-5) + 100 = 115.
// With both gains at 0 only the feed-forward term is left. The τ is not ASCII, and Python expects
// docstrings in UTF-8, so the file's encoding matters here.
constexpr const char* kSetMitDoc =
    "Full MIT mode control for a single Tavi3 motor.\n"
    "τ = Kp * (P_des - P_actual) + Kd * (V_des - V_actual) + T_ff\n"
    "\n"
    "Args:\n" KX_MOTOR_ARGS
    "    position_deg: Target position in degrees (P_des)\n"
    "    velocity: Target velocity in rpm (V_des)\n"
    "    current: Feed-forward current in mA (T_ff)\n"
    "    kp: Position gain (0.0 ~ 10.0)\n"
    "    kd: Velocity gain (0.0 ~ 10.0)";

// Values carry no motor number, so reaching motor 5 takes a list of at least six values, with the
// targets of motors 0 to 4 in front of it.
constexpr const char* kSetAllPositionsDoc =
    "Set all Tavi3 motor positions at once (degrees).\n"
    "\n"
    "Args:\n" KX_SLAVE_ARG
    "    positions: Target positions in degrees, motor 0 first (up to 21 values), each clamped\n"
    "        to its joint's position limits";

constexpr const char* kSetVelocityDoc =
    "Set target velocity for a single Tavi3 motor (RPM).\n"
    "\n"
    "Args:\n" KX_MOTOR_ARGS "    velocity: Target velocity in rpm";

constexpr const char* kSetAllVelocitiesDoc =
    "Set all Tavi3 motor velocities at once (RPM).\n"
    "\n"
    "Args:\n" KX_SLAVE_ARG
    "    velocities: Target velocities in rpm, motor 0 first (up to 21 values)";

constexpr const char* kSetAllCurrentsDoc =
    "Set all Tavi3 motor currents at once (mA).\n"
    "\n"
    "Args:\n" KX_SLAVE_ARG "    currents: Target currents in mA, motor 0 first (up to 21 values)";

constexpr const char* kGetPositionsDoc =
    "Read all Tavi3 motor positions (degrees).\n"
    "\n"
    "Returns:\n"
    "    list[float]: Position of each motor in degrees, motor 0 first";

constexpr const char* kGetVelocitiesDoc =
    "Read all Tavi3 motor velocities.\n"
    "\n"
    "Returns:\n"
    "    list[float]: Velocity of each motor in rpm, motor 0 first";

constexpr const char* kGetCurrentsDoc =
    "Read all Tavi3 motor currents (mA).\n"
    "\n"
    "Returns:\n"
    "    list[float]: Current of each motor in mA, motor 0 first";

// Unlike the other reads, which give one list each, this one returns a record holding several
// quantities, so the units are named field by field.
constexpr const char* kStatusDataDoc =
    "Read complete Tavi3 motor status data.\n"
    "\n"
    "Returns:\n"
    "    Tavi3MotorStatusData: Statuses, velocities (rpm), positions (degrees), currents (mA)\n"
    "        and error codes of all 21 motors";

constexpr const char* kClearErrorsDoc = "Clear all Tavi3 motor error states.";

constexpr const char* kGetStatusDoc =
    "Read all Tavi3 motor status codes.\n"
    "\n"
    "Returns:\n"
    "    list[int]: Status code of each motor, motor 0 first";

constexpr const char* kCalibrationCurrentDoc =
    "Set Tavi3 calibration current.\n"
    "\n"
    "Args:\n" KX_SLAVE_ARG "    current: Calibration current in mA";

constexpr const char* kMaxContinuousCurrentDoc =
    "Set Tavi3 max continuous current.\n"
    "\n"
    "Args:\n" KX_SLAVE_ARG "    current: Maximum continuous current in mA";

constexpr const char* kGetErrorsDoc =
    "Get all Tavi3 motor error codes.\n"
    "\n"
    "Returns:\n"
    "    list[int]: Error code of each motor, motor 0 first";

#undef KX_MOTOR_ARGS
#undef KX_SLAVE_ARG

// --- rows, in the order of the family ------------------------------------------------------------

KX_ROW(kSetPosition, blocks::kMotor,
       command_method<&set_motor_position>("tavi3_set_motor_position",
                                           {"slave_id", "motor_id", "position_deg"},
                                           kSetPositionDoc));
// The library function is bound directly, without a wrapper, so its own parameters after the
// device state must already come in the order of these keyword names.
KX_ROW(kSetCurrent, blocks::kMotor,
       command_method<&zelko::set_motor_current_call>("tavi3_set_motor_current",
                                                      {"slave_id", "motor_id", "current"},
                                                      kSetCurrentDoc));
// The names are matched to set_motor_mit's parameters by position, with the gains last. The last
// five are all floats, so exchanging two names here would compile and quietly route a caller's
// value to the wrong parameter.
KX_ROW(kSetMit, blocks::kMotor,
       command_method<&set_motor_mit>("tavi3_set_motor_mit",
                                      {"slave_id", "motor_id", "position_deg", "velocity",
                                       "current", "kp", "kd"},
                                      kSetMitDoc));
KX_ROW(kSetAllPositions, blocks::kMotor,
       command_method<&set_all_motor_positions>("tavi3_set_all_motor_positions",
                                                {"slave_id", "positions"}, kSetAllPositionsDoc));
KX_ROW(kSetVelocity, blocks::kMotor,
       command_method<&zelko::set_motor_velocity_call>("tavi3_set_motor_velocity",
                                                       {"slave_id", "motor_id", "velocity"},
                                                       kSetVelocityDoc));
KX_ROW(kSetAllVelocities, blocks::kMotor,
       command_method<&set_all_motor_velocities>("tavi3_set_all_motor_velocities",
                                                 {"slave_id", "velocities"}, kSetAllVelocitiesDoc));
KX_ROW(kSetAllCurrents, blocks::kMotor,
       command_method<&set_all_motor_currents>("tavi3_set_all_motor_currents",
                                               {"slave_id", "currents"}, kSetAllCurrentsDoc));
// A read is bound as a pair: the first function builds the request, the second turns the reply
// into the Python result. The two must agree on the register layout. Positions and velocities
// share one reply function, so a change to its scaling shows in both methods.
KX_ROW(kGetPositions, blocks::kMotor,
       exchange_method<&zelko::motor_positions_read_call, &zelko::motor_centi_values_reply>(
           "tavi3_get_all_motor_positions", {"slave_id"}, kGetPositionsDoc));
KX_ROW(kGetVelocities, blocks::kMotor,
       exchange_method<&zelko::motor_velocities_read_call, &zelko::motor_centi_values_reply>(
           "tavi3_get_all_motor_velocities", {"slave_id"}, kGetVelocitiesDoc));
// Currents have a reply function of their own, so they are not tied to the scaling used for
// positions and velocities.
KX_ROW(kGetCurrents, blocks::kMotor,
       exchange_method<&zelko::motor_currents_read_call, &zelko::motor_currents_reply>(
           "tavi3_get_all_motor_currents", {"slave_id"}, kGetCurrentsDoc));
// Here one function does the whole job against the device and returns the finished record, so
// there is no separate reply function to pair with it.
KX_ROW(kStatusData, blocks::kMotor,
       device_method<&zelko::read_all_motor_status>("tavi3_get_motor_status_data", {"slave_id"},
                                                    kStatusDataDoc));
KX_ROW(kClearErrors, blocks::kMotor,
       device_method<&zelko::clear_motor_errors>("tavi3_clear_motor_errors", {"slave_id"},
                                                 kClearErrorsDoc));
KX_ROW(kGetStatus, blocks::kMotor,
       exchange_method<&zelko::motor_status_codes_read_call, &zelko::motor_words_reply>(
           "tavi3_get_all_motor_status", {"slave_id"}, kGetStatusDoc));
// write_outcome is a template, so its address can only be taken with the arguments spelled out.
// They mirror what the caller passes, a std::uint8_t for slave_id and a float for current, and
// need to change along with the write call's parameters.
KX_ROW(kCalibrationCurrent, blocks::kMotor,
       exchange_method<&zelko::calibration_current_write_call,
                       &zelko::write_outcome<std::uint8_t, float>>("tavi3_set_calibration_current",
                                                                   {"slave_id", "current"},
                                                                   kCalibrationCurrentDoc));
// Shares the write_outcome instance of the calibration row, so the request function and the method
// name are all that separate the two settings. Mixing up the request functions would compile and
// write the wrong setting.
KX_ROW(kMaxContinuousCurrent, blocks::kMotor,
       exchange_method<&zelko::max_continuous_current_write_call,
                       &zelko::write_outcome<std::uint8_t, float>>(
           "tavi3_set_max_continuous_current", {"slave_id", "current"}, kMaxContinuousCurrentDoc));
// The status codes are the motors' error codes: one read under two names.
KX_ROW(kGetErrors, blocks::kMotor,
       exchange_method<&zelko::motor_status_codes_read_call, &zelko::motor_words_reply>(
           "tavi3_get_all_motor_errors", {"slave_id"}, kGetErrorsDoc));

}  // namespace

}  // namespace kx::py
