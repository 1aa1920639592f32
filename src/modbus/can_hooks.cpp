#include "modbus/can_hooks.hpp"

#include <fmt/format.h>

#include <memory>
#include <mutex>
#include <shared_mutex>
#include <utility>

#include "modbus/host_slots.hpp"
#include "modbus/op_text.hpp"
#include "modbus/reply_marks.hpp"
#include "utils/logging/log.hpp"
#include "utils/text_render.hpp"

namespace kx::modbus {

namespace {

// The transport steps are logged under the module that chooses between hooks and host callables.
constexpr const char* kLogTarget = "kx_tavi3_sdk::callback::callback_rs";

template <class Hook>
struct HookSlot {
    std::shared_mutex mutex;
    Hook hook;
};

struct RxHook {
    CanRxHook receive;
    CanReplyGuard guard;

    explicit operator bool() const { return static_cast<bool>(receive); }
    void swap(RxHook& other) {
        receive.swap(other.receive);
        std::swap(guard, other.guard);
    }
};

// Process-lifetime slots, never destroyed (worker threads may use them during exit).
HookSlot<CanTxHook>& tx_slot() {
    static auto* slot = new HookSlot<CanTxHook>;
    return *slot;
}

HookSlot<RxHook>& rx_slot() {
    static auto* slot = new HookSlot<RxHook>;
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

// The host's CAN callables are one process-wide link; its marks live as long as the slots.
ReplyMarks& host_reply_marks() {
    static auto* marks = new ReplyMarks;
    return *marks;
}

// One look at the host link for the drain: the receive callable's answer, if any, is thrown away.
Result<std::size_t> poll_host_link(std::uint8_t slave_id, std::uint32_t expected_can_id) {
    auto fn = host::can_receive_slot().get();
    if (!fn) return host::can_receive_slot().not_set_error();
    auto got = (*fn)(slave_id, expected_can_id, 1);
    if (!got.ok()) return std::move(got).error();
    return std::size_t{got->can_id != 0 && !got->data.empty() ? 1u : 0u};
}

// Without an adapter nothing has matched the host's answer to the request yet.
Status check_host_answer_id(std::uint32_t expected_can_id, const CanFrame& answer) {
    if (answer.can_id == 0 || answer.data.empty()) return {};  // "no answer" is judged later
    if (reply_key(answer.can_id) == reply_key(expected_can_id)) return {};
    return Error::runtime(fmt::format(
        "Invalid reply identifier: expected slave 0x{:02X} and master 0x{:02X}, got can_id "
        "0x{:08X}",
        (expected_can_id >> 16) & 0xFF, (expected_can_id >> 8) & 0xFF, answer.can_id));
}

}  // namespace

void set_can_tx_hook(CanTxHook hook) {
    replace(tx_slot(), std::move(hook));
}
void set_can_rx_hook(CanRxHook hook, CanReplyGuard guard) {
    replace(rx_slot(), RxHook{std::move(hook), std::move(guard)});
}

bool can_tx_hook_installed() {
    std::shared_lock lock(tx_slot().mutex);
    return static_cast<bool>(tx_slot().hook);
}

bool can_rx_hook_installed() {
    std::shared_lock lock(rx_slot().mutex);
    return static_cast<bool>(rx_slot().hook);
}

Status send_can_frame(std::uint8_t slave_id, std::uint32_t can_id, std::vector<std::uint8_t> data,
                      bool& handed_over) {
    handed_over = false;
    KX_DEBUG(kLogTarget, "CAN write: slave_id=0x{:X}, can_id=0x{:X}, data={}", slave_id, can_id,
             loggable_frame(data));
    {
        std::shared_lock lock(tx_slot().mutex);
        if (tx_slot().hook) {
            handed_over = true;
            return tx_slot().hook(slave_id, can_id, std::move(data));
        }
    }
    auto fn = host::can_send_slot().get();
    if (!fn) return host::can_send_slot().not_set_error();
    handed_over = true;
    return (*fn)(slave_id, can_id, data);
}

Result<CanFrame> receive_can_frame(std::uint8_t slave_id, std::uint32_t expected_can_id,
                                   std::uint32_t flag) {
    {
        std::shared_lock lock(rx_slot().mutex);
        if (rx_slot().hook) return rx_slot().hook.receive(slave_id, expected_can_id, flag);
    }
    auto fn = host::can_receive_slot().get();
    if (!fn) return host::can_receive_slot().not_set_error();
    auto answer = (*fn)(slave_id, expected_can_id, flag);
    if (answer.ok()) KX_TRY(check_host_answer_id(expected_can_id, *answer));
    return answer;
}

void abandon_can_reply(std::uint8_t slave_id, std::uint32_t expected_can_id) {
    {
        std::shared_lock lock(rx_slot().mutex);
        if (rx_slot().hook) {
            if (rx_slot().hook.guard.abandoned) {
                rx_slot().hook.guard.abandoned(slave_id, expected_can_id);
            }
            return;
        }
    }
    host_reply_marks().mark(expected_can_id);
}

Status settle_can_reply(std::uint8_t slave_id, std::uint32_t expected_can_id,
                        const rt::StopToken& token) {
    {
        std::shared_lock lock(rx_slot().mutex);
        if (rx_slot().hook) {
            if (!rx_slot().hook.guard.settle) return {};
            return rx_slot().hook.guard.settle(slave_id, expected_can_id, token);
        }
    }
    return settle_reply(
        host_reply_marks(), expected_can_id,
        [&](rt::Clock::time_point) { return poll_host_link(slave_id, expected_can_id); }, token);
}

void clear_host_can_reply_marks() {
    host_reply_marks().clear_all();
}

}  // namespace kx::modbus
