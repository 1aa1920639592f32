// The firmware-update rows of DeviceContext: six methods that update one slave (the main
// firmware, a target the host names, the image or the motor firmware) and the abort. They stand
// in the system block after the identity rows of system.cpp, the one unit that includes them.
//
// A start method's awaitable holds the context's lock for the whole update; its host callbacks
// are held as references of their own and called on the update's thread. The abort takes no
// context's lock: it stops the slave's running update and waits until it has ended.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "proto/zelko/enums.hpp"
#include "python/api/firmware_args.hpp"
#include "python/binding/method_frame.hpp"
#include "python/binding/owned_object.hpp"
#include "python/blocks.hpp"
#include "python/callback/dfu_callables.hpp"
#include "utils/result.hpp"
#include "utils/runtime/runtimes.hpp"
#include "utils/runtime/stop_token.hpp"
#include "zelko/api/dfu/dfu.hpp"
#include "zelko/device.hpp"
#include "zelko/device_ota.hpp"

namespace kx::py::firmware {

using Callback = NoneOr<OwnedObject>;

inline Status start_update(zelko::DeviceState& state, std::uint8_t slave_id,
                           const std::string& file_path, const NoneOr<std::uint64_t>& wait_secs,
                           const Callback& on_dfu_state, const Callback& on_dfu_progress,
                           proto::OtaTarget target, const rt::StopToken& token) {
    return zelko::start_dfu(state, slave_id, file_path, wait_secs.value,
                            python_dfu_state_notifier(on_dfu_state.value),
                            python_dfu_progress_notifier(on_dfu_progress.value), target, token);
}

template <proto::OtaTarget Target>
Status start_update_of(zelko::DeviceState& state, std::uint8_t slave_id,
                       const std::string& file_path, const NoneOr<std::uint64_t>& wait_secs,
                       const Callback& on_dfu_state, const Callback& on_dfu_progress,
                       const rt::StopToken& token) {
    return start_update(state, slave_id, file_path, wait_secs, on_dfu_state, on_dfu_progress,
                        Target, token);
}

inline Status start_update_with_target(zelko::DeviceState& state, std::uint8_t slave_id,
                                       const std::string& file_path, const OtaTargetArg& target,
                                       const NoneOr<std::uint64_t>& wait_secs,
                                       const Callback& on_dfu_state,
                                       const Callback& on_dfu_progress,
                                       const rt::StopToken& token) {
    return start_update(state, slave_id, file_path, wait_secs, on_dfu_state, on_dfu_progress,
                        target.target, token);
}

// The target's refusal, raised at the call once every argument has been converted.
inline Status target_accepted(const std::uint8_t&, const std::string&, const OtaTargetArg& target,
                              const NoneOr<std::uint64_t>&, const Callback&, const Callback&) {
    if (target.refusal) return *target.refusal;
    return {};
}

// Waits for the slave's entry in the entry's queue, holding no bridge thread.
inline Later<Status> abort_update(const std::shared_ptr<zelko::DeviceContext>&,
                                  std::uint8_t slave_id, const rt::StopToken& token) {
    return {[slave_id, token](std::function<void(Status)> deliver) {
        zelko::abort_dfu(slave_id, token, rt::bridge_runtime(), std::move(deliver));
    }};
}

inline constexpr const char* kStartDfuDoc =
    "Start Tavi3 firmware upgrade over Modbus RTU or CANFD.\n"
    "Note: Modbus OTA is only supported on Tavi3 firmware >= 0.0.4.\n"
    "\n"
    "Args:\n"
    "    slave_id: Device slave ID\n"
    "    file_path: Firmware file path\n"
    "    wait_secs: Reserved wait seconds parameter for compatibility\n"
    "\n"
    "Returns:\n"
    "    None when the transfer completes successfully";

inline constexpr const char* kStartDfuWithTargetDoc =
    "Start Tavi3 firmware or resource upgrade with target type (V1.1+).\n"
    "\n"
    "Args:\n"
    "    slave_id: Device slave ID\n"
    "    file_path: Firmware or resource file path\n"
    "    target: OtaTarget enum or integer (0=MainFw, 1=Image, 2=MotorFw)\n"
    "    wait_secs: Reserved wait seconds parameter for compatibility\n"
    "\n"
    "Returns:\n"
    "    None when the transfer completes successfully";

inline constexpr RowSection kFirmwareRows{blocks::kSystem, blocks::SystemSection::Firmware};

// A start method of a fixed target.
template <proto::OtaTarget Target>
consteval auto start_method(const char* name, const char* doc) {
    return device_method<&start_update_of<Target>>(
        name, {"slave_id", "file_path", "wait_secs", "on_dfu_state", "on_dfu_progress"}, doc);
}

KX_ROW(kStartDfu, kFirmwareRows,
       start_method<proto::OtaTarget::MainFw>("tavi3_start_dfu", kStartDfuDoc));
KX_ROW(kStartDfuWithTarget, kFirmwareRows,
       device_method<&start_update_with_target>("tavi3_start_dfu_with_target",
                                                {"slave_id", "file_path", "target", "wait_secs",
                                                 "on_dfu_state", "on_dfu_progress"},
                                                kStartDfuWithTargetDoc,
                                                {.check = &target_accepted}));
KX_ROW(kStartMcuDfu, kFirmwareRows,
       start_method<proto::OtaTarget::MainFw>(
           "tavi3_start_mcu_dfu", "Start Tavi3 Main Board MCU firmware upgrade (V1.1+)."));
KX_ROW(kStartImageDfu, kFirmwareRows,
       start_method<proto::OtaTarget::Image>("tavi3_start_image_dfu",
                                             "Start Tavi3 Image resource pack upgrade (V1.1+)."));
KX_ROW(kStartMotorDfu, kFirmwareRows,
       start_method<proto::OtaTarget::MotorFw>(
           "tavi3_start_motor_dfu", "Start Tavi3 Motor board firmware upgrade (V1.1+)."));
KX_ROW(kAbortDfu, kFirmwareRows,
       device_method<&abort_update>("tavi3_abort_dfu", {"slave_id"},
                                    "Abort the current Tavi3 DFU transfer."));
KX_ROW(kStartDfuAlias, kFirmwareRows,
       start_method<proto::OtaTarget::MainFw>("start_dfu",
                                              "Compatibility alias for older examples."));

}  // namespace kx::py::firmware
