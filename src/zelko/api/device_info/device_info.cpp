#include "zelko/api/device_info/device_info.hpp"

#include <fmt/format.h>

#include "modbus/device_ctx.hpp"
#include "utils/logging/log.hpp"
#include "utils/runtime/own_deadline.hpp"
#include "zelko/api/device_info/tavi3_device_regs.hpp"
#include "zelko/api/settings/tavi3_limits.hpp"
#include "zelko/config.hpp"

namespace kx::zelko {

namespace {

constexpr const char* kLogTarget = "kx_tavi3_sdk::zelko::api::device_info";

using proto::TouchVendor;
using proto::ZelkoHardwareType;

// The models sold with and without tactile sensors. VexarViveviRodur has no plain twin: it is
// told by its model, not by a touch vendor.
struct TouchModel {
    ZelkoHardwareType touch;
    ZelkoHardwareType plain;
};
constexpr TouchModel kTouchModels[] = {
    {ZelkoHardwareType::Tavi3VexarTouch, ZelkoHardwareType::Tavi3Vexar},
    {ZelkoHardwareType::Tavi3TolinTouch, ZelkoHardwareType::Tavi3Tolin},
    {ZelkoHardwareType::Tavi3DalmTouch, ZelkoHardwareType::Tavi3Dalm},
};

// A failed read whose error is a stop must end the sequence; any other failure is a fallback.
bool is_stop(const Error& e) {
    return e.is_cancelled();
}

// Between two reads: the host-callable and CAN FD transports are no stop points of their own.
Status check_stop(const rt::StopToken& token) {
    if (token.stop_requested()) return Error::cancelled();
    return {};
}

// The vendor fallback shared by the identity read and resolve_touch_vendor. `hardware_type` is
// the type the caller has come to so far; it is lowered (result and cache) when neither the
// hand nor the cache knows a vendor. The vendor found is cached.
Result<TouchVendor> vendor_or_fallback(DeviceState& state, std::uint8_t slave_id,
                                       ZelkoHardwareType& hardware_type,
                                       const rt::StopToken& token) {
    auto read = read_touch_vendor(state, slave_id, token);
    if (!read.ok() && is_stop(read.error())) return std::move(read).error();
    TouchVendor vendor = read.ok() ? *read : TouchVendor::Unknown;
    if (vendor == TouchVendor::Unknown) {
        vendor = state.slaves.at(slave_id).slave_settings.touch_vendor;
        if (vendor == TouchVendor::Unknown) {
            hardware_type = plain_hardware_type(hardware_type);
            if (SlaveState* s = state.slaves.mut(slave_id)) {
                s->slave_settings.hw_type = hardware_type;
            }
        }
    }
    if (SlaveState* s = state.slaves.mut(slave_id)) s->slave_settings.touch_vendor = vendor;
    return vendor;
}

// A text read whose failure gives the empty text.
Result<std::string> text_or_empty(Result<std::string> read) {
    if (read.ok()) return read;
    if (is_stop(read.error())) return std::move(read).error();
    return std::string{};
}

// The presence a probe's read tells: the word, when the read succeeded with a non-zero first
// word; nothing for a failed read (its error dropped), an empty reply or a zero word. A stop
// passes unchanged.
Result<std::optional<std::uint16_t>> presence_of(Result<std::vector<std::uint16_t>> words) {
    if (!words.ok()) {
        if (is_stop(words.error())) return std::move(words).error();
        return std::optional<std::uint16_t>{};
    }
    if (words->empty() || words->front() == 0) return std::optional<std::uint16_t>{};
    return std::optional<std::uint16_t>{words->front()};
}

}  // namespace

ZelkoHardwareType plain_hardware_type(ZelkoHardwareType hardware_type) {
    for (const TouchModel& model : kTouchModels) {
        if (model.touch == hardware_type) return model.plain;
    }
    return hardware_type;
}

TouchVendor touch_vendor_from_word(std::uint16_t word) {
    switch (word & 0xFF) {
        case 1:
            return TouchVendor::Pressure;
        case 2:
            return TouchVendor::Matrix;
        default:
            return TouchVendor::Unknown;
    }
}

Result<DeviceInfo> read_device_info(DeviceState& state, std::uint8_t slave_id,
                                    const rt::StopToken& token) {
    DeviceInfo info;

    KX_TRY(check_stop(token));
    auto sn = text_or_empty(read_serial_number(state, slave_id, token));
    if (!sn.ok()) return std::move(sn).error();
    info.serial_number = std::move(*sn);

    // An empty serial number names no model: keep the one cached (read earlier or set by hand).
    ZelkoHardwareType hardware_type = info.serial_number.empty()
                                          ? state.slaves.at(slave_id).slave_settings.hw_type
                                          : hardware_type_from_sn(info.serial_number);
    if (SlaveState* s = state.slaves.mut(slave_id)) s->slave_settings.hw_type = hardware_type;

    KX_TRY(check_stop(token));
    auto vendor = vendor_or_fallback(state, slave_id, hardware_type, token);
    if (!vendor.ok()) return std::move(vendor).error();
    info.hardware_type = hardware_type;

    KX_TRY(check_stop(token));
    auto fw = text_or_empty(read_firmware_version(state, slave_id, token));
    if (!fw.ok()) return std::move(fw).error();
    info.firmware_version = std::move(*fw);

    KX_TRY(check_stop(token));
    auto hw = text_or_empty(read_hardware_version(state, slave_id, token));
    if (!hw.ok()) return std::move(hw).error();
    info.hardware_version = std::move(*hw);

    KX_TRY(check_stop(token));
    auto side = read_hand_type(state, slave_id, token);
    if (!side.ok() && is_stop(side.error())) return std::move(side).error();
    const bool right = side.ok() && *side == kHandRight;
    info.sku_type = right ? proto::SkuType::MediumRight : proto::SkuType::MediumLeft;
    info.hand_type = right ? proto::HandType::Right : proto::HandType::Left;

    KX_TRY(check_stop(token));
    Status limits = refresh_joint_position_limits(state, slave_id, token);
    if (!limits.ok() && is_stop(limits.error())) return std::move(limits).error();

    return info;
}

Result<DeviceInfo> get_device_info(DeviceState& state, std::uint8_t slave_id,
                                   const rt::StopToken& token) {
    KX_INFO(kLogTarget, "slave[{}] get_device_info", slave_id);
    return read_device_info(state, slave_id, token);
}

Result<DeviceInfo> read_detected_device_info(DeviceState& state, std::uint8_t slave_id,
                                             rt::Clock::time_point deadline,
                                             const rt::StopToken& token) {
    const rt::StopToken scope = token.child_with_deadline(deadline);
    return rt::deadline_as_timeout(read_device_info(state, slave_id, scope), token, scope,
                                   fmt::format("slave[{}] read_device_info timed out", slave_id));
}

Result<std::optional<std::uint16_t>> probe_slave_id(DeviceState& state, std::uint8_t slave_id,
                                                    rt::Clock::duration bound,
                                                    const rt::StopToken& token) {
    auto words = modbus::read_presence(state.bus, slave_id, bound, token);
    if (!words.ok() && words.error().kind == ErrorKind::TimedOut) {
        return Error::timed_out(fmt::format("slave[{}] probe_slave_id timed out", slave_id));
    }
    return presence_of(std::move(words));
}

Result<std::optional<std::uint16_t>> probe_slave_id(DeviceState& state, std::uint8_t slave_id,
                                                    const rt::StopToken& token) {
    return presence_of(modbus::read_presence(state.bus, slave_id, std::nullopt, token));
}

Result<TouchVendor> read_touch_vendor(DeviceState& state, std::uint8_t slave_id,
                                      const rt::StopToken& token) {
    auto words =
        modbus::read_holding_registers(state.bus, slave_id, kTouchVendorRegister, 1, token);
    if (!words.ok()) return std::move(words).error();
    if (words->empty()) {
        return Error::runtime("No value returned when reading touch vendor register");
    }
    return touch_vendor_from_word(words->front());
}

Result<TouchVendor> resolve_touch_vendor(DeviceState& state, std::uint8_t slave_id,
                                         const rt::StopToken& token) {
    ZelkoHardwareType hardware_type = state.slaves.at(slave_id).slave_settings.hw_type;
    return vendor_or_fallback(state, slave_id, hardware_type, token);
}

Result<std::string> read_device_sn(DeviceState& state, std::uint8_t slave_id,
                                   const rt::StopToken& token) {
    auto sn = read_serial_number(state, slave_id, token);
    if (!sn.ok()) return sn;
    const ZelkoHardwareType hardware_type = hardware_type_from_sn(*sn);
    if (SlaveState* s = state.slaves.mut(slave_id)) s->slave_settings.hw_type = hardware_type;
    return sn;
}

}  // namespace kx::zelko
