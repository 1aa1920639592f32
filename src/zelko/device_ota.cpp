/*
 * Runs a firmware update against one slave and lets another task abort it. start_dfu_tavi3 checks
 * the link and the file, takes the slave's entry, moves the state to Starting and hands over to an
 * OtaRun, which goes through set-up, ready wait, chunk transfer, verification and finish in that
 * order. Every stage gives up at its first error. The run compares the bytes it has sent with the
 * offset the device reports, both to pace itself and to detect a device that lags. abort_dfu meets
 * the update in the slave's DfuControl: it stops the update's token, queues for the same entry and
 * then records Aborted.
 */
#include "zelko/device_ota.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "modbus/device_ctx.hpp"
#include "proto/zelko/enum_traits.hpp"
#include "utils/logging/log.hpp"
#include "utils/runtime/clock.hpp"
#include "utils/runtime/sleep.hpp"
#include "utils/runtime/wait_scale.hpp"
#include "utils/text_render.hpp"
#include "zelko/api/device_info/tavi3_device_regs.hpp"
#include "zelko/firmware_file.hpp"
#include "zelko/ota_protocol.hpp"
#include "zelko/slave_lock_registry.hpp"
#include "zelko/transport_kind.hpp"

namespace kx::zelko {

namespace {

using namespace std::chrono_literals;
using rt::Clock;
using Words = std::vector<std::uint16_t>;

constexpr const char* kLogTarget = "kx_tavi3_sdk::zelko::device_ota";

// Lower bound on the caller's wait_secs: a request for 5 waits up to 15 s, a request for 60 keeps
// its 60.
constexpr std::uint64_t kMinReadyWaitSecs = 15;
constexpr auto kReadyPause = 10ms;
constexpr auto kFailedReadPause = 10ms;
constexpr auto kBehindPause = 5ms;
// With the write timeout and the retry pause below, a Modbus RTU chunk whose attempts all time out
// costs about 3 x 1 s + 3 x 0.2 s = 3.6 s before the update fails.
constexpr int kChunkAttempts = 3;
constexpr auto kChunkRetryPause = 200ms;
constexpr auto kChunkWriteTimeout = 1s;
// Counted from the last healthy status, not from the last check, so a status read by the
// flow-control wait postpones the next check too.
constexpr auto kHealthCheckInterval = 3s;
constexpr auto kVerifyWindow = 3s;
constexpr auto kVerifyFailedReadPause = 100ms;
constexpr auto kVerifyPause = 50ms;

// Shared by both places an abort can catch an update: still queued for the slave's entry, or
// already running.
constexpr const char* kAbortedByRequest = "Tavi3 OTA aborted by tavi3_abort_dfu";

// Turns an interrupted sleep into the cancelled error, so that a polling loop wrapping the call in
// KX_TRY ends at once when the token stops.
Status pause(Clock::duration duration, const rt::StopToken& token) {
    if (rt::sleep_for(duration, token) == rt::WaitOutcome::Interrupted) return Error::cancelled();
    return {};
}

std::uint16_t command_word(OtaCommand command) {
    return static_cast<std::uint16_t>(command);
}

// One run of the update once the slave's state is Starting: device set-up, ready wait, transfer,
// final verification and finish. Failures that the device must hear of send it the abort
// command; the state changes go through the slave's record.
class OtaRun {
public:
    // Keeps references to the state, the control record and the token, and only a view of the
    // file's bytes. All four must outlive the run, and the caller must hold the context's lock and
    // the slave's entry throughout.
    OtaRun(DeviceState& state, std::uint8_t slave_id, DfuControl& control,
           std::span<const std::uint8_t> file, OtaTransport transport, std::uint32_t total,
           proto::OtaTarget target, const rt::StopToken& token)
        : state_(state),
          slave_id_(slave_id),
          control_(control),
          file_(file),
          transport_(transport),
          total_(total),
          target_(target),
          token_(token) {}

    // The order matters: chunks may go out only after the device reported ready, and the finish
    // command only after its offset reached the total.
    Status execute(std::uint64_t wait_secs) {
        KX_TRY(set_up());
        KX_TRY(wait_until_ready(wait_secs));
        KX_TRY(transfer());
        KX_TRY(verify());
        return finish();
    }

