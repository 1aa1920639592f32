// The process-wide SlaveLockRegistry: per slave id one asynchronous mutex guarding the slave's
// firmware-update control record. Keyed by slave id alone, so every context in the process that
// addresses the same slave id shares one entry. Made on first use; entries are never removed.
//
// Lock order: device mutex, registry mutex (only for the lookup), the slave's entry, the
// DfuControl's own short lock.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

#include "proto/zelko/enums.hpp"
#include "utils/result.hpp"
#include "utils/runtime/fifo_mutex.hpp"
#include "utils/runtime/stop_token.hpp"

namespace kx::zelko {

// A host callback of the firmware update, type-erased, with its own short lock.
template <class Arg>
struct DfuCallbackHolder {
    std::mutex mutex;
    std::function<void(Arg)> callback;
};

// Firmware-update control of one slave id. Every field is guarded by `mutex`, a short lock that
// is never held across a wait.
struct DfuControl {
    std::mutex mutex;
    std::shared_ptr<DfuCallbackHolder<proto::DfuState>> state_callback;  // the new state
    std::shared_ptr<DfuCallbackHolder<float>> progress_callback;         // progress in (0, 1]
    std::optional<rt::StopToken> transfer_token;
    std::optional<rt::StopToken> abort_token;
    proto::DfuState state = proto::DfuState::Idle;
};

// The slave's entry: a first-come-first-served mutex around its shared DfuControl.
using SlaveLockEntry = rt::FifoMutex<std::shared_ptr<DfuControl>>;

// The slave's entry, made on first request with a fresh DfuControl (Idle, no callbacks). Waits
// for the registry's mutex (a stop point: Error::cancelled() when the token stops first) and
// releases it before returning; locking the entry is the caller's next step.
Result<std::shared_ptr<SlaveLockEntry>> acquire_slave_lock(std::uint8_t slave_id,
                                                           const rt::StopToken& token);

}  // namespace kx::zelko
