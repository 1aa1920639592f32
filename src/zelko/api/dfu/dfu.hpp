// The firmware-update operations behind the Python methods: an update of one slave with the
// state and progress lines on the process's standard output and the host's own notifiers, and
// the abort.
//
// The state line is "\n[DFU] slave_id={} state={}\n" (the state's name), the progress line
// "\r[DFU] slave_id={} progress={:.1}%      " (no newline, flushed). Both are written to file
// descriptor 1 itself, before the host's notifier hears of the change; a failed write is ignored.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "proto/zelko/enums.hpp"
#include "utils/result.hpp"
#include "utils/runtime/stop_token.hpp"
#include "zelko/device.hpp"
#include "zelko/device_ota.hpp"

namespace kx::zelko {

// The host's own listeners: (slave id, state) and (slave id, progress in (0, 1]). Either may be
// empty. They run on the update's thread while it holds its locks.
using DfuStateNotifier = std::function<void(std::uint8_t slave_id, proto::DfuState state)>;
using DfuProgressNotifier = std::function<void(std::uint8_t slave_id, float progress)>;

// The bound of the ready wait when the host gives none (raised to 15 s by the update itself).
inline constexpr std::uint64_t kDefaultDfuWaitSecs = 5;

std::string dfu_state_line(std::uint8_t slave_id, proto::DfuState state);
std::string dfu_progress_line(std::uint8_t slave_id, float progress);

// The slave's reporters: each writes its line, then calls the host's notifier.
DfuReporters dfu_reporters(std::uint8_t slave_id, DfuStateNotifier on_state,
                           DfuProgressNotifier on_progress);

// The target a host's number stands for: 2 MotorFw, 1 Image, every other value MainFw.
proto::OtaTarget ota_target_from_number(std::uint8_t number);

// start_dfu_tavi3 with the slave's reporters and the default wait for an absent one. The caller
// holds the context's lock for the whole update.
Status start_dfu(DeviceState& state, std::uint8_t slave_id, const std::string& file_path,
                 std::optional<std::uint64_t> wait_secs, DfuStateNotifier on_state,
                 DfuProgressNotifier on_progress, proto::OtaTarget target,
                 const rt::StopToken& token);

}  // namespace kx::zelko
