// The five process-wide slots of host transport callables: CAN send, CAN receive, Modbus write,
// Modbus read input, Modbus read holding.
//
// The Python layer stores a wrapper around each Python callable here (the wrapper takes the
// interpreter lock itself and turns a Python exception or a bad result into an Error whose text
// is "<type qualname>: <str>"); the register layer and the CAN FD framing call them from worker
// threads. Each slot is a reader-writer lock around a shared pointer: a reader copies the pointer
// under the read lock and calls the callable after releasing it, so a callable that replaces its
// own slot (or a setter on a thread that holds the interpreter lock) never waits for a running
// call. A slot, once set from Python, is never emptied again; `clear` exists for native tests.
// A forked child has slots of its own, holding its parent's callables.
//
// Signatures (all arguments by value or view; nothing is kept after the call returns):
//   CanSendFn        (slave id, CAN identifier, padded frame bytes 1..64)   -> Status
//   CanReceiveFn     (slave id, expected CAN identifier, the constant 1)    -> CanFrame or Error
//   ModbusWriteFn    (slave id, first register address, register values)   -> Status
//   ModbusReadFn     (slave id, first register address, register count)    -> words or Error
// A read callable's list is the read's result as it stands (its length is not checked).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <span>
#include <string>
#include <vector>

#include "modbus/can_frame.hpp"
#include "utils/result.hpp"

namespace kx::host {

using CanSendFn = std::function<Status(std::uint8_t slave_id, std::uint32_t can_id,
                                       std::span<const std::uint8_t> frame)>;
using CanReceiveFn = std::function<Result<modbus::CanFrame>(
    std::uint8_t slave_id, std::uint32_t expected_can_id, std::uint32_t flag)>;
using ModbusWriteFn = std::function<Status(std::uint8_t slave_id, std::uint16_t address,
                                           std::span<const std::uint16_t> values)>;
using ModbusReadFn = std::function<Result<std::vector<std::uint16_t>>(
    std::uint8_t slave_id, std::uint16_t address, std::uint16_t count)>;

template <class Fn>
class HostSlot {
public:
    explicit HostSlot(const char* not_set_message) : not_set_message_(not_set_message) {}
    // A forked child's slot, holding the callable of its parent's slot (`left_behind`, whose lock
    // a thread of the parent may have held at the fork: it is read without it, as no thread of
    // the child ever changes it).
    HostSlot(const char* not_set_message, const HostSlot* left_behind)
        : fn_(left_behind != nullptr ? left_behind->fn_ : nullptr),
          not_set_message_(not_set_message) {}
    HostSlot(const HostSlot&) = delete;
    HostSlot& operator=(const HostSlot&) = delete;

    // Replaces the stored callable. The previous one is destroyed after the lock is released
    // (by the last running call that still holds it). An empty `fn` empties the slot.
    void set(Fn fn) {
        std::shared_ptr<const Fn> next;
        if (fn) next = std::make_shared<const Fn>(std::move(fn));
        {
            std::unique_lock lock(mutex_);
            fn_.swap(next);
        }
    }
    void clear() { set(Fn{}); }

    // The stored callable, or null when the slot is empty. Call it without any lock held.
    std::shared_ptr<const Fn> get() const {
        std::shared_lock lock(mutex_);
        return fn_;
    }
    bool is_set() const { return get() != nullptr; }

    // The error of a call through an empty slot, e.g. "Modbus write callback not set".
    Error not_set_error() const { return Error::runtime(not_set_message_); }

private:
    mutable std::shared_mutex mutex_;
    std::shared_ptr<const Fn> fn_;
    const char* not_set_message_;
};

HostSlot<CanSendFn>& can_send_slot();                // "CAN TX callback not set"
HostSlot<CanReceiveFn>& can_receive_slot();          // "CAN FD read callback not set"
HostSlot<ModbusWriteFn>& modbus_write_slot();        // "Modbus write callback not set"
HostSlot<ModbusReadFn>& modbus_read_input_slot();    // "Modbus read input callback not set"
HostSlot<ModbusReadFn>& modbus_read_holding_slot();  // "Modbus read holding callback not set"

// Calls through a slot; an empty slot fails with its message.
Status call_modbus_write_callback(std::uint8_t slave_id, std::uint16_t address,
                                  std::span<const std::uint16_t> values);
Result<std::vector<std::uint16_t>> call_modbus_read_input_callback(std::uint8_t slave_id,
                                                                   std::uint16_t address,
                                                                   std::uint16_t count);
Result<std::vector<std::uint16_t>> call_modbus_read_holding_callback(std::uint8_t slave_id,
                                                                     std::uint16_t address,
                                                                     std::uint16_t count);

}  // namespace kx::host
