/*
 * Turns register operations into RegisterCall values and carries each over one link. The builder
 * functions fix the request and its delivery rule without touching the bus; carry then picks the
 * link, traces the call, points the link at the slave and returns what its transfer gives back.
 * The named reads and writes mostly combine these two halves, while the bounded presence probe and
 * the block write with a timeout take some of the steps themselves. Calls share the bus's link and
 * its active slave id, and no lock is taken here, so the caller must hold the bus throughout.
 */
#include "modbus/device_ctx.hpp"

#include <fmt/format.h>

#include <string>
#include <utility>

#include "modbus/link_choice.hpp"
#include "modbus/quiet_wait.hpp"
#include "proto/zelko/reg_addr_tavi3.hpp"
#include "utils/logging/log.hpp"
#include "utils/runtime/own_deadline.hpp"

namespace kx::modbus {

namespace {

constexpr const char* kLogTarget = "kx_tavi3_sdk::modbus::device_ctx";

// A late reply's quiet time is one attempt time: a hand that answers within an attempt has
// answered.
static_assert(kLineQuietTime == kRtuAttemptTimeout);

// Non-zero on every hand that answers: what a presence probe reads.
constexpr auto kSlaveIdRegister = static_cast<std::uint16_t>(proto::RegAddrTavi3::SlaveId);

using Words = std::vector<std::uint16_t>;

// Once per call and only when it changed; a link that addresses each call's own slave leaves
// the active slave id alone.
void select_slave(RegisterBus& bus, RegisterLink& link, std::uint8_t slave_id) {
    // The stored id moves only after the link reports that it took the new one. With 1 active and
    // a call for 2, a link that returns false leaves 1 stored, so the next call for 2 asks the
    // link again.
    if (bus.slave_id != slave_id && link.select_slave(slave_id)) bus.slave_id = slave_id;
}

// Gives the request words of its own, so that a built call can outlive the caller's buffer.
Words copy(std::span<const std::uint16_t> values) {
    return Words(values.begin(), values.end());
}

}  // namespace

// Reads and writes share one reply type; a write's success is reduced to an empty Status here, and
// any words in the reply are dropped.
Status write_outcome(RegisterReply reply) {
    if (!reply.ok()) return std::move(reply).error();
    return {};
}

Status send_command(RegisterBus& bus, CommandCall call, const rt::StopToken& token) {
    // A refused command returns before carry runs, so it leaves no trace record and does not move
    // the active slave id.
    if (!call.ok()) return std::move(call).error();
    return write_outcome(carry(bus, *call, token));
}

// Neither delivery is the plain Once: without `retry` a lost answer still comes back as success,
// so a caller that must know the write arrived has to pass true.
RegisterCall write_multiple_call(std::uint8_t slave_id, std::uint16_t address,
                                 std::span<const std::uint16_t> values, bool retry) {
    return {slave_id,
            WriteMultipleRegisters{address, copy(values)},
            {retry ? Delivery::RetriedUntilException : Delivery::LostIsDone}};
}

RegisterCall write_single_call(std::uint8_t slave_id, std::uint16_t address, std::uint16_t value,
                               Delivery delivery) {
    return {slave_id, WriteSingleRegister{address, value}, {delivery}};
}

RegisterCall read_input_call(std::uint8_t slave_id, std::uint16_t address, std::uint16_t count) {
    return {slave_id, ReadInputRegisters{address, count}, {Delivery::Once}};
}

RegisterCall read_holding_call(std::uint8_t slave_id, std::uint16_t address, std::uint16_t count,
                               Delivery delivery) {
    return {slave_id, ReadHoldingRegisters{address, count}, {delivery}};
}

// The order matters: the trace and the slave selection both depend on which link was chosen, and
// the selection must precede the transfer, or a link that selects slaves would send the call to
// the previous one.
Result<Words> carry(RegisterBus& bus, const RegisterCall& call, const rt::StopToken& token) {
    RegisterLink& link = link_for(bus, call.request);
    announce(bus, link, call);
    return link.transfer(call, token);
}

RegisterLink& link_for(RegisterBus& bus, const Request& request) {
    return choose_link(bus, request, HostCallables::Consulted);
}

void announce(RegisterBus& bus, RegisterLink& link, const RegisterCall& call) {
    // A link that logs its own reads would otherwise give two records for one read; writes are
    // traced here whatever the link.
    if (!reads_registers(call.request) || !link.traits().logs_reads_itself) {
        KX_TRACE(kLogTarget, "{}", TextOf{call});
    }
    select_slave(bus, link, call.slave_id);
}

Status write_multiple_registers(RegisterBus& bus, std::uint8_t slave_id, std::uint16_t address,
                                std::span<const std::uint16_t> values, bool retry,
                                const rt::StopToken& token) {
    return write_outcome(carry(bus, write_multiple_call(slave_id, address, values, retry), token));
}

Status write_single_register(RegisterBus& bus, std::uint8_t slave_id, std::uint16_t address,
                             std::uint16_t value, bool retry, const rt::StopToken& token) {
    return write_outcome(carry(
        bus,
        write_single_call(slave_id, address, value, retry ? Delivery::Retried : Delivery::Once),
        token));
}

Status write_single_register_unconfirmed(RegisterBus& bus, std::uint8_t slave_id,
                                         std::uint16_t address, std::uint16_t value,
                                         const rt::StopToken& token) {
    return write_outcome(
        carry(bus, write_single_call(slave_id, address, value, Delivery::LostIsDone), token));
}

Result<Words> read_input_registers(RegisterBus& bus, std::uint8_t slave_id, std::uint16_t address,
                                   std::uint16_t count, const rt::StopToken& token) {
    return carry(bus, read_input_call(slave_id, address, count), token);
}

Result<Words> read_holding_registers(RegisterBus& bus, std::uint8_t slave_id, std::uint16_t address,
                                     std::uint16_t count, const rt::StopToken& token) {
    return carry(bus, read_holding_call(slave_id, address, count, Delivery::Once), token);
}

Result<Words> read_presence(RegisterBus& bus, std::uint8_t slave_id,
                            std::optional<rt::Clock::duration> bound, const rt::StopToken& token) {
    RegisterCall call = read_holding_call(slave_id, kSlaveIdRegister, 1, Delivery::Once);
    call.question = serial::Question::Presence;
    if (!bound) return carry(bus, call, token);
    RegisterLink& link = link_for(bus, call.request);
    // Such a link needs no deadline token, because the rule itself carries the time. If the
    // attempt time is 100 ms, a bound of 40 ms turns the rule into Within 40 ms, while a bound of
    // 250 ms leaves the Once rule as built.
    if (link.traits().bounds_attempts) {
        // Unless `bound` is the shorter, the attempt's own bound ends it first: a failed read.
        if (*bound < call.rule.timeout) call.rule = {Delivery::Within, *bound};
        return carry(bus, call, token);
    }
    // A link that does not fall quiet fails the read itself, as it would without this wait.
    const Status quiet = link.wait_quiet(slave_id, token);
    if (!quiet.ok() && quiet.error().is_cancelled()) return quiet.error();
    // The deadline counts from now, after the quiet wait, so 80 ms spent waiting takes nothing
    // from a bound of 50 ms. A plain addition could overflow the time point for a very large
    // bound.
    const rt::StopToken scope =
        token.child_with_deadline(rt::saturating_add(rt::Clock::now(), *bound));
    // Both tokens are passed so that the deadline of `scope` can be told from a stop of the
    // caller's own token: the first becomes a time-out with this text, the second stays a
    // cancellation.
    return rt::deadline_as_timeout(carry(bus, call, scope), token, scope,
                                   fmt::format("{} timeout", TextOf{call}));
}

Result<Words> read_holding_registers_with_retry(RegisterBus& bus, std::uint8_t slave_id,
                                                std::uint16_t address, std::uint16_t count,
                                                const rt::StopToken& token) {
    return carry(bus, read_holding_call(slave_id, address, count, Delivery::Retried), token);
}

RegisterCall read_register_call(std::uint8_t slave_id, std::uint16_t address) {
    return read_holding_call(slave_id, address, 1, Delivery::Retried);
}

Result<std::uint16_t> register_reply_word(Result<Words> reply, std::uint8_t slave_id,
                                          std::uint16_t address) {
    if (!reply.ok()) {
        // A cancellation must keep its kind; wrapped as a runtime error it would look like a
        // failed read to a caller that tests is_cancelled.
        if (reply.error().is_cancelled()) return std::move(reply).error();
        // The old message lives on inside the new text, but the result is a runtime error whatever
        // kind the old one had.
        return Error::runtime(fmt::format("Failed, {}", reply.error().message));
    }
    // A reply can succeed with no words, for instance when a host callable returns an empty list,
    // and front() on an empty vector is undefined, so this test must come first.
    if (reply->empty()) {
        return Error::runtime(
            fmt::format("No values returned when reading register at address {} from slave {}",
                        address, slave_id));
    }
    // Further words are ignored: a reply of {7, 9} gives 7.
    return reply->front();
}

Result<std::uint16_t> read_register(RegisterBus& bus, std::uint8_t slave_id, std::uint16_t address,
                                    const rt::StopToken& token) {
    return register_reply_word(carry(bus, read_register_call(slave_id, address), token), slave_id,
                               address);
}

Result<bool> read_bool_register(RegisterBus& bus, std::uint8_t slave_id, std::uint16_t address,
                                const rt::StopToken& token) {
    auto value = read_register(bus, slave_id, address, token);
    // A failed read stays an error and is not mistaken for false.
    if (!value.ok()) return std::move(value).error();
    return *value != 0;
}

// Not traced, and never handed to the host's callables.
Status write_multiple_registers_with_timeout(RegisterBus& bus, std::uint8_t slave_id,
                                             std::uint16_t address,
                                             std::span<const std::uint16_t> values,
                                             rt::Clock::duration timeout,
                                             const rt::StopToken& token) {
    const RegisterCall call{slave_id,
                            WriteMultipleRegisters{address, copy(values)},
                            {Delivery::Bounded, timeout},
                            TextForm::BlockWithTimeout};
    RegisterLink& link = choose_link(bus, call.request, HostCallables::Skipped);
    // Going through carry would bring back the trace and the host's callables, so its other steps
    // are spelled out here; the slave must still be selected before the transfer.
    select_slave(bus, link, slave_id);
    return write_outcome(link.transfer(call, token));
}

Status disconnect_modbus(RegisterBus& bus) {
    if (!bus.link) return {};
    return bus.link->close();
}

}  // namespace kx::modbus
