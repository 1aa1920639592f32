// Register access on a device context: every operation of the kit on a hand reads or writes its
// 16-bit registers through these functions. Each builds its operation text and its request, takes
// the link that link_choice.hpp chooses for it, and hands the call over; the Modbus RTU link
// follows the attempt rules of attempt_rules.hpp (a bound of 100 ms per attempt, at most 2
// attempts without pause where the operation retries), the host-callable and CAN FD links make
// one attempt without a bound of their own.
//
// Slave selection: before the call, when the link selects slaves (the Modbus RTU client) and the
// active slave id differs from the call's, the link is pointed at the call's slave and the active
// id follows; once per call, never between attempts.
//
// Every Modbus RTU attempt is a stop point: a stopped token ends the operation with
// Error::cancelled(), without a log record and without a further attempt. The host callables are
// no stop point, and over CAN FD only the wait for a quiet link after an abandoned exchange of the
// same reply identifier is one.
//
// The caller has exclusive use of the bus for the whole call (it holds the context's lock or owns
// a context nothing else shares). Records go to `kx_tavi3_sdk::modbus::device_ctx`: the
// operation text at Trace for every write but the firmware update's, and for the reads that do
// not go over CAN FD.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "modbus/attempt_rules.hpp"
#include "modbus/register_link.hpp"
#include "utils/result.hpp"
#include "utils/runtime/clock.hpp"
#include "utils/runtime/stop_token.hpp"

namespace kx::modbus {

// The register calls of the operations below, built apart from carrying them, so that a method
// that is one exchange can be declared as its call and the decoding of its reply. `carry` takes
// the link for the call (link_choice.hpp), traces it, selects the slave and hands it over.
RegisterCall write_multiple_call(std::uint8_t slave_id, std::uint16_t address,
                                 std::span<const std::uint16_t> values, bool retry);
RegisterCall write_single_call(std::uint8_t slave_id, std::uint16_t address, std::uint16_t value,
                               Delivery delivery);
RegisterCall read_input_call(std::uint8_t slave_id, std::uint16_t address, std::uint16_t count);
RegisterCall read_holding_call(std::uint8_t slave_id, std::uint16_t address, std::uint16_t count,
                               Delivery delivery);
RegisterReply carry(RegisterBus& bus, const RegisterCall& call, const rt::StopToken& token);

// A write's outcome: nothing, or the write's error unchanged.
Status write_outcome(RegisterReply reply);

// A command: the one write that an operation makes once its checks passed under the caller's
// hold of the bus, or the error of the check that refused it (nothing is sent then).
using CommandCall = Result<RegisterCall>;
// Carries a command: the refusal unchanged, else the write's outcome.
Status send_command(RegisterBus& bus, CommandCall call, const rt::StopToken& token);
// carry's first steps, for a caller that hands the call to the link in its own way: the link
// for a call of `request`'s kind (the function code chooses it), then (once the caller goes ahead
// with the call) the trace and the slave selection.
RegisterLink& link_for(RegisterBus& bus, const Request& request);
void announce(RegisterBus& bus, RegisterLink& link, const RegisterCall& call);

// Several registers (function code 16). Without `retry` a time-out or transport failure is
// logged at Warn and counts as done; with `retry` it leads to a second attempt and then to
// "{} failed after 2 attempts". An exception reply fails at once with its message.
Status write_multiple_registers(RegisterBus& bus, std::uint8_t slave_id, std::uint16_t address,
                                std::span<const std::uint16_t> values, bool retry,
                                const rt::StopToken& token);

// One register (function code 6). Any failure fails ("{} failed", or with `retry` a second
// attempt and "{} failed after 2 attempts", exception replies included).
Status write_single_register(RegisterBus& bus, std::uint8_t slave_id, std::uint16_t address,
                             std::uint16_t value, bool retry, const rt::StopToken& token);

// A single-register write whose answer may be lost (commands such as clearing motor errors):
// over Modbus RTU one attempt whose time-out or transport failure is logged at Warn and counts
// as done, while an exception reply fails it; the host callable and CAN FD as without retry.
Status write_single_register_unconfirmed(RegisterBus& bus, std::uint8_t slave_id,
                                         std::uint16_t address, std::uint16_t value,
                                         const rt::StopToken& token);

// One attempt; over CAN FD in requests of at most 29 registers. The list is what the transport
// delivered (its length is not compared with `count`).
Result<std::vector<std::uint16_t>> read_input_registers(RegisterBus& bus, std::uint8_t slave_id,
                                                        std::uint16_t address, std::uint16_t count,
                                                        const rt::StopToken& token);
Result<std::vector<std::uint16_t>> read_holding_registers(RegisterBus& bus, std::uint8_t slave_id,
                                                          std::uint16_t address,
                                                          std::uint16_t count,
                                                          const rt::StopToken& token);
// A presence probe: one attempt that reads the slave-id holding register of `slave_id`, the read
// with which the kit asks whether a hand answers at an address. Every probe asks it alike
// (serial::Question::Presence), so a late reply of one is a true answer to another. With a
// `bound`, its answer is awaited for at most `bound` from when its request goes out: the waits
// before it, for the link's turn and for a quiet link, do not count. A link that bounds its
// attempts makes its one attempt within `bound`, or within its own attempt time where that is
// shorter (its time-out is then a failed read); another is stopped `bound` after its wait for a
// quiet link (RegisterLink::wait_quiet). Passing the bound is an error of kind TimedOut;
// otherwise, and without a bound, as read_holding_registers.
Result<std::vector<std::uint16_t>> read_presence(RegisterBus& bus, std::uint8_t slave_id,
                                                 std::optional<rt::Clock::duration> bound,
                                                 const rt::StopToken& token);
// Two Modbus RTU attempts (retrying every failure); one request chain over CAN FD.
Result<std::vector<std::uint16_t>> read_holding_registers_with_retry(RegisterBus& bus,
                                                                     std::uint8_t slave_id,
                                                                     std::uint16_t address,
                                                                     std::uint16_t count,
                                                                     const rt::StopToken& token);

// One holding register with retry: "Failed, {}" around a failed read, "No values returned when
// reading register at address {} from slave {}" for an empty reply.
Result<std::uint16_t> read_register(RegisterBus& bus, std::uint8_t slave_id, std::uint16_t address,
                                    const rt::StopToken& token);
// read_register as its call and the reading of its reply (a cancellation passes unchanged).
RegisterCall read_register_call(std::uint8_t slave_id, std::uint16_t address);
Result<std::uint16_t> register_reply_word(Result<std::vector<std::uint16_t>> reply,
                                          std::uint8_t slave_id, std::uint16_t address);
// read_register != 0.
Result<bool> read_bool_register(RegisterBus& bus, std::uint8_t slave_id, std::uint16_t address,
                                const rt::StopToken& token);

// The firmware update's block write: CAN FD, else one Modbus RTU attempt bounded by `timeout`
// (host callables are not used). Fails on a time-out with "{} timeout".
Status write_multiple_registers_with_timeout(RegisterBus& bus, std::uint8_t slave_id,
                                             std::uint16_t address,
                                             std::span<const std::uint16_t> values,
                                             rt::Clock::duration timeout,
                                             const rt::StopToken& token);

// Closes the context's own link (its Modbus RTU client's port; the bus keeps the link); success
// at once without one.
Status disconnect_modbus(RegisterBus& bus);

}  // namespace kx::modbus