    // abort_dfu stopped the run: the device hears of it when it was told to start.
    Status aborted_by_request() {
        // The run's own token has already stopped here, so abort_device passes a
        // default-constructed one; with token_ the command could be cancelled before it went out.
        // Before start_sent_ is set the device has not been told to begin, and nothing is sent.
        if (start_sent_) abort_device();
        change_state(proto::DfuState::Aborted);
        return Error::runtime(kAbortedByRequest);
    }

private:
    Status set_up() {
        // Clearing motor errors is best effort: a failure does not keep the update from going on,
        // and only a cancellation is passed up.
        const Status cleared = clear_motor_errors(state_, slave_id_, token_);
        if (!cleared.ok() && cleared.error().is_cancelled()) return cleared;
        const auto target = static_cast<std::uint16_t>(target_);
        KX_TRY(write_unconfirmed(kOtaTargetRegister, target));
        // For any target but the main firmware the register is read back, so that an image is
        // never sent to a device that did not take the target. The main firmware goes on without
        // this check.
        if (target_ != proto::OtaTarget::MainFw) KX_TRY(confirm_target(target));
        // The 32-bit total goes out as two registers, high word first: 0x00012345 becomes 0x0001,
        // 0x2345. It must be written before the start command below.
        const std::uint16_t size_words[] = {static_cast<std::uint16_t>(total_ >> 16),
                                            static_cast<std::uint16_t>(total_ & 0xFFFF)};
        KX_TRY(modbus::write_multiple_registers(state_.bus, slave_id_, kOtaTotalSizeRegister,
                                                size_words, /*retry=*/false, token_));
        start_sent_ = true;  // from here on the device may be waiting for chunks
        return write_unconfirmed(kOtaCmdRegister, command_word(OtaCommand::Start));
    }

    Status confirm_target(std::uint16_t target) {
        auto echo =
            modbus::read_holding_registers(state_.bus, slave_id_, kOtaTargetRegister, 1, token_);
        if (!echo.ok() && echo.error().is_cancelled()) return std::move(echo).error();
        // A failed read, an empty answer and a different value all count as an unsupported target;
        // only a cancellation keeps its own error.
        if (!echo.ok() || echo->empty() || echo->front() != target) {
            return Error::runtime(fmt::format(
                "Failed to confirm OTA target {}. Device may not support target-based OTA (V1.1+ "
                "required).",
                target_));
        }
        KX_INFO(kLogTarget, "[{}] OTA Target confirmed: {}", slave_id_, target_);
        return {};
    }

    Status wait_until_ready(std::uint64_t wait_secs) {
        // The bound in the loop is this value after scaled_wait, while the timeout message names
        // the unscaled seconds.
        const std::uint64_t bound_secs = std::max(wait_secs, kMinReadyWaitSecs);
        const Clock::duration bound =
            rt::scaled_wait(rt::saturating_duration<std::chrono::seconds>(bound_secs));
        const Clock::time_point start = Clock::now();
        while (true) {
            // Tested before each read, so the wait can overrun the bound by the length of one read
            // and one pause.
            if (Clock::now() - start > bound) {
                return fail(fmt::format("Timeout waiting for Tavi3 OTA ready status (waited {})",
                                        text::duration_text(bound_secs, 0)));
            }
            auto status = modbus::read_holding_registers(state_.bus, slave_id_, kOtaStatusRegister,
                                                         1, token_);
            if (!status.ok() && status.error().is_cancelled()) return std::move(status).error();
            // A failed or empty read is not an error here: the loop polls again until the bound
            // passes.
            if (status.ok() && !status->empty()) {
                const std::uint16_t value = status->front();
                if (value == kOtaStatusReady) {
                    change_state(proto::DfuState::Started);
                    return {};
                }
                // Ready is tested first; any other value below kOtaFirstErrorStatus means the
                // device is still preparing, and polling goes on.
                if (value >= kOtaFirstErrorStatus) {
                    return fail(fmt::format("Device error during OTA init: status={} ({})", value,
                                            ota_status_name(value)));
                }
            }
            KX_TRY(pause(kReadyPause, token_));
        }
    }

