/*
 * Writes and reads the block of zero offsets, converting between degrees and signed hundredths at
 * the edge. The write runs at once on the state's bus, while the read is split into a call to
 * carry out and a decoder for its reply.
 */
#include "zelko/api/settings/tavi3_calibration.hpp"

#include <utility>

#include "modbus/device_ctx.hpp"
#include "zelko/api/motor/motor_scaling.hpp"
#include "zelko/api/motor/tavi3_block_addresses.hpp"

namespace kx::zelko {

namespace {

constexpr std::uint16_t kZeroOffsetRegister = address_of(proto::RegAddrTavi3::MotorZeroOffsetBase);
constexpr auto kZeroOffsetCount = static_cast<std::uint16_t>(kJointCount);

}  // namespace

Status set_zero_position(DeviceState& state, std::uint8_t slave_id,
                         const std::vector<float>& offsets_deg, const rt::StopToken& token) {
    // 22 offsets from register 60 would end at 81, one past the block.
    if (offsets_deg.empty() || offsets_deg.size() > kJointCount) {
        return Error::runtime(
            "offsets_deg length must be between 1 and 21 (matching the hand SKU DOF count)");
    }
    // The list's length sets the span: 5 offsets fill registers 60 to 64. The values are absolute,
    // so a repeated attempt stores the same offsets.
    return modbus::write_multiple_registers(state.bus, slave_id, kZeroOffsetRegister,
                                            to_centi_i16_registers(offsets_deg), /*retry=*/true,
                                            token);
}

modbus::RegisterCall zero_position_read_call(std::uint8_t slave_id) {
    return modbus::read_holding_call(slave_id, kZeroOffsetRegister, kZeroOffsetCount,
                                     modbus::Delivery::Retried);
}

Result<std::vector<float>> zero_position_reply(RegisterReply reply, const std::uint8_t&) {
    if (!reply.ok()) return std::move(reply).error();
    return centi_i16_registers_to_f32(*reply);
}

}  // namespace kx::zelko
