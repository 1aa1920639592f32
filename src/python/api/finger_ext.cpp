// The finger, thumb and motor-information methods of DeviceContext: one finger or the thumb in a
// control mode or by MIT blocks, and the motors' temperatures, serial numbers and firmware
// versions. The four digit commands refuse a parameter list of the wrong length at the call,
// before any work exists; every other check runs in the awaitable's work.
#include <fmt/format.h>

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "python/binding/exchange_row.hpp"
#include "python/binding/method_frame.hpp"
#include "python/blocks.hpp"
#include "zelko/api/device_info/tavi3_device_regs.hpp"
#include "zelko/api/motor/tavi3_mit_blocks.hpp"
#include "zelko/api/motor/tavi3_motor_commands.hpp"
#include "zelko/api/motor/tavi3_motor_mit_commands.hpp"
#include "zelko/api/motor/tavi3_motor_reads.hpp"

namespace kx::py {

namespace {

using zelko::DeviceState;
using Values = std::vector<float>;

// The digit commands take a fixed number of values.
template <std::size_t N>
Status check_count(const Values& params) {
    // Only an exact match passes, so a list that is too long is refused just like one that is too
    // short, and surplus values are not dropped in silence.
    if (params.size() != N) {
        return Error::runtime(fmt::format("params must have exactly {} elements", N));
    }
    return {};
}

// Turns a list whose length is known at run time into a span whose length is part of its type. The
// span points into params and owns nothing, so it must not outlive the vector it was made from.
template <std::size_t N>
Result<std::span<const float, N>> exactly(const Values& params) {
    // The count has to be settled before the span is built: constructing a fixed-extent span with
    // a size other than N is undefined behaviour. An empty list also stops here.
    KX_TRY(check_count<N>(params));
    return std::span<const float, N>(params.data(), N);
}

// --- call-time checks ---------------------------------------------------------------------------

Status finger_params_check(const std::uint8_t&, const std::uint16_t&, const std::uint16_t&,
                           const Values& params) {
    // A check receives the row's arguments in the row's order, by const reference, so the
    // parameters it doesn't read stay in the signature without names. Here they are slave_id,
    // finger_index and mode.
    return check_count<zelko::kFingerJointCount>(params);
}
// The thumb takes no finger_index, so one std::uint16_t, the mode, stands between the slave and
// the list.
Status thumb_params_check(const std::uint8_t&, const std::uint16_t&, const Values& params) {
    return check_count<zelko::kThumbJointCount>(params);
}
// The one std::uint16_t is the finger index here, not a mode, although the parameter types are the
// same as in the thumb check above.
Status finger_mit_params_check(const std::uint8_t&, const std::uint16_t&, const Values& params) {
    return check_count<zelko::kFingerMitValues>(params);
}
Status thumb_mit_params_check(const std::uint8_t&, const Values& params) {
    return check_count<zelko::kThumbMitValues>(params);
}

// --- operations on the checked lists ------------------------------------------------------------

modbus::CommandCall finger_control(DeviceState& state, std::uint8_t slave_id,
                                   std::uint16_t finger_index, std::uint16_t mode,
                                   const Values& params) {
    // The count is tested a second time after the row's own check, because the library call wants
    // a span of fixed extent and exactly() is the one way here to get it.
    auto values = exactly<zelko::kFingerJointCount>(params);
    // The error becomes the returned CommandCall, so the dereference below is reached only with a
    // span of the right length.
    if (!values.ok()) return std::move(values).error();
    return zelko::finger_control_call(state, slave_id, finger_index, mode, *values);
}

modbus::CommandCall thumb_control(DeviceState& state, std::uint8_t slave_id, std::uint16_t mode,
                                  const Values& params) {
    // Uses the thumb's joint count, the same constant as thumb_params_check. If the two differed,
    // a list could pass at the call and still fail in the work.
    auto values = exactly<zelko::kThumbJointCount>(params);
    if (!values.ok()) return std::move(values).error();
    return zelko::thumb_control_call(state, slave_id, mode, *values);
}

modbus::CommandCall finger_mit_control(DeviceState& state, std::uint8_t slave_id,
                                       std::uint16_t finger_index, const Values& params) {
    // The list is flat, with the values of the whole finger in one run, so its length is joints
    // times MIT values: 4 × 5 = 20.
    auto values = exactly<zelko::kFingerMitValues>(params);
    if (!values.ok()) return std::move(values).error();
    return zelko::finger_mit_control_call(state, slave_id, finger_index, *values);
}

modbus::CommandCall thumb_mit_control(DeviceState& state, std::uint8_t slave_id,
                                      const Values& params) {
    // For the thumb the flat list holds 5 × 5 = 25 values, so a finger's 20 values are refused.
    auto values = exactly<zelko::kThumbMitValues>(params);
    if (!values.ok()) return std::move(values).error();
    return zelko::thumb_mit_control_call(state, slave_id, *values);
}

// --- documentation (every text of this family opens with a space) -------------------------------

#define KX_FINGER_ARG "    finger_index: 1=index, 2=middle, 3=ring, 4=pinky\n"
#define KX_MODE_ARG "    mode: ControlMode (0=Position, 1=Speed, 2=Current)\n"
// Shared tail of both MIT texts. It opens with an empty line to part it from the argument list and
// ends without a newline because nothing follows it.
#define KX_MIT_USAGE                                                            \
    "\n"                                                                        \
    "Recommended usage per joint:\n"                                            \
    "    Speed control: set kp=0, use kd with target vel, and keep tau_ff=0.\n" \
    "    Position control: use kp and kd, set vel=0, and keep tau_ff=0.\n"      \
    "    Current control: set kp=0 and kd=0, then use tau_ff as target current."

// The argument macros are string literals that the compiler joins with their neighbours. Each ends
// in its own newline, which keeps the next argument on a line of its own.
constexpr const char* kFingerControlDoc =
    " Four-finger control (index/middle/ring/pinky).\n"
    "\n"
    "Args:\n" KX_FINGER_ARG KX_MODE_ARG
    "    params: [Abd_MCP, MCP, PIP, DIP] — 4 float values (degrees/rpm/mA)";

constexpr const char* kThumbControlDoc =
    " Thumb control.\n"
    "\n"
    "Args:\n" KX_MODE_ARG
    "    params: [CMC_rotation, MCP, IP, CMC_abd, CMC_flex] — 5 float values (degrees/rpm/mA)";

constexpr const char* kFingerMitDoc =
    " Four-finger MIT control.\n"
    "\n"
    "Args:\n" KX_FINGER_ARG "    params: 4 joints × 5 MIT params = 20 float values\n" KX_MIT_USAGE;

constexpr const char* kThumbMitDoc =
    " Thumb MIT control.\n"
    "\n"
    "Args:\n"
    "    params: 5 joints × 5 MIT params = 25 float values\n" KX_MIT_USAGE;

// The 21 motors agree with the joint counts above: four fingers of 4 joints and a thumb of 5 give
// 16 + 5 = 21, numbered 0 to 20.
constexpr const char* kTemperaturesDoc = " Read all 21 motor temperatures (°C).";
constexpr const char* kTemperatureDoc = " Read a single motor's temperature (°C).";
constexpr const char* kMotorSnDoc =
    " Read a motor's serial number string.\n"
    "\n"
    "Args:\n"
    "    motor_id: 0~20";
constexpr const char* kMotorSnsDoc = " Read all 21 motor serial numbers.";
constexpr const char* kFwVersionsDoc = " Read all 21 motor firmware versions.";

#undef KX_MIT_USAGE
#undef KX_MODE_ARG
#undef KX_FINGER_ARG

// --- rows, in the order of the family ------------------------------------------------------------

KX_ROW(kFingerControl, blocks::kFingerExt,
       command_method<&finger_control>("tavi3_finger_control",
                                       {"slave_id", "finger_index", "mode", "params"},
                                       kFingerControlDoc, {.check = &finger_params_check}));
// The names follow the operation's parameters after the DeviceState, so a change in their order
// must be made in the operation, the check and this list together.
KX_ROW(kThumbControl, blocks::kFingerExt,
       command_method<&thumb_control>("tavi3_thumb_control", {"slave_id", "mode", "params"},
                                      kThumbControlDoc, {.check = &thumb_params_check}));
KX_ROW(kFingerMit, blocks::kFingerExt,
       command_method<&finger_mit_control>("tavi3_finger_mit_control",
                                           {"slave_id", "finger_index", "params"}, kFingerMitDoc,
                                           {.check = &finger_mit_params_check}));
KX_ROW(kThumbMit, blocks::kFingerExt,
       command_method<&thumb_mit_control>("tavi3_thumb_mit_control", {"slave_id", "params"},
                                          kThumbMitDoc, {.check = &thumb_mit_params_check}));
// Names two functions, one that makes the read call and one that handles its reply, where the
// command rows name a single operation and a check.
KX_ROW(kTemperatures, blocks::kFingerExt,
       exchange_method<&zelko::motor_temperatures_read_call, &zelko::motor_words_reply>(
           "tavi3_get_all_motor_temperatures", {"slave_id"}, kTemperaturesDoc));
// Calls the index joint_id, while the serial-number row calls it motor_id. Neither row has a
// call-time check, so the range is not tested at the call.
KX_ROW(kTemperature, blocks::kFingerExt,
       device_method<&zelko::get_motor_temperature>("tavi3_get_motor_temperature",
                                                    {"slave_id", "joint_id"}, kTemperatureDoc));
KX_ROW(kMotorSn, blocks::kFingerExt,
       device_method<&zelko::read_motor_serial_number>("tavi3_get_motor_sn",
                                                       {"slave_id", "motor_id"}, kMotorSnDoc));
KX_ROW(kMotorSns, blocks::kFingerExt,
       device_method<&zelko::get_all_motor_sns>("tavi3_get_all_motor_sns", {"slave_id"},
                                                kMotorSnsDoc));
KX_ROW(kFwVersions, blocks::kFingerExt,
       exchange_method<&zelko::motor_fw_versions_read_call, &zelko::motor_fw_versions_reply>(
           "tavi3_get_motor_fw_versions", {"slave_id"}, kFwVersionsDoc));

}  // namespace

}  // namespace kx::py
