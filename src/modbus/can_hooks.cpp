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
#include "utils/runtime/fork.hpp"
#include "utils/text_render.hpp"

namespace kx::modbus {

namespace {

// The transport steps are logged under the module that chooses between hooks and host callables.
constexpr const char* kLogTarget = "kx_tavi3_sdk::callback::callback_rs";

template <class Hook>
struct HookSlot {
    std::shared_mutex mutex;
    Hook hook;
    // The hook is a forked child's refusal for the adapter its parent had opened.
    bool refuses_inherited = false;
};

struct RxHook {
    CanRxHook receive;
    std::shared_ptr<CanReplyLink> link;

    explicit operator bool() const { return static_cast<bool>(receive); }
    void swap(RxHook& other) {
        receive.swap(other.receive);
        link.swap(other.link);
    }
};

// Process-lifetime slots, never destroyed (worker threads may use them during exit). A call holds
// its slot's read lock while the adapter carries the frame, so a forked child gets slots of its
// own: it never waits for a call of its parent's threads. The adapter its parent had opened is
// the parent's, on the parent's line: until the child opens one itself, its hooks in the child
// refuse every frame.
template <class Hook>
HookSlot<Hook>* slot_after(const HookSlot<Hook>* left_behind, Hook refusal) {
    auto* slot = new HookSlot<Hook>;
    if (left_behind != nullptr && left_behind->hook) {
        slot->hook = std::move(refusal);
        slot->refuses_inherited = true;
    }
    return slot;
}

Error adapter_inherited() {
    return Error::runtime(
        "CAN FD adapter was inherited through fork and must be opened again in this process");
}

HookSlot<CanTxHook>& tx_slot() {
    static constinit rt::PerProcess<HookSlot<CanTxHook>> slot;
    return *slot.get([](HookSlot<CanTxHook>* left_behind) {
        return slot_after<CanTxHook>(
            left_behind, [](std::uint8_t, std::uint32_t, std::vector<std::uint8_t>) -> Status {
                return adapter_inherited();
            });
    });
}

HookSlot<RxHook>& rx_slot() {
    static constinit rt::PerProcess<HookSlot<RxHook>> slot;
    return *slot.get([](HookSlot<RxHook>* left_behind) {
        return slot_after<RxHook>(
            left_behind, {[](std::uint8_t, std::uint32_t, std::uint32_t) -> Result<CanFrame> {
                              return adapter_inherited();
                          },
                          nullptr});
    });
}

template <class Hook>
void replace(HookSlot<Hook>& slot, Hook next) {
    {
        std::unique_lock lock(slot.mutex);
        slot.hook.swap(next);
        slot.refuses_inherited = false;
    }
    // `next` now holds the previous hook; it is destroyed here, outside the lock.
}

// The host's CAN callables are one process-wide link: a reply is known by its slave and master
// bytes (the kit checks them), and a receive waits as long as the host makes it.
class HostCanReplyLink final : public CanReplyLink {
public:
    ReplyMarks& marks() override { return marks_; }

    // One call of the receive callable, which lasts as long as the host makes it: its answer,
    // if the request would take it, is dropped.
    Result<std::vector<CanFrame>> drop_reply_frames(std::uint8_t slave_id,
                                                    std::uint32_t expected_can_id,
                                                    rt::Clock::time_point) override {
        auto fn = host::can_receive_slot().get();
        if (!fn) return host::can_receive_slot().not_set_error();
        auto got = (*fn)(slave_id, expected_can_id, 1);
        if (!got.ok()) return std::move(got).error();
        std::vector<CanFrame> dropped;
        if (got->can_id != 0 && !got->data.empty() &&
            reply_key(got->can_id) == reply_key(expected_can_id)) {
            dropped.push_back(std::move(*got));
        }
        return dropped;
    }

    rt::Clock::duration receive_limit() const override { return serial::kLineQuietTime; }

private:
    ReplyMarks marks_;
};

const std::shared_ptr<HostCanReplyLink>& host_reply_link() {
    static constinit rt::PerProcess<std::shared_ptr<HostCanReplyLink>> link;
    return *link.get([](std::shared_ptr<HostCanReplyLink>*) {
        return new std::shared_ptr<HostCanReplyLink>(std::make_shared<HostCanReplyLink>());
    });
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
void set_can_rx_hook(CanRxHook hook, std::shared_ptr<CanReplyLink> link) {
    replace(rx_slot(), RxHook{std::move(hook), std::move(link)});
}

bool can_tx_hook_installed() {
    std::shared_lock lock(tx_slot().mutex);
    return static_cast<bool>(tx_slot().hook);
}

bool can_rx_hook_installed() {
    std::shared_lock lock(rx_slot().mutex);
    return static_cast<bool>(rx_slot().hook);
}

bool can_adapter_inherited() {
    std::shared_lock lock(tx_slot().mutex);
    return tx_slot().refuses_inherited;
}

Status send_can_frame(std::uint8_t slave_id, std::uint32_t can_id, std::vector<std::uint8_t> data,
                      bool& given_to_hook) {
    given_to_hook = false;
    KX_DEBUG(kLogTarget, "CAN write: slave_id=0x{:X}, can_id=0x{:X}, data={}", slave_id, can_id,
             loggable_frame(data));
    {
        std::shared_lock lock(tx_slot().mutex);
        if (tx_slot().hook) {
            given_to_hook = true;
            return tx_slot().hook(slave_id, can_id, std::move(data));
        }
    }
    auto fn = host::can_send_slot().get();
    if (!fn) return host::can_send_slot().not_set_error();
    given_to_hook = true;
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

std::shared_ptr<CanReplyLink> receiving_can_link() {
    {
        std::shared_lock lock(rx_slot().mutex);
        if (rx_slot().hook) return rx_slot().hook.link;
    }
    return host_reply_link();
}

void clear_host_can_reply_marks() {
    host_reply_link()->marks().clear_all();
}

}  // namespace kx::modbus