    // Sends the chunks in order. Each round first makes sure the device is close enough behind,
    // then writes one chunk, and only then moves pos_, so pos_ never counts a chunk whose write
    // failed.
    Status transfer() {
        pos_ = 0;
        dev_ = 0;
        // Starts the health interval at the transfer, so that time spent in the ready wait does
        // not trigger a check after the first chunk.
        last_good_status_ = Clock::now();
        while (pos_ < total_) {
            // Chunks that the device keeps up with go out without a wait: each is a stop point
            // of its own, so that an abort or a cancellation ends a transfer that has none.
            if (token_.stop_requested()) return Error::cancelled();
            KX_TRY(wait_for_window());
            KX_TRY(write_chunk(ota_chunk_block(file_, pos_, transport_.chunk)));
            pos_ += transport_.chunk;
            // With a chunk of 200 bytes and a total of 1000, the first report is 0.2 and the fifth
            // is 1.0.
            report_transfer_progress(control_,
                                     static_cast<float>(pos_) / static_cast<float>(total_));
            // A transfer that often waits for the window refreshes last_good_status_ there and
            // seldom needs this extra read. One that never waits is still checked about every 3 s.
            if (Clock::now() - last_good_status_ >= rt::scaled_wait(kHealthCheckInterval))
                KX_TRY(check_health());
        }
        return {};
    }

    // Bytes sent that the device has not yet reported as taken. Both offsets are unsigned, so a
    // device offset beyond pos_ gives 0 rather than wrapping to a huge distance that would block
    // the transfer.
    std::uint64_t ahead() const { return pos_ > dev_ ? pos_ - dev_ : 0; }

    // Waits while more than the window is on its way, for at most kOtaFlowControlLimit without
    // a healthy status or without progress of the device's offset.
    Status wait_for_window() {
        // The comparison uses dev_ as last read, so no status is read while the known distance
        // fits. With a window of 1000, pos_ 3000 and dev_ 2000 pass at once; pos_ 3200 has to wait
        // for dev_ to reach 2200.
        if (ahead() <= transport_.window) return {};
        // Two clocks run side by side: `answered` restarts at each healthy status, `advanced` only
        // when the offset grows. A silent device trips the first, one that answers but takes no
        // more bytes trips the second.
        Clock::time_point answered = Clock::now();
        Clock::time_point advanced = answered;
        const std::string limit = text::duration_text(kOtaFlowControlLimit);
        const Clock::duration bound = rt::scaled_wait(kOtaFlowControlLimit);
        while (ahead() > transport_.window) {
            const Clock::time_point now = Clock::now();
            if (now - answered >= bound) {
                return fail_aborting(fmt::format(
                    "Device stopped answering during OTA transfer: no status for {} at offset {} "
                    "(device offset {})",
                    limit, pos_, dev_));
            }
            if (now - advanced >= bound) {
                return fail_aborting(fmt::format(
                    "OTA transfer stalled: device offset {} has not advanced for {} (offset {}, "
                    "window {})",
                    dev_, limit, pos_, transport_.window));
            }
            auto words = read_status_block();
            if (!words.ok()) {
                if (words.error().is_cancelled()) return std::move(words).error();
                KX_DEBUG(kLogTarget, "[{}] Failed to read OTA status for backpressure control: {}",
                         slave_id_, words.error().message);
                KX_TRY(pause(kFailedReadPause, token_));
                continue;
            }
            const auto block = ota_status_block(*words);
            // A block that cannot be decoded restarts neither clock, so a device that sends
            // nothing else still runs into the limit.
            if (!block) {
                KX_TRY(pause(kBehindPause, token_));
                continue;
            }
            if (!ota_status_healthy(block->status)) {
                return fail_aborting(fmt::format(
                    "Device reset or error during OTA transfer: status={} ({}), current chunk "
                    "size: {}, max allowed size: {}, offset: {}, total: {}",
                    block->status, ota_status_name(block->status), transport_.chunk,
                    transport_.chunk, pos_, total_));
            }
            answered = last_good_status_ = Clock::now();
            // Must be compared before dev_ is overwritten on the next line, or progress would
            // never be seen.
            if (block->offset > dev_) advanced = answered;
            dev_ = block->offset;
            if (ahead() > transport_.window) KX_TRY(pause(kBehindPause, token_));
        }
        return {};
    }

