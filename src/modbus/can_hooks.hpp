// The process-wide CAN FD transmit and receive hook slots through which an opened adapter carries
// the register frames, and the two transport steps of an exchange that choose between an
// installed hook and the host's CAN callables.
//
// Each slot holds one optional hook behind a reader-writer lock. A call holds the slot's read
// lock for the whole call of its hook, so `set_can_tx_hook` / `set_can_rx_hook` return only
// after the calls running through the previous hook have returned: an adapter may free its
// device once its hooks are replaced. A hook must therefore never set a hook slot itself.
// Lock order: hook slot, then the adapter's own lock, never the reverse.
#pragma once

#include <cstdint>
#include <functional>
#include <vector>

#include "modbus/can_frame.hpp"
#include "utils/result.hpp"

namespace kx::modbus {

// (slave id, CAN identifier, data already padded to a valid CAN FD length) -> success or error.
using CanTxHook =
    std::function<Status(std::uint8_t slave_id, std::uint32_t can_id, std::vector<std::uint8_t>)>;
// (slave id, expected CAN identifier, the constant 1 that no adapter reads) -> the answer, or
// (0, no data) when none came, or an error.
using CanRxHook = std::function<Result<CanFrame>(
    std::uint8_t slave_id, std::uint32_t expected_can_id, std::uint32_t flag)>;

// Replace the slot's hook (an empty function empties the slot); the previous hook is destroyed.
void set_can_tx_hook(CanTxHook hook);
void set_can_rx_hook(CanRxHook hook);
inline void clear_can_tx_hook() {
    set_can_tx_hook(CanTxHook{});
}
inline void clear_can_rx_hook() {
    set_can_rx_hook(CanRxHook{});
}
bool can_tx_hook_installed();
bool can_rx_hook_installed();

// Transmit step: logs the frame at Debug, then calls the transmit hook, or without one the host
// CAN send callable, or fails with "CAN TX callback not set".
Status send_can_frame(std::uint8_t slave_id, std::uint32_t can_id, std::vector<std::uint8_t> data);

// Receive step: the receive hook, or without one the host CAN receive callable, or fails with
// "CAN FD read callback not set".
Result<CanFrame> receive_can_frame(std::uint8_t slave_id, std::uint32_t expected_can_id,
                                   std::uint32_t flag);

}  // namespace kx::modbus
