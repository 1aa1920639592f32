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

#include "utils/result.hpp"
#include "utils/runtime/fifo_mutex.hpp"
#include "utils/runtime/stop_token.hpp"
#include "zelko/dfu_control.hpp"

namespace kx::zelko {

// The slave's entry: a first-come-first-served mutex around its shared DfuControl, which a
// running update holds for its whole run. The record is reachable without the mutex as well
// (its own lock guards it), so that an abort can stop the update that holds the mutex.
struct SlaveLockEntry : rt::FifoMutex<std::shared_ptr<DfuControl>> {
    explicit SlaveLockEntry(std::shared_ptr<DfuControl> record)
        : rt::FifoMutex<std::shared_ptr<DfuControl>>(record), control(std::move(record)) {}

    const std::shared_ptr<DfuControl> control;
};

// The slave's entry, made on first request with a fresh DfuControl (Idle, no callbacks). Waits
// for the registry's mutex (a stop point: Error::cancelled() when the token stops first) and
// releases it before returning; locking the entry is the caller's next step.
Result<std::shared_ptr<SlaveLockEntry>> acquire_slave_lock(std::uint8_t slave_id,
                                                           const rt::StopToken& token);

// As acquire_slave_lock, holding no thread while it waits for the registry's mutex: `done` gets
// the entry (or Error::cancelled()) as a task on `runtime`, with the registry's mutex released.
void acquire_slave_lock_async(std::uint8_t slave_id, const rt::StopToken& token,
                              rt::Runtime& runtime,
                              std::function<void(Result<std::shared_ptr<SlaveLockEntry>>)> done);

}  // namespace kx::zelko