    // Writes the same block to the same register until one attempt succeeds. A cancellation
    // returns at once, without a further attempt and without the abort command; once the attempts
    // are used up, the device is told to abort.
    Status write_chunk(const Words& block) {
        for (int attempt = 1; attempt <= kChunkAttempts; ++attempt) {
            const Status written = modbus::write_multiple_registers_with_timeout(
                state_.bus, slave_id_, kOtaBlockRegister, block, kChunkWriteTimeout, token_);
            if (written.ok() || written.error().is_cancelled()) return written;
            KX_WARN(kLogTarget, "[{}] OTA write failed at offset {}, attempt {}/{}: {}", slave_id_,
                    pos_, attempt, kChunkAttempts, written.error().message);
            KX_TRY(pause(kChunkRetryPause, token_));
        }
        return fail_aborting(fmt::format("Tavi3 OTA write failed after {} retries at offset {}",
                                         kChunkAttempts, pos_));
    }

    // The periodic check: a failed or short read is tried again after the next chunk.
    Status check_health() {
        // Returning success without touching last_good_status_ leaves the interval expired, which
        // is what brings the next check right after the next chunk.
        auto words = read_status_block();
        if (!words.ok()) {
            if (words.error().is_cancelled()) return std::move(words).error();
            KX_DEBUG(kLogTarget,
                     "[{}] Failed to read OTA status during transfer loop (will retry): {}",
                     slave_id_, words.error().message);
            return {};
        }
        const auto block = ota_status_block(*words);
        if (!block) return {};
        if (!ota_status_healthy(block->status)) {
            return fail_aborting(fmt::format(
                "Device reset or error during OTA transfer at offset {}: status={} ({}), current "
                "chunk size: {}, max allowed size: {}, total: {}",
                pos_, block->status, ota_status_name(block->status), transport_.chunk,
                transport_.chunk, total_));
        }
        // The fresh offset also serves the flow control, so a check can spare the next chunk a
        // wait.
        dev_ = block->offset;
        // Lowest offset still accepted: with pos_ 10000 and a lag limit of 4000 the device must
        // have reached 6000. Early in the transfer the floor stays at 0 instead of wrapping below
        // it.
        const std::uint64_t floor = pos_ > transport_.lag_limit ? pos_ - transport_.lag_limit : 0;
        if (dev_ < floor) {
            return fail_aborting(fmt::format(
                "OTA transfer offset lag detected: expected near {}, device reported {}", pos_,
                dev_));
        }
        last_good_status_ = Clock::now();
        return {};
    }

    // The last chunks may still be on their way when the transfer loop ends, so this polls until
    // the device's offset covers the whole total. Failed reads and undecodable blocks only use up
    // the time. An error status fails without an abort command, whereas running out of time sends
    // one.
    Status verify() {
        const Clock::time_point start = Clock::now();
        while (Clock::now() - start < rt::scaled_wait(kVerifyWindow)) {
            auto words = read_status_block();
            if (!words.ok()) {
                if (words.error().is_cancelled()) return std::move(words).error();
                KX_DEBUG(kLogTarget, "[{}] Failed to read OTA status during final verification: {}",
                         slave_id_, words.error().message);
                KX_TRY(pause(kVerifyFailedReadPause, token_));
                continue;
            }
            const auto block = ota_status_block(*words);
            if (block && block->status >= kOtaFirstErrorStatus) {
                return fail(fmt::format(
                    "Device reset or error during final OTA verification: status={} ({}), last "
                    "chunk size: {}, max allowed size: {}, total: {}",
                    block->status, ota_status_name(block->status), transport_.chunk,
                    transport_.chunk, total_));
            }
            if (block && block->offset >= total_) return {};
            KX_TRY(pause(kVerifyPause, token_));
        }
        return fail_aborting(fmt::format(
            "OTA final verification failed: device offset mismatch (expected offset {})", total_));
    }

