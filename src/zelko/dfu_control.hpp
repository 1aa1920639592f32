// The firmware-update control of one slave id: its update state, the two host callbacks that
// hear of state changes and of transfer progress, and the updates that run or wait to run for
// it. The record lives in the process-wide SlaveLockRegistry (slave_lock_registry.hpp) for the
// rest of the process.
//
// The flags that make every CAN FD adapter poll longer for a reply (the `dfu_mode` of each kind)
// are raised while at least one update runs, by a DfuModeHold that the update keeps for its whole
// run: an update that ends in any way, completed, failed, aborted or cancelled, lowers them when
// it was the last one running.
//
// Lock order: the slave's entry, the record's `mutex`, a callback holder's mutex; the callbacks
// run under both (a host callback that waits for an operation of the same slave blocks the
// update).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include "proto/zelko/enums.hpp"
#include "utils/runtime/stop_token.hpp"

namespace kx::zelko {

// A host callback of the firmware update, type-erased, with its own short lock.
template <class Arg>
struct DfuCallbackHolder {
    std::mutex mutex;
    std::function<void(Arg)> callback;
};

using DfuStateCallback = std::function<void(proto::DfuState)>;
using DfuProgressCallback = std::function<void(float)>;

// Every field is guarded by `mutex`, a short lock that is never held across a wait.
struct DfuControl {
    std::mutex mutex;
    std::shared_ptr<DfuCallbackHolder<proto::DfuState>> state_callback;  // the new state
    std::shared_ptr<DfuCallbackHolder<float>> progress_callback;         // progress in (0, 1]
    proto::DfuState state = proto::DfuState::Idle;
    // The scopes of the updates of this slave that run or wait for the slave's entry; abort_dfu
    // stops them.
    std::vector<std::pair<std::uint64_t, rt::StopToken>> updates;
    std::uint64_t next_update = 0;
};

// The only way a state changes (the caller holds `control.mutex`): nothing at all when `state`
// is the current one; else it is stored, Completed closes the ZQWL adapter (whatever transport
// the update used), and the state callback hears of it.
void set_dfu_state(DfuControl& control, proto::DfuState state);

// Replaces both callbacks (the caller holds `control.mutex`); the previous holders are dropped.
// Empty functions install no callback.
void install_dfu_callbacks(DfuControl& control, DfuStateCallback on_state,
                           DfuProgressCallback on_progress);

// After a chunk the device accepted: Transfer (set_dfu_state) the first time, then the progress
// callback. Takes `control.mutex` itself.
void report_transfer_progress(DfuControl& control, float progress);

// Stops every update registered with `control` at its next stop point.
void stop_dfu_updates(DfuControl& control);

// An update's scope, registered with its slave's record from before it waits for the slave's
// entry until it ends.
class RegisteredDfuUpdate {
public:
    RegisteredDfuUpdate(std::shared_ptr<DfuControl> control, rt::StopToken scope);
    ~RegisteredDfuUpdate();
    RegisteredDfuUpdate(const RegisteredDfuUpdate&) = delete;
    RegisteredDfuUpdate& operator=(const RegisteredDfuUpdate&) = delete;

private:
    std::shared_ptr<DfuControl> control_;
    std::uint64_t id_;
};

// Keeps every adapter kind's `dfu_mode` flag raised while any hold lives.
class DfuModeHold {
public:
    DfuModeHold();
    ~DfuModeHold();
    DfuModeHold(const DfuModeHold&) = delete;
    DfuModeHold& operator=(const DfuModeHold&) = delete;
};

}  // namespace kx::zelko
