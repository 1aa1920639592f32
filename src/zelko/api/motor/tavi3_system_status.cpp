/*
 * Pairs the read calls for the system block and the motor online mask with the functions that turn
 * their replies into values, leaving the word layout to the status decoders.
 */
#include "zelko/api/motor/tavi3_system_status.hpp"

#include <string>
#include <utility>

#include "zelko/api/motor/tavi3_block_addresses.hpp"
#include "zelko/api/motor/tavi3_status_decode.hpp"

namespace kx::zelko {

namespace {

constexpr std::uint16_t kOnlineMaskWords = 2;

}  // namespace

modbus::RegisterCall system_status_read_call(std::uint8_t slave_id) {
    return modbus::read_input_call(slave_id, kSystemStatusRegister, kSystemStatusWords);
}

Result<Tavi3SystemStatus> system_status_reply(RegisterReply reply, const std::uint8_t&) {
    // A cancelled read keeps its own error, so the caller can tell a stop from a failed read.
    // Other read errors and short replies fall through to the one fixed message at the end.
    if (!reply.ok() && reply.error().is_cancelled()) return std::move(reply).error();
    if (reply.ok()) {
        Result<Tavi3SystemStatus> status = decode_system_status(*reply);
        if (status.ok()) return status;
    }
    return Error::runtime(std::string(kSystemStatusReadFailed));
}

modbus::RegisterCall motor_online_read_call(std::uint8_t slave_id) {
    return modbus::read_input_call(slave_id, kMotorOnlineRegister, kOnlineMaskWords);
}

Result<std::uint32_t> motor_online_reply(RegisterReply reply, const std::uint8_t&) {
    if (!reply.ok()) return std::move(reply).error();
    return decode_motor_online_mask(*reply);
}

}  // namespace kx::zelko
