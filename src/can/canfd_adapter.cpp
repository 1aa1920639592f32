/*
 * Connects a CAN FD adapter to the Modbus layer and runs the polling send and receive that adapter
 * kinds share. Opening a channel installs a transmit hook, a receive hook and a reply link, all
 * bound to that channel's number. A send takes the mutex for one transmit; a receive takes it anew
 * for each fetch, until a matching reply, a read error or the last attempt ends the call. The
 * texts, attempt counts and read bound come from the rules given at construction.
 */
#include "can/canfd_adapter.hpp"

#include <fmt/format.h>

#include <memory>
#include <utility>

#include "can/reply_matching.hpp"
#include "modbus/can_hooks.hpp"
#include "modbus/op_text.hpp"
#include "utils/logging/log.hpp"

namespace kx::can {

namespace {

// One receive call, as its log lines see it.
struct ReceiveCall {
    std::uint8_t slave_id;
    std::uint32_t expected_can_id;
    bool dfu;
    int attempts;
};

// A receive text with the fields of the call (and of the frame, when there is one) filled in.
std::string receive_line(std::string_view text, const ReceiveCall& call,
                         const RxFrame* frame = nullptr) {
    // Without a frame the frame fields come from id 0 and empty data, so a text that names them
    // still formats.
    const std::uint32_t id = frame ? frame->can_id : 0;
    // The arguments are named, so a text may use them in any order and leave some out; a name that
    // is not listed here makes fmt throw.
    return fmt::format(
        fmt::runtime(text), fmt::arg("slave_id", call.slave_id),
        fmt::arg("expected_can_id", call.expected_can_id),
        fmt::arg("expected_slave", slave_of(call.expected_can_id)),
        fmt::arg("expected_master", master_of(call.expected_can_id)), fmt::arg("dfu", call.dfu),
        fmt::arg("attempts", call.attempts), fmt::arg("ms", call.attempts * 2),
        fmt::arg("can_id", id), fmt::arg("slave", slave_of(id)), fmt::arg("master", master_of(id)),
        fmt::arg("payload_len", id & 0xFF),
        fmt::arg("data", frame ? modbus::loggable_frame(frame->data) : std::string()));
}

}  // namespace

// The adapter's side of a request that takes only the answer to itself, for one channel.
class CanFdAdapter::ReplyLink final : public modbus::CanReplyLink {
public:
    // Holds the adapter by reference, and the hooks capture it by pointer, so the adapter must
    // outlive both.
    ReplyLink(CanFdAdapter& adapter, std::uint8_t channel) : adapter_(adapter), channel_(channel) {}
    modbus::ReplyMarks& marks() override { return adapter_.marks_; }
    Result<std::vector<modbus::CanFrame>> drop_reply_frames(std::uint8_t,
                                                            std::uint32_t expected_can_id,
                                                            rt::Clock::time_point until) override {
        return adapter_.drop_reply_frames(channel_, expected_can_id, until);
    }
    rt::Clock::duration receive_limit() const override { return adapter_.receive_limit(); }

private:
    CanFdAdapter& adapter_;
    const std::uint8_t channel_;
};

Status CanFdAdapter::open(const CanFdChannel& channel, std::uint32_t arb_baudrate,
                          std::uint32_t data_baudrate) {
    // The hooks are set only after the device has opened; on failure this function returns without
    // touching them.
    KX_TRY(open_device(channel, arb_baudrate, data_baudrate));
    // Copied because the hooks are called after this function returns, when the channel reference
    // may no longer be valid.
    const std::uint8_t number = channel.number;
    modbus::set_can_tx_hook([this, number](std::uint8_t slave_id, std::uint32_t can_id,
                                           std::vector<std::uint8_t> data) {
        return send(number, slave_id, can_id, std::move(data));
    });
    modbus::set_can_rx_hook(
        [this, number](std::uint8_t slave_id, std::uint32_t expected_can_id, std::uint32_t flag) {
            return receive(number, slave_id, expected_can_id, flag);
        },
        std::make_shared<ReplyLink>(*this, number));
    return {};
}

PollingCanFdAdapter::PollingCanFdAdapter(AdapterTime time, const CanFdKindRules& rules)
    : CanFdAdapter(std::move(time), rules.masters), rules_(rules) {}

rt::Clock::duration PollingCanFdAdapter::receive_limit() const {
    // The worst case of the receive loop: every attempt uses up one full read and one longest
    // back-off.
    return rx_attempts(dfu_mode(), rules_.rx_attempts) * (rules_.read_bound + kLongestRxBackoff);
}

Error PollingCanFdAdapter::send_error(const Error& e) const {
    return Error::runtime(fmt::format("{} CANFD send error: {}", rules_.kind_name, e.message));
}

Status PollingCanFdAdapter::send(std::uint8_t channel, std::uint8_t slave_id, std::uint32_t can_id,
                                 std::vector<std::uint8_t> data) {
    // Logged before the lock is taken, so with several threads the order of these lines may differ
    // from the order of transmission. The data must also be formatted before it is moved away
    // below.
    KX_DEBUG(rules_.log_target, "{} CANFD TX: slave_id=0x{:02X}, can_id=0x{:08X}, data={}",
             rules_.kind_name, slave_id, can_id, modbus::loggable_frame(data));
    std::lock_guard lock(mutex_);
    return transmit(channel, can_id, std::move(data));
}

Result<modbus::CanFrame> PollingCanFdAdapter::receive(std::uint8_t channel, std::uint8_t slave_id,
                                                      std::uint32_t expected_can_id,
                                                      std::uint32_t /*flag*/) {
    // Read once, so that the attempt count and the logged flag agree even if the mode changes
    // during the call.
    const bool dfu = dfu_mode();
    const ReceiveCall call{slave_id, expected_can_id, dfu, rx_attempts(dfu, rules_.rx_attempts)};
    KX_DEBUG(rules_.log_target, "{}", receive_line(rules_.waiting_text, call));
    for (int k = 0; k < call.attempts; ++k) {
        // The lock covers a single fetch and is released before the back-off, so a send from
        // another thread can get in between attempts.
        Result<std::optional<RxFrame>> fetched = [&] {
            std::lock_guard lock(mutex_);
            return fetch_frame(channel, expected_can_id, k);
        }();
        if (!fetched.ok()) {
            if (rules_.warns_on_read_error) {
                KX_WARN(rules_.log_target, "{} CANFD receive error: {}", rules_.kind_name,
                        fetched.error().message);
            }
            // A read error ends the call at once with an empty frame, the same result as a
            // timeout, so the caller can't tell the two apart.
            return modbus::CanFrame{};
        }
        if (!fetched->has_value()) {
            // The pause follows the attempt index, which dropped frames advance too.
            sleep(rx_backoff(k));
            continue;
        }
        RxFrame& frame = **fetched;
        KX_DEBUG(rules_.log_target, "{}", receive_line(rules_.received_text, call, &frame));
        // A frame that does not match still costs an attempt: with 3 attempts, three foreign
        // frames in a row end the call as a timeout.
        if (is_reply(expected_can_id, frame.can_id)) {
            if (!rules_.matched_text.empty()) {
                KX_DEBUG(rules_.log_target, "{}", receive_line(rules_.matched_text, call));
            }
            // The data is moved out only now, after the log line above has read it.
            return modbus::CanFrame{frame.can_id, std::move(frame.data)};
        }
        // A frame for someone else is dropped; the next attempt reads again without sleeping.
    }
    // Reached only when the attempts are used up; a match or a read error returns earlier and
    // skips this.
    forget_held_frames();
    KX_DEBUG(rules_.log_target, "{}", receive_line(rules_.timeout_text, call));
    return modbus::CanFrame{};
}

}  // namespace kx::can
