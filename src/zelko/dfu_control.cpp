/*
 * Passes the state and progress of firmware updates to callbacks, lets running updates be stopped,
 * and switches the adapters' DFU mode. Progress reports set the state to Transfer first, under the
 * control's mutex. An update's stop scope is listed for as long as its registration lives. Mode
 * holds are counted across the process, apart from any one control.
 */
#include "zelko/dfu_control.hpp"

#include <algorithm>

#include "can/adapter_registry.hpp"
#include "can/zqwl/zqwl.hpp"
#include "utils/runtime/fork.hpp"

namespace kx::zelko {

namespace {

template <class Arg>
std::shared_ptr<DfuCallbackHolder<Arg>> holder_of(std::function<void(Arg)> callback) {
    // An empty function becomes a null holder, which call() skips.
    if (!callback) return nullptr;
    auto holder = std::make_shared<DfuCallbackHolder<Arg>>();
    holder->callback = std::move(callback);
    return holder;
}

template <class Arg>
void call(const std::shared_ptr<DfuCallbackHolder<Arg>>& holder, Arg value) {
    if (!holder) return;
    // Held during the callback, so calls through one holder never overlap.
    std::lock_guard lock(holder->mutex);
    holder->callback(value);
}

// Leaf state: its holder only counts and stores the adapters' flags.
struct RunningUpdates {
    std::mutex mutex;
    std::uint64_t count = 0;
};

// Lives for the process; a forked child counts its own updates (see fork.hpp).
RunningUpdates& running_updates() {
    static constinit rt::PerProcess<RunningUpdates> running;
    return *running.get([](RunningUpdates*) { return new RunningUpdates(); });
}

}  // namespace

void set_dfu_state(DfuControl& control, proto::DfuState state) {
    // Repeats are silent: many progress reports in Transfer give one state call.
    if (control.state == state) return;
    control.state = state;
    // Closed before the callback runs, so the callback finds the adapter already released.
    if (state == proto::DfuState::Completed) can::zqwl::zqwl_adapter().close();
    call(control.state_callback, state);
}

void install_dfu_callbacks(DfuControl& control, DfuStateCallback on_state,
                           DfuProgressCallback on_progress) {
    control.state_callback = holder_of(std::move(on_state));
    control.progress_callback = holder_of(std::move(on_progress));
}

void report_transfer_progress(DfuControl& control, float progress) {
    std::lock_guard lock(control.mutex);
    set_dfu_state(control, proto::DfuState::Transfer);
    call(control.progress_callback, progress);
}

void stop_dfu_updates(DfuControl& control) {
    std::lock_guard lock(control.mutex);
    for (const auto& [id, scope] : control.updates) scope.request_stop();
}

RegisteredDfuUpdate::RegisteredDfuUpdate(std::shared_ptr<DfuControl> control, rt::StopToken scope)
    : control_(std::move(control)) {
    std::lock_guard lock(control_->mutex);
    id_ = control_->next_update++;
    control_->updates.emplace_back(id_, std::move(scope));
}

RegisteredDfuUpdate::~RegisteredDfuUpdate() {
    std::lock_guard lock(control_->mutex);
    std::erase_if(control_->updates, [this](const auto& entry) { return entry.first == id_; });
}

DfuModeHold::DfuModeHold() {
    RunningUpdates& running = running_updates();
    std::lock_guard lock(running.mutex);
    // The switch is made under the lock, so on and off cannot cross. Two overlapping holds count
    // 1, 2, 1, 0 and switch only twice.
    if (running.count++ == 0) can::set_all_dfu_modes(true);
}

DfuModeHold::~DfuModeHold() {
    RunningUpdates& running = running_updates();
    std::lock_guard lock(running.mutex);
    if (--running.count == 0) can::set_all_dfu_modes(false);
}

}  // namespace kx::zelko
