// The host's firmware-update callbacks as the update's notifiers: `on_dfu_state(slave_id, state)`
// and `on_dfu_progress(slave_id, progress)` called with plain ints and a float on the update's
// thread, under the interpreter lock. Their results are dropped and what they raise is discarded:
// a host callback can neither fail nor stop an update (an object that is not callable fails the
// same silent way on every call).
#pragma once

#include <optional>

#include "python/binding/owned_object.hpp"
#include "zelko/api/dfu/dfu.hpp"

namespace kx::py {

// Empty notifiers for an absent callable.
zelko::DfuStateNotifier python_dfu_state_notifier(const std::optional<OwnedObject>& callable);
zelko::DfuProgressNotifier python_dfu_progress_notifier(const std::optional<OwnedObject>& callable);

}  // namespace kx::py
