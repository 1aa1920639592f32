#include "can/canfd_adapter.hpp"

#include <utility>

#include "can/reply_matching.hpp"
#include "modbus/can_hooks.hpp"

namespace kx::can {

Status CanFdAdapter::open(const CanFdChannel& channel, std::uint32_t arb_baudrate,
                          std::uint32_t data_baudrate) {
    KX_TRY(open_device(channel, arb_baudrate, data_baudrate));
    const std::uint8_t number = channel.number;
    modbus::set_can_tx_hook([this, number](std::uint8_t slave_id, std::uint32_t can_id,
                                           std::vector<std::uint8_t> data) {
        return send(number, slave_id, can_id, std::move(data));
    });
    modbus::set_can_rx_hook(
        [this, number](std::uint8_t slave_id, std::uint32_t expected_can_id, std::uint32_t flag) {
            return receive(number, slave_id, expected_can_id, flag);
        },
        adapter_reply_guard(
            marks_, [this, number](std::uint32_t expected_can_id, rt::Clock::time_point until) {
                return drop_reply_frames(number, expected_can_id, until);
            }));
    return {};
}

}  // namespace kx::can
