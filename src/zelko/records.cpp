/*
 * Turns device records into readable text for display. The public formatters mostly fill one fmt
 * template each, taking list, optional and code texts from the small helpers above them. Raw
 * numbers are kept beside the names derived from them in the system status, so a code without a
 * name can still be read. Doubled braces in the templates are fmt's escape for a literal brace.
 */
#include "zelko/records.hpp"

#include <fmt/format.h>

#include <array>
#include <string_view>

#include "proto/zelko/enum_traits.hpp"
#include "utils/text_render.hpp"
#include "zelko/api/touch/tavi3_touch_map.hpp"

namespace kx::zelko {

namespace {

std::string two_decimals(float v) {
    return text::fixed_f32(v, 2);
}

// The separator goes before every item but the first, so an empty list gives an empty string and
// no trailing comma appears.
template <class T, class Render>
std::string join(const std::vector<T>& items, Render render) {
    std::string out;
    for (std::size_t i = 0; i < items.size(); ++i) {
        if (i > 0) out += ", ";
        out += render(items[i]);
    }
    return out;
}

// Gives `join` a single function to deduce from; std::to_string is overloaded and could not be
// passed by name.
std::string decimal(std::uint16_t v) {
    return std::to_string(v);
}

std::string_view system_state_name(std::uint8_t state) {
    switch (state) {
        case 0:
            return "Normal";
        case 1:
            return "Fault";
        default:
            return "Unknown";
    }
}

std::string_view system_error_name(std::uint8_t code) {
    switch (code) {
        case 0:
            return "None";
        case 1:
            return "CommError";
        case 2:
            return "NoCalibration";
        case 3:
            return "TempAbnormal";
        default:
            return "Unknown";
    }
}

// Status-word fault bits in the order the summary names them.
struct FaultBit {
    std::uint16_t mask;
    std::string_view name;
};
constexpr std::array<FaultBit, 6> kFaultBits{{{0x0001, "OC(OverCurrent)"},
                                              {0x0002, "OV(OverVoltage)"},
                                              {0x0004, "UV(UnderVoltage)"},
                                              {0x0008, "OT(OverTemp)"},
                                              {0x0010, "CurrentSpike"},
                                              {0x0100, "Stall"}}};
// The six masks above combined: 0x1F for the low five and 0x0100 for the stall. It must change
// together with the table, since a bit present only here would report a fault with an empty name
// list.
constexpr std::uint16_t kFaultMask = 0x011F;
// The complement of the fault mask within 16 bits, so every status bit is shown either as a fault
// or as state.
constexpr std::uint16_t kStateMask = 0xFEE0;

std::string word_list(const std::vector<std::uint16_t>& words) {
    return "[" + join(words, decimal) + "]";
}

template <class E>
std::string debug_option(const std::optional<E>& value) {
    if (!value) return "None";
    return fmt::format("Some({})", proto::display_name(*value));
}

// Being no template, this overload wins for strings, which are quoted rather than passed to
// display_name.
std::string debug_option(const std::optional<std::string>& value) {
    if (!value) return "None";
    return fmt::format("Some({})", text::quoted_text(*value));
}

}  // namespace

std::string format_serial_port_cfg(const SerialPortCfg& cfg) {
    return fmt::format("SerialPortCfg {{ slave_id: {}, baudrate: {} }}", cfg.slave_id,
                       cfg.baudrate);
}

std::string format_device_info(const DeviceInfo& info) {
    return fmt::format(
        "DeviceInfo {{ sku_type: {}, hand_type: {}, hardware_type: {}, serial_number: {}, "
        "firmware_version: {}, hardware_version: {} }}",
        info.sku_type, info.hand_type, info.hardware_type, info.serial_number,
        info.firmware_version, info.hardware_version);
}

std::string format_fingertip_pose(const FingertipPose& p) {
    return fmt::format("FingertipPose {{ x: {}, y: {}, z: {}, rx: {}, ry: {}, rz: {} }}",
                       two_decimals(p.x), two_decimals(p.y), two_decimals(p.z), two_decimals(p.rx),
                       two_decimals(p.ry), two_decimals(p.rz));
}

// State and error appear as number and name, such as 1(Fault) or 3(TempAbnormal); an unlisted 9
// becomes 9(Unknown).
std::string format_tavi3_system_status(const Tavi3SystemStatus& s) {
    return fmt::format(
        "Tavi3SystemStatus {{ state: {}({}), error: {}({}), current: {}mA, voltage: {}V, "
        "power: {}W, temp: {}°C }}",
        s.system_state, system_state_name(s.system_state), s.error_code,
        system_error_name(s.error_code), s.current_ma, s.voltage_v, s.power_w, s.temperature_c);
}

// Takes one status word per motor and numbers motors from 0 by position. For {0x0000, 0x0203}
// motor 0 is skipped; motor 1 has fault bits 0x0003 and state 0x0200, so the text is "1 fault(s):
// M1: FAULT[OC(OverCurrent)+OV(OverVoltage)](state=0x0200)".
std::string motor_fault_names(const std::vector<std::uint16_t>& statuses) {
    std::vector<std::string> items;
    for (std::size_t i = 0; i < statuses.size(); ++i) {
        const std::uint16_t s = statuses[i];
        // Bits outside the fault mask alone do not list a motor, so 0x0200 counts as OK.
        if ((s & kFaultMask) == 0) continue;
        std::string names;
        for (const FaultBit& bit : kFaultBits) {
            if ((s & bit.mask) == 0) continue;
            if (!names.empty()) names += '+';
            names += bit.name;
        }
        items.push_back(fmt::format("M{}: FAULT[{}](state=0x{:04X})", i, names, s & kStateMask));
    }
    // The count below is of faulty motors, not of fault bits. An empty input also lands here, as
    // "All 0 motors OK".
    if (items.empty()) return fmt::format("All {} motors OK", statuses.size());
    return fmt::format("{} fault(s): {}", items.size(),
                       join(items, [](const std::string& t) { return t; }));
}

// The status words are printed in decimal and again decoded in the last line, so 0x0203 shows as
// 515 in the first list.
std::string format_tavi3_motor_status_data(const Tavi3MotorStatusData& d) {
    return fmt::format(
        "Tavi3MotorStatusData {{\n"
        "  statuses: {},\n"
        "  positions: [{}],\n"
        "  velocities: [{}],\n"
        "  currents: [{}],\n"
        "  errors: {}\n"
        "{}\n"
        "}}",
        join(d.statuses, decimal), join(d.positions, two_decimals),
        join(d.velocities, two_decimals), join(d.currents, two_decimals), join(d.errors, decimal),
        motor_fault_names(d.statuses));
}

std::string format_tavi3_touch_data(const Tavi3TouchData& data) {
    std::string out = "Tavi3TouchData {\n  summary: " + word_list(data.summary);
    for (std::size_t i = 0; i < data.modules.size(); ++i) {
        // Modules are matched to names by position. Data with more modules than the map is still
        // printed in full, the surplus under "Unknown", without reading past the map.
        const std::string_view name =
            i < kTouchModules.size() ? kTouchModules[i].name : std::string_view("Unknown");
        // The bracketed number is the count of words in the module, and the words follow.
        out +=
            fmt::format("\n  {}[{}]: {}", name, data.modules[i].size(), word_list(data.modules[i]));
    }
    out += "\n}";
    return out;
}

// The slave id is in two-digit hexadecimal, so 126 appears as 0x7E. Optional fields read None when
// unset and Some(...) otherwise, which keeps a missing serial number distinct from an empty one.
std::string format_detected_device(const DetectedDevice& d) {
    return fmt::format(
        "DetectedDevice(protocol={}, port='{}', slave_id=0x{:02X}, baudrate={}, "
        "touch_vendor={}, sn={}, hw_ver={})",
        d.protocol_type, d.port_name, d.slave_id, d.baudrate, debug_option(d.touch_vendor),
        debug_option(d.serial_number), debug_option(d.hardware_version));
}

// An explicit list: a hardware type added to the enum counts as having no touch until it is named
// here.
bool is_touch_hardware(proto::ZelkoHardwareType type) {
    using T = proto::ZelkoHardwareType;
    return type == T::Tavi3VexarTouch || type == T::Tavi3VexarViveviRodur ||
           type == T::Tavi3TolinTouch || type == T::Tavi3DalmTouch;
}

}  // namespace kx::zelko
