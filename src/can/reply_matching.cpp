#include "can/reply_matching.hpp"

#include <utility>

#include "modbus/op_text.hpp"
#include "utils/text_render.hpp"

namespace kx::can {

bool exact_reply_match(std::uint32_t expected_id, std::uint32_t got_id) {
    return slave_of(got_id) == slave_of(expected_id) && master_of(got_id) == master_of(expected_id);
}

bool zqwl_reply_match(std::uint32_t expected_id, std::uint32_t got_id) {
    const std::uint8_t slave = slave_of(expected_id);
    const std::uint8_t master = master_of(got_id);
    return slave_of(got_id) == slave &&
           (master == 1 || master == master_of(expected_id) || master == slave);
}

int rx_attempts(bool dfu, int normal_attempts) {
    return dfu ? 200 : normal_attempts;
}

std::chrono::milliseconds rx_backoff(int attempt) {
    if (attempt < 5) return std::chrono::milliseconds(1);
    if (attempt < 10) return std::chrono::milliseconds(2);
    return std::chrono::milliseconds(3);
}

modbus::CanFrame run_rx_loop(const RxLoop& loop) {
    for (int k = 0; k < loop.attempts; ++k) {
        Result<std::optional<RxFrame>> fetched = loop.fetch(k);
        if (!fetched.ok()) {
            if (loop.on_fetch_error) loop.on_fetch_error(fetched.error());
            return {};
        }
        if (!fetched->has_value()) {
            loop.sleep(rx_backoff(k));
            continue;
        }
        RxFrame& frame = **fetched;
        if (loop.on_received) loop.on_received(frame);
        if (loop.matches(frame)) {
            if (loop.on_matched) loop.on_matched(frame);
            return modbus::CanFrame{frame.can_id, std::move(frame.data)};
        }
        // A frame for someone else is dropped; the next attempt reads again without sleeping.
        if (loop.on_rejected) loop.on_rejected(frame);
    }
    if (loop.on_exhausted) loop.on_exhausted();
    return {};
}

modbus::CanReplyGuard adapter_reply_guard(modbus::ReplyMarks& marks, DropReplyFrames drop) {
    modbus::CanReplyGuard guard;
    guard.abandoned = [&marks](std::uint8_t, std::uint32_t expected_can_id) {
        marks.mark(expected_can_id);
    };
    guard.settle = [&marks, drop = std::move(drop)](std::uint8_t, std::uint32_t expected_can_id,
                                                    const rt::StopToken& token) {
        return modbus::settle_reply(
            marks, expected_can_id,
            [&](rt::Clock::time_point until) { return drop(expected_can_id, until); }, token);
    };
    return guard;
}

}  // namespace kx::can
