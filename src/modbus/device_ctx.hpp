// Register access on a device context: every operation of the kit on a hand reads or writes its
// 16-bit registers through these functions.
//
// Transport choice: writes go to the host Modbus write callable when one is stored, else over
// CAN FD on a CAN FD context, else over the context's Modbus RTU client; reads go over CAN FD on
// a CAN FD context, else to the host read callable of their register kind, else over Modbus RTU.
// A context with none of them fails with "Modbus RTU context is not initialized".
//
// Modbus RTU: the client is pointed at the call's slave once per call (only when the active
// slave id differs), each attempt is bounded by 100 ms, and a retried operation makes at most 2
// attempts without pause. Every attempt is a stop point: a stopped token ends the operation with
// Error::cancelled(), without a log record and without a further attempt. The host-callable and
// CAN FD paths neither retry nor time out; the host callables are no stop point, and over CAN FD
// only the drain of a reply identifier left dirty by an abandoned exchange is one.
//
// A Modbus RTU attempt that is abandoned (time-out, stop, a reply that is not the request's)
// leaves its line dirty: the next attempt first waits for the line to be quiet for one attempt
// time, throwing away what arrives (see rtu_client.hpp), so a late reply is never taken for the
// answer to a later request.
//
// The caller has exclusive use of the state for the whole call (it holds the context's lock or
// owns a state nothing else shares). Records go to `kx_tavi3_sdk::modbus::device_ctx`.
#pragma once

#include <chrono>
#include <cstdint>
#include <span>
#include <vector>

#include "utils/result.hpp"
#include "utils/runtime/clock.hpp"
#include "utils/runtime/stop_token.hpp"
#include "zelko/device.hpp"

namespace kx::modbus {

inline constexpr std::chrono::milliseconds kRtuAttemptTimeout{100};
inline constexpr int kRetryAttempts = 2;

// Several registers (function code 16). Without `retry` a time-out or transport failure is
// logged at Warn and counts as done; with `retry` it leads to a second attempt and then to
// "{} failed after 2 attempts". An exception reply fails at once with its message.
Status write_multiple_registers(zelko::DeviceState& state, std::uint8_t slave_id,
                                std::uint16_t address, std::span<const std::uint16_t> values,
                                bool retry, const rt::StopToken& token);

// One register (function code 6). Any failure fails ("{} failed", or with `retry` a second
// attempt and "{} failed after 2 attempts", exception replies included).
Status write_single_register(zelko::DeviceState& state, std::uint8_t slave_id,
                             std::uint16_t address, std::uint16_t value, bool retry,
                             const rt::StopToken& token);

// A single-register write whose answer may be lost (commands such as clearing motor errors):
// over Modbus RTU one attempt whose time-out or transport failure is logged at Warn and counts
// as done, while an exception reply fails it; the host callable and CAN FD as without retry.
Status write_single_register_unconfirmed(zelko::DeviceState& state, std::uint8_t slave_id,
                                         std::uint16_t address, std::uint16_t value,
                                         const rt::StopToken& token);

// One attempt; over CAN FD in requests of at most 29 registers. The list is what the transport
// delivered (its length is not compared with `count`).
Result<std::vector<std::uint16_t>> read_input_registers(zelko::DeviceState& state,
                                                        std::uint8_t slave_id,
                                                        std::uint16_t address, std::uint16_t count,
                                                        const rt::StopToken& token);
Result<std::vector<std::uint16_t>> read_holding_registers(zelko::DeviceState& state,
                                                          std::uint8_t slave_id,
                                                          std::uint16_t address,
                                                          std::uint16_t count,
                                                          const rt::StopToken& token);
// Two Modbus RTU attempts (retrying every failure); one request chain over CAN FD.
Result<std::vector<std::uint16_t>> read_holding_registers_with_retry(zelko::DeviceState& state,
                                                                     std::uint8_t slave_id,
                                                                     std::uint16_t address,
                                                                     std::uint16_t count,
                                                                     const rt::StopToken& token);

// One holding register with retry: "Failed, {}" around a failed read, "No values returned when
// reading register at address {} from slave {}" for an empty reply.
Result<std::uint16_t> read_register(zelko::DeviceState& state, std::uint8_t slave_id,
                                    std::uint16_t address, const rt::StopToken& token);
// read_register != 0.
Result<bool> read_bool_register(zelko::DeviceState& state, std::uint8_t slave_id,
                                std::uint16_t address, const rt::StopToken& token);

// The firmware update's block write: CAN FD, else one Modbus RTU attempt bounded by `timeout`
// (host callables are not used). Fails on a time-out with "{} timeout".
Status write_multiple_registers_with_timeout(zelko::DeviceState& state, std::uint8_t slave_id,
                                             std::uint16_t address,
                                             std::span<const std::uint16_t> values,
                                             rt::Clock::duration timeout,
                                             const rt::StopToken& token);

// Disconnects the Modbus RTU client (the state keeps it); success at once without one.
Status disconnect_modbus(zelko::DeviceState& state);

}  // namespace kx::modbus