    // Success has two forms: the command was answered, or the target is the main firmware and the
    // write failed for any reason but cancellation. Both move the state to Completed; a
    // cancellation leaves it as it was.
    Status finish() {
        const Status sent = write_unconfirmed(kOtaCmdRegister, command_word(OtaCommand::Finish));
        if (sent.ok()) {
            KX_INFO(kLogTarget, "[{}] Tavi3 OTA finish command sent and confirmed", slave_id_);
        } else if (sent.error().is_cancelled()) {
            return sent;
        } else if (target_ == proto::OtaTarget::MainFw) {
            // The main firmware reboots into the new image at once and may never answer.
            KX_INFO(kLogTarget,
                    "[{}] Tavi3 OTA finish response timeout or reboot (expected for MainFw): {}",
                    slave_id_, sent.error().message);
        } else {
            return Error::runtime(
                fmt::format("Tavi3 OTA finish command failed: {}", sent.error().message));
        }
        change_state(proto::DfuState::Completed);
        return {};
    }

    Result<Words> read_status_block() {
        return modbus::read_holding_registers(state_.bus, slave_id_, kOtaStatusRegister,
                                              kOtaStatusBlockCount, token_);
    }

    Status write_unconfirmed(std::uint16_t address, std::uint16_t value) {
        return modbus::write_single_register_unconfirmed(state_.bus, slave_id_, address, value,
                                                         token_);
    }

    // The abort command, whatever stopped the run: its own answer does not matter.
    void abort_device() {
        (void)modbus::write_single_register_unconfirmed(state_.bus, slave_id_, kOtaCmdRegister,
                                                        command_word(OtaCommand::Abort),
                                                        rt::StopToken());
    }

    // Takes the control mutex itself, so callers must not hold it already; the host's state
    // callback runs inside this call.
    void change_state(proto::DfuState state) {
        std::lock_guard lock(control_.mutex);
        set_dfu_state(control_, state);
    }

    // Ends the run on the host's side only. Used where the device itself reported an error, and
    // for the ready timeout.
    Status fail(std::string message) {
        change_state(proto::DfuState::Aborted);
        return Error::runtime(std::move(message));
    }

    // Sends the abort command first, so the device has been told before the host's callback hears
    // of Aborted.
    Status fail_aborting(std::string message) {
        abort_device();
        return fail(std::move(message));
    }

    DeviceState& state_;
    const std::uint8_t slave_id_;
    DfuControl& control_;
    const std::span<const std::uint8_t> file_;
    const OtaTransport transport_;
    const std::uint32_t total_;
    const proto::OtaTarget target_;
    const rt::StopToken& token_;

