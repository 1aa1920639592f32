/*
 * Writes a hand's factory key and its serial number. Each operation first refuses a context
 * without a bus of its own, then packs the text into words and sends them in one register write,
 * whose status it returns.
 */
#include "zelko/api/factory/factory.hpp"

#include "modbus/device_ctx.hpp"
#include "proto/zelko/reg_addr_tavi3.hpp"
#include "utils/logging/log.hpp"
#include "utils/string_utils.hpp"
#include "zelko/transport_kind.hpp"

namespace kx::zelko {

namespace {

constexpr const char* kLogTarget = "kx_tavi3_sdk::zelko::api::factory";

constexpr auto kFactoryKeyRegister = static_cast<std::uint16_t>(proto::RegAddrTavi3::FactoryKey);
constexpr auto kSetSerialNumberRegister =
    static_cast<std::uint16_t>(proto::RegAddrTavi3::SetSerialNumber);

Status require_own_bus(const DeviceState& state) {
    if (has_rtu_client(state) || is_canfd_context(state)) return {};
    return Error::runtime("Operation requires Modbus or CAN FD protocol");
}

}  // namespace

Status factory_set_key(DeviceState& state, std::uint8_t slave_id, const std::string& operation_key,
                       const rt::StopToken& token) {
    // Returns the refusal at once, before the key is packed or sent.
    KX_TRY(require_own_bus(state));
    const auto words = string_to_registers(operation_key);
    // A repeat is harmless to the content: it puts the same words in the same registers.
    return modbus::write_multiple_registers(state.bus, slave_id, kFactoryKeyRegister, words,
                                            /*retry=*/true, token);
}

Status factory_set_device_sn(DeviceState& state, std::uint8_t slave_id, const std::string& sn,
                             const rt::StopToken& token) {
    KX_TRY(require_own_bus(state));
    // Recorded before the write, so the line shows an attempt and not that the hand took the
    // number.
    KX_INFO(kLogTarget, "Setting Tavi3 device SN: {}, addr: {}", sn, kSetSerialNumberRegister);
    const auto words = string_to_registers(sn);
    return modbus::write_multiple_registers(state.bus, slave_id, kSetSerialNumberRegister, words,
                                            /*retry=*/false, token);
}

}  // namespace kx::zelko
