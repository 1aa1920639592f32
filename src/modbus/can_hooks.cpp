#include "modbus/can_hooks.hpp"

#include <memory>
#include <mutex>
#include <shared_mutex>
#include <utility>

#include "modbus/host_slots.hpp"
#include "modbus/op_text.hpp"
#include "utils/logging/log.hpp"
#include "utils/rust_fmt.hpp"

namespace kx::modbus {

namespace {

// The transport steps are logged under the module that chooses between hooks and host callables.
constexpr const char* kLogTarget = "kx_tavi3_sdk::callback::callback_rs";

template <class Hook>
struct HookSlot {
    std::shared_mutex mutex;
    Hook hook;
};

// Process-lifetime slots, never destroyed (worker threads may use them during exit).
HookSlot<CanTxHook>& tx_slot() {
    static auto* slot = new HookSlot<CanTxHook>;
    return *slot;
}

HookSlot<CanRxHook>& rx_slot() {
    static auto* slot = new HookSlot<CanRxHook>;
    return *slot;
}

template <class Hook>
void replace(HookSlot<Hook>& slot, Hook next) {
    {
        std::unique_lock lock(slot.mutex);
        slot.hook.swap(next);
    }
    // `next` now holds the previous hook; it is destroyed here, outside the lock.
}

}  // namespace

void set_can_tx_hook(CanTxHook hook) {
    replace(tx_slot(), std::move(hook));
}
void set_can_rx_hook(CanRxHook hook) {
    replace(rx_slot(), std::move(hook));
}

bool can_tx_hook_installed() {
    std::shared_lock lock(tx_slot().mutex);
    return static_cast<bool>(tx_slot().hook);
}

bool can_rx_hook_installed() {
    std::shared_lock lock(rx_slot().mutex);
    return static_cast<bool>(rx_slot().hook);
}

Status send_can_frame(std::uint8_t slave_id, std::uint32_t can_id, std::vector<std::uint8_t> data) {
    KX_DEBUG(kLogTarget, "CAN write: slave_id=0x{:X}, can_id=0x{:X}, data={}", slave_id, can_id,
             frame_touches_secret(data) ? std::string("<redacted>") : rust::hex_bytes(data));
    {
        std::shared_lock lock(tx_slot().mutex);
        if (tx_slot().hook) return tx_slot().hook(slave_id, can_id, std::move(data));
    }
    auto fn = host::can_send_slot().get();
    if (!fn) return host::can_send_slot().not_set_error();
    return (*fn)(slave_id, can_id, data);
}

Result<CanFrame> receive_can_frame(std::uint8_t slave_id, std::uint32_t expected_can_id,
                                   std::uint32_t flag) {
    {
        std::shared_lock lock(rx_slot().mutex);
        if (rx_slot().hook) return rx_slot().hook(slave_id, expected_can_id, flag);
    }
    auto fn = host::can_receive_slot().get();
    if (!fn) return host::can_receive_slot().not_set_error();
    return (*fn)(slave_id, expected_can_id, flag);
}

}  // namespace kx::modbus