    // Set just before the start command is written, so it also holds when that write fails and the
    // device may have received it.
    bool start_sent_ = false;
    std::uint64_t pos_ = 0;  // bytes sent, a multiple of the chunk size
    std::uint64_t dev_ = 0;  // the device's offset as last read
    // Written by the transfer start, the flow-control wait and the health check; read only to
    // decide when the next health check is due.
    Clock::time_point last_good_status_{};
};

// States that refuse a new update. The test is made while holding the slave's entry, so a state
// found here was left by an update that has already ended, for example one cancelled through its
// caller's token. abort_dfu moves such a slave to Aborted, which admits updates again.
bool update_running(proto::DfuState state) {
    return state == proto::DfuState::Starting || state == proto::DfuState::Started ||
           state == proto::DfuState::Transfer;
}

// A run that ended cancelled: by abort_dfu, unless the caller's own token stopped.
bool stopped_by_abort(const Status& outcome, const rt::StopToken& caller) {
    // Both kinds of stop reach the run as the same cancelled error, and only the caller's token
    // tells them apart. If both have stopped, the caller's cancellation wins and no abort command
    // is sent.
    return !outcome.ok() && outcome.error().is_cancelled() && !caller.stop_requested();
}

}  // namespace

Status start_dfu_tavi3(DeviceState& state, std::uint8_t slave_id, const std::string& file_path,
                       std::uint64_t wait_secs, DfuReporters reporters, proto::OtaTarget target,
                       const rt::StopToken& token) {
    const bool canfd = is_canfd_context(state);
    if (!canfd && !has_rtu_client(state)) {
        return Error::runtime("Tavi3 OTA requires Modbus RTU or CANFD connection");
    }
    const OtaTransport transport = ota_transport(canfd);
    // The size limit depends on the chunk size, so the transport has to be chosen before the file
    // is read.
    auto file = read_firmware_file(file_path, ota_max_file_size(transport.chunk));
    if (!file.ok()) return std::move(file).error();
    KX_INFO(kLogTarget, "[{}] start_dfu_tavi3: file={}, size={} bytes", slave_id, file_path,
            file->size());

    auto entry = acquire_slave_lock(slave_id, token);
    if (!entry.ok()) return std::move(entry).error();
    // A child token lets abort_dfu stop this update alone, while a stop of the caller's token
    // still reaches it.
    const rt::StopToken scope = token.child();
    // Registered before waiting for the entry, so that abort_dfu also reaches an update still
    // queued behind another one.
    const RegisteredDfuUpdate registered((*entry)->control, scope);
    auto slave_guard = (*entry)->lock(scope);
    if (!slave_guard.ok()) {
        // Stopped while queued: nothing has been sent and the state has not been changed, so only
        // the error is translated.
        if (stopped_by_abort(Status(slave_guard.error()), token)) {
            return Error::runtime(kAbortedByRequest);
        }
        return std::move(slave_guard).error();
    }
    DfuControl& control = *(*entry)->control;
    std::optional<DfuModeHold> dfu_mode;  // lowered before the slave's entry is let go
    {
        std::lock_guard lock(control.mutex);
        // State test, callbacks and the move to Starting share one hold of the mutex, so no other
        // state change can come between them.
        if (update_running(control.state)) {
            return Error::runtime(
                fmt::format("DFU not available, current state: {}", control.state));
        }
        // Installed after the test, so a refused update leaves the earlier callbacks in place, and
        // before the state change, so the new ones are there to hear of Starting.
        install_dfu_callbacks(control, std::move(reporters.on_state),
                              std::move(reporters.on_progress));
        dfu_mode.emplace();
        set_dfu_state(control, proto::DfuState::Starting);
    }

    // The padded total is taken without testing for an empty result; this relies on the size limit
    // given to read_firmware_file above for the same chunk size.
    const std::uint32_t total = *ota_padded_total(file->size(), transport.chunk);
    OtaRun run(state, slave_id, control, *file, transport, total, target, scope);
    Status outcome = run.execute(wait_secs);
    // Runs while the slave's entry is still held, so the abort command and the Aborted state come
    // before any other update of this slave can begin.
    if (stopped_by_abort(outcome, token)) return run.aborted_by_request();
    return outcome;
}

namespace {

// The step of an abort once its wait for the slave's entry ended.
Status mark_aborted(SlaveLockEntry& entry, Result<SlaveLockEntry::Guard> slave_guard) {
    // If the wait failed, the state is left alone: without the entry an update could still be
    // running.
    if (!slave_guard.ok()) return std::move(slave_guard).error();
    DfuControl& control = *entry.control;
    std::lock_guard lock(control.mutex);
    // Set whatever the state was before, so aborting a slave without a running update also ends in
    // Aborted.
    set_dfu_state(control, proto::DfuState::Aborted);
    return {};
}

}  // namespace

// Works in two queued steps, first the registry's entry and then the entry's own lock. `runtime`
// is captured by reference and must outlive both; an error in either step goes to `done`.
void abort_dfu(std::uint8_t slave_id, const rt::StopToken& token, rt::Runtime& runtime,
               std::function<void(Status)> done) {
    acquire_slave_lock_async(
        slave_id, token, runtime,
        [token, &runtime,
         done = std::move(done)](Result<std::shared_ptr<SlaveLockEntry>> entry) mutable {
            if (!entry.ok()) return done(std::move(entry).error());
            // Must come before queuing for the entry: a running update holds it to its end, and
            // without the stop this would wait for the whole update.
            stop_dfu_updates(*(*entry)->control);
            // Bound before the call because `entry` is moved into the continuation below; reaching
            // the lock through `entry` there could use an already emptied pointer.
            SlaveLockEntry& slave = **entry;
            // The continuation keeps the entry alive while it waits in the entry's queue.
            slave.lock_async(token, runtime,
                             [entry = std::move(entry).value(),
                              done = std::move(done)](Result<SlaveLockEntry::Guard> guard) mutable {
                                 // The entry is let go of before the outcome goes.
                                 Status outcome = mark_aborted(*entry, std::move(guard));
                                 done(std::move(outcome));
                             });
        });
}

}  // namespace kx::zelko
