// The firmware update of one hand: a firmware image or resource pack sent through the hand's OTA
// registers (ota_protocol.hpp) in chunks under flow control against the offset the device
// reports, checked while it runs and once more at its end, then installed by the finish command.
//
// An update holds, from outside in, the context's lock (its caller's), the slave's entry of the
// SlaveLockRegistry for its whole run, and for each state change and progress report the slave's
// DfuControl lock, under which the host callbacks run. From Starting until it ends it keeps every
// CAN FD adapter's `dfu_mode` flag raised (DfuModeHold).
//
// Each of its own waits is bounded: the ready wait by max(wait_secs, 15) s; the flow-control wait
// by kOtaFlowControlLimit without a healthy status or without progress of the device's offset;
// the final verification by 3 s; each Modbus RTU chunk write by 1 s (a host callable returns when
// it returns). abort_dfu stops a running update at its next stop point (every chunk is one), and
// the update tells the device to abort; cancelling the caller's token stops it the same way, but
// sends the device nothing and leaves the slave's state where it was.
//
// Records go to `kx_tavi3_sdk::zelko::device_ota`.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>

#include "proto/zelko/enums.hpp"
#include "utils/result.hpp"
#include "utils/runtime/stop_token.hpp"
#include "zelko/device.hpp"
#include "zelko/dfu_control.hpp"

namespace kx::rt {
class Runtime;
}  // namespace kx::rt

namespace kx::zelko {

// How long the flow-control wait lets the device go without a healthy status, or without taking
// more bytes, before the update fails: as long as the final verification gives the device to
// take the last window.
inline constexpr std::chrono::seconds kOtaFlowControlLimit{3};

// What an update reports, installed as the slave's callbacks once it passes its checks.
struct DfuReporters {
    DfuStateCallback on_state;
    DfuProgressCallback on_progress;
};

// Sends `file_path` to `slave_id` as `target` and has the device install it. The caller holds
// the context's lock. Errors: the checks of the transport and the file (nothing sent, state
// unchanged), "DFU not available, current state: {}" while an earlier update left Starting,
// Started or Transfer, the device's refusals and time-outs (see the source), and "Tavi3 OTA
// aborted by tavi3_abort_dfu" when abort_dfu stopped it.
Status start_dfu_tavi3(DeviceState& state, std::uint8_t slave_id, const std::string& file_path,
                       std::uint64_t wait_secs, DfuReporters reporters, proto::OtaTarget target,
                       const rt::StopToken& token);

// Stops the slave's running (or waiting) update, waits until no update holds the slave's entry,
// then moves the slave's state to Aborted (reported through the callbacks the last update
// installed). Sends the device nothing of its own and takes no context's lock; fails only when
// `token` stops. Holds no thread while it waits for the registry or for the slave's entry: `done`
// gets the outcome once, as a task on `runtime`.
void abort_dfu(std::uint8_t slave_id, const rt::StopToken& token, rt::Runtime& runtime,
               std::function<void(Status)> done);

}  // namespace kx::zelko
