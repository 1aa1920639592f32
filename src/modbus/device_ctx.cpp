#include "modbus/device_ctx.hpp"

#include <fmt/format.h>

#include <string>
#include <utility>

#include "modbus/canfd_ctx.hpp"
#include "modbus/host_slots.hpp"
#include "modbus/line_drain.hpp"
#include "modbus/op_text.hpp"
#include "modbus/rtu_client.hpp"
#include "modbus/rtu_frame.hpp"
#include "utils/logging/log.hpp"
#include "utils/text_render.hpp"

namespace kx::modbus {

namespace {

constexpr const char* kLogTarget = "kx_tavi3_sdk::modbus::device_ctx";

// A dirty line waits out one attempt time: a hand that answers within an attempt has answered.
static_assert(kLineQuietTime == kRtuAttemptTimeout);

using Words = std::vector<std::uint16_t>;
using Kind = RtuOutcome::Kind;

Error not_initialized() {
    return Error::runtime("Modbus RTU context is not initialized");
}

// Points the client at the call's slave, once per call and only when it changed.
void select_slave(zelko::DeviceState& state, std::uint8_t slave_id) {
    if (state.slave_id != slave_id) {
        state.modbus_client->set_slave(slave_id);
        state.slave_id = slave_id;
    }
}

// The Warn record of an attempt that ended in an exception reply or a transport failure.
void log_failure(const std::string& text, const RtuOutcome& out) {
    if (out.kind == Kind::Exception) {
        KX_WARN(kLogTarget, "{} failed with exception: {}", text,
                exception_log_name(out.exception_code));
    } else if (out.kind == Kind::Transport) {
        KX_WARN(kLogTarget, "{} failed: {}", text, out.error.debug());
    }
}

// The Warn record of failed attempt `n` (counted from 0) of a retried operation.
void log_retry(const std::string& text, const RtuOutcome& out, int n, int attempts) {
    switch (out.kind) {
        case Kind::Exception:
            KX_WARN(kLogTarget, "{} failed with exception: {}, retry {}/{}", text,
                    exception_log_name(out.exception_code), n, attempts);
            break;
        case Kind::Transport:
            KX_WARN(kLogTarget, "{} failed: {}, retry {}/{}", text, out.error.debug(), n, attempts);
            break;
        case Kind::TimedOut:
            KX_WARN(kLogTarget, "{} timeout, retry {}/{}", text, n, attempts);
            break;
        case Kind::Reply:
        case Kind::Cancelled:
            break;
    }
}

// `attempts` attempts without pause until one gets a reply; the last failure gives "{} failed
// after {} attempts". An exception reply ends the loop at once with its message when
// `exception_ends` is set, else it is retried like any failure.
Result<Words> retry_rtu_request(zelko::DeviceState& state, const std::string& text, int attempts,
                                const Request& request, bool exception_ends,
                                const rt::StopToken& token) {
    for (int n = 0; n < attempts; ++n) {
        RtuOutcome out = state.modbus_client->call(request, kRtuAttemptTimeout, token);
        if (out.kind == Kind::Reply) return std::move(out.words);
        if (out.kind == Kind::Cancelled) return Error::cancelled();
        log_retry(text, out, n, attempts);
        if (exception_ends && out.kind == Kind::Exception) {
            return Error::runtime(exception_message(out.exception_code));
        }
    }
    return Error::runtime(fmt::format("{} failed after {} attempts", text, attempts));
}

// The attempt loop of the single-register write and the reads. Fewer than 2 attempts means one
// attempt that fails with "{} failed"; with 2 or more, every failure (exception replies
// included) leads to the next attempt and the last one to "{} failed after {} attempts".
Result<Words> run_rtu_request(zelko::DeviceState& state, const std::string& text, int attempts,
                              const Request& request, const rt::StopToken& token) {
    if (attempts >= kRetryAttempts) {
        return retry_rtu_request(state, text, attempts, request, false, token);
    }
    RtuOutcome out = state.modbus_client->call(request, kRtuAttemptTimeout, token);
    if (out.kind == Kind::Reply) return std::move(out.words);
    if (out.kind == Kind::Cancelled) return Error::cancelled();
    if (out.kind == Kind::TimedOut) {
        KX_DEBUG(kLogTarget, "{} timeout", text);
    } else {
        log_failure(text, out);
    }
    return Error::runtime(fmt::format("{} failed", text));
}

Result<Words> rtu_read_input_registers(zelko::DeviceState& state, std::uint8_t slave_id,
                                       std::uint16_t address, std::uint16_t count,
                                       const rt::StopToken& token) {
    const std::string text = read_input_text(slave_id, address, count);
    KX_TRACE(kLogTarget, "{}", text);
    if (auto fn = host::modbus_read_input_slot().get()) return (*fn)(slave_id, address, count);
    if (!state.modbus_client) return not_initialized();
    select_slave(state, slave_id);
    return run_rtu_request(state, text, 0, ReadInputRegisters{address, count}, token);
}

Result<Words> rtu_read_holding_registers(zelko::DeviceState& state, std::uint8_t slave_id,
                                         std::uint16_t address, std::uint16_t count, bool retry,
                                         const rt::StopToken& token) {
    const std::string text = read_holding_text(slave_id, address, count);
    KX_TRACE(kLogTarget, "{}", text);
    if (auto fn = host::modbus_read_holding_slot().get()) return (*fn)(slave_id, address, count);
    if (!state.modbus_client) return not_initialized();
    select_slave(state, slave_id);
    return run_rtu_request(state, text, retry ? kRetryAttempts : 0,
                           ReadHoldingRegisters{address, count}, token);
}

// One attempt of a write whose answer may be lost: a time-out or a transport failure is logged
// at Warn and counts as done; only an exception reply fails the write.
Status write_once_lost_is_done(zelko::DeviceState& state, const std::string& text,
                               const Request& request, const rt::StopToken& token) {
    RtuOutcome out = state.modbus_client->call(request, kRtuAttemptTimeout, token);
    switch (out.kind) {
        case Kind::Reply:
            return {};
        case Kind::Cancelled:
            return Error::cancelled();
        case Kind::Exception:
            log_failure(text, out);
            return Error::runtime(exception_message(out.exception_code));
        case Kind::Transport:
            log_failure(text, out);
            return {};
        case Kind::TimedOut:
            KX_WARN(kLogTarget, "{} timeout", text);
            return {};
    }
    return {};
}

enum class SingleWrite { Once, Retry, LostIsDone };

Status write_single(zelko::DeviceState& state, std::uint8_t slave_id, std::uint16_t address,
                    std::uint16_t value, SingleWrite mode, const rt::StopToken& token) {
    const std::string text = write_single_text(slave_id, address, value);
    KX_TRACE(kLogTarget, "{}", text);
    if (auto fn = host::modbus_write_slot().get()) {
        const std::uint16_t one[] = {value};
        return (*fn)(slave_id, address, one);
    }
    if (state.is_canfd) {
        const auto frame = encode_rtu_request(WriteSingleRegister{address, value}, slave_id);
        auto words = canfd_exchange(state.master_id, slave_id, frame, token);
        if (!words.ok()) return std::move(words).error();
        return {};
    }
    if (!state.modbus_client) return not_initialized();
    select_slave(state, slave_id);
    const Request request = WriteSingleRegister{address, value};
    if (mode == SingleWrite::LostIsDone) {
        return write_once_lost_is_done(state, text, request, token);
    }
    auto words = run_rtu_request(state, text, mode == SingleWrite::Retry ? kRetryAttempts : 0,
                                 request, token);
    if (!words.ok()) return std::move(words).error();
    return {};
}

}  // namespace

Status write_multiple_registers(zelko::DeviceState& state, std::uint8_t slave_id,
                                std::uint16_t address, std::span<const std::uint16_t> values,
                                bool retry, const rt::StopToken& token) {
    const std::string text = write_multiple_text(slave_id, address, values);
    KX_TRACE(kLogTarget, "{}", text);
    if (auto fn = host::modbus_write_slot().get()) return (*fn)(slave_id, address, values);
    if (state.is_canfd) {
        return canfd_write_multiple_registers(state.master_id, slave_id, address, values, token);
    }
    if (!state.modbus_client) return not_initialized();
    select_slave(state, slave_id);

    const Request request = WriteMultipleRegisters{address, Words(values.begin(), values.end())};
    if (retry) {
        auto words = retry_rtu_request(state, text, kRetryAttempts, request, true, token);
        if (!words.ok()) return std::move(words).error();
        return {};
    }
    return write_once_lost_is_done(state, text, request, token);
}

Status write_single_register(zelko::DeviceState& state, std::uint8_t slave_id,
                             std::uint16_t address, std::uint16_t value, bool retry,
                             const rt::StopToken& token) {
    return write_single(state, slave_id, address, value,
                        retry ? SingleWrite::Retry : SingleWrite::Once, token);
}

Status write_single_register_unconfirmed(zelko::DeviceState& state, std::uint8_t slave_id,
                                         std::uint16_t address, std::uint16_t value,
                                         const rt::StopToken& token) {
    return write_single(state, slave_id, address, value, SingleWrite::LostIsDone, token);
}

Result<Words> read_input_registers(zelko::DeviceState& state, std::uint8_t slave_id,
                                   std::uint16_t address, std::uint16_t count,
                                   const rt::StopToken& token) {
    if (state.is_canfd) {
        return canfd_read_input_registers(state.master_id, slave_id, address, count, token);
    }
    return rtu_read_input_registers(state, slave_id, address, count, token);
}

Result<Words> read_holding_registers(zelko::DeviceState& state, std::uint8_t slave_id,
                                     std::uint16_t address, std::uint16_t count,
                                     const rt::StopToken& token) {
    if (state.is_canfd) {
        return canfd_read_holding_registers(state.master_id, slave_id, address, count, token);
    }
    return rtu_read_holding_registers(state, slave_id, address, count, false, token);
}

Result<Words> read_holding_registers_with_retry(zelko::DeviceState& state, std::uint8_t slave_id,
                                                std::uint16_t address, std::uint16_t count,
                                                const rt::StopToken& token) {
    if (state.is_canfd) {
        return canfd_read_holding_registers(state.master_id, slave_id, address, count, token);
    }
    return rtu_read_holding_registers(state, slave_id, address, count, true, token);
}

Result<std::uint16_t> read_register(zelko::DeviceState& state, std::uint8_t slave_id,
                                    std::uint16_t address, const rt::StopToken& token) {
    auto words = read_holding_registers_with_retry(state, slave_id, address, 1, token);
    if (!words.ok()) {
        if (words.error().is_cancelled()) return std::move(words).error();
        return Error::runtime(fmt::format("Failed, {}", words.error().message));
    }
    if (words->empty()) {
        return Error::runtime(
            fmt::format("No values returned when reading register at address {} from slave {}",
                        address, slave_id));
    }
    return words->front();
}

Result<bool> read_bool_register(zelko::DeviceState& state, std::uint8_t slave_id,
                                std::uint16_t address, const rt::StopToken& token) {
    auto value = read_register(state, slave_id, address, token);
    if (!value.ok()) return std::move(value).error();
    return *value != 0;
}

Status write_multiple_registers_with_timeout(zelko::DeviceState& state, std::uint8_t slave_id,
                                             std::uint16_t address,
                                             std::span<const std::uint16_t> values,
                                             rt::Clock::duration timeout,
                                             const rt::StopToken& token) {
    const std::string text = write_with_timeout_text(slave_id, address, values.size());
    if (state.is_canfd) {
        return canfd_write_multiple_registers(state.master_id, slave_id, address, values, token);
    }
    if (!state.modbus_client) return not_initialized();
    select_slave(state, slave_id);
    RtuOutcome out = state.modbus_client->call(
        WriteMultipleRegisters{address, Words(values.begin(), values.end())}, timeout, token);
    switch (out.kind) {
        case Kind::Reply:
            return {};
        case Kind::Cancelled:
            return Error::cancelled();
        case Kind::Exception:
            log_failure(text, out);
            return Error::runtime(exception_message(out.exception_code));
        case Kind::Transport:
            log_failure(text, out);
            return Error::runtime(out.error.message());
        case Kind::TimedOut:
            KX_WARN(kLogTarget, "{} timeout ({})", text, text::duration_text(timeout));
            return Error::runtime(fmt::format("{} timeout", text));
    }
    return {};
}

Status disconnect_modbus(zelko::DeviceState& state) {
    if (!state.modbus_client) return {};
    return state.modbus_client->disconnect();
}

}  // namespace kx::modbus
