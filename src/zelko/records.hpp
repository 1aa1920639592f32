// The records the kit hands to Python (and takes back from it): the identity of a hand, the
// system status, a tactile sample, a fingertip pose, a serial setting, a found hand and a found
// ZQWL adapter, together with their text forms. The motor status record and the collision
// protection settings live in zelko/structs.hpp with the device core that keeps them.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "proto/zelko/enums.hpp"
#include "zelko/structs.hpp"

namespace kx::zelko {

struct SerialPortCfg {
    std::uint8_t slave_id = 0;
    proto::Baudrate baudrate = proto::Baudrate::Baud1Mbps;
};

struct DeviceInfo {
    proto::SkuType sku_type = proto::SkuType::MediumRight;
    proto::HandType hand_type = proto::HandType::Left;
    proto::ZelkoHardwareType hardware_type = proto::ZelkoHardwareType::Tavi3Vexar;
    std::string serial_number;
    std::string firmware_version;
    std::string hardware_version;
};

// One tactile sample: the summary registers and one list per tactile module, in module order.
struct Tavi3TouchData {
    std::vector<std::uint16_t> summary;
    std::vector<std::vector<std::uint16_t>> modules;
};

struct FingertipPose {
    float x = 0.0f;
    float y = 0.0f;
    float z = 0.0f;
    float rx = 0.0f;
    float ry = 0.0f;
    float rz = 0.0f;
};

// Registers 1800..1804: state and error code share the first register (high and low byte).
struct Tavi3SystemStatus {
    std::uint8_t system_state = 0;
    std::uint8_t error_code = 0;
    std::uint16_t current_ma = 0;
    std::uint16_t voltage_v = 0;
    std::uint16_t power_w = 0;
    std::uint16_t temperature_c = 0;
};

// A hand found by discovery.
struct DetectedDevice {
    proto::ZelkoProtocolType protocol_type = proto::ZelkoProtocolType::Auto;
    std::string port_name;
    std::uint8_t slave_id = 0;
    proto::Baudrate baudrate = proto::Baudrate::Baud1Mbps;
    std::uint32_t data_baudrate = 0;  // CAN FD only, 0 otherwise
    std::optional<proto::ZelkoHardwareType> hardware_type;
    std::optional<proto::TouchVendor> touch_vendor;
    std::optional<proto::SkuType> sku_type;
    std::optional<std::string> serial_number;
    std::optional<std::string> firmware_version;
    std::optional<std::string> hardware_version;
};

// A ZQWL USB CAN (FD) adapter found on a serial port.
struct ZqwlDeviceInfo {
    std::string port_name;
    std::uint16_t vid = 0;
    std::uint16_t pid = 0;
    bool supports_canfd = false;
    std::uint8_t channel_count = 0;
    std::string description;
};

// --- text forms ------------------------------------------------------------------------------

std::string format_serial_port_cfg(const SerialPortCfg& cfg);
std::string format_device_info(const DeviceInfo& info);
std::string format_fingertip_pose(const FingertipPose& pose);
std::string format_tavi3_system_status(const Tavi3SystemStatus& status);
// Eight lines: the header, the five lists, the fault summary, the closing brace.
std::string format_tavi3_motor_status_data(const Tavi3MotorStatusData& data);
// "All {n} motors OK", or "{k} fault(s): M{i}: FAULT[names](state=0x....), ..." from the status
// words alone.
std::string motor_fault_names(const std::vector<std::uint16_t>& statuses);
std::string format_tavi3_touch_data(const Tavi3TouchData& data);
// "DetectedDevice(protocol=CanFd, port='kestrix:0', slave_id=0x7E, ...)".
std::string format_detected_device(const DetectedDevice& device);

// --- predicates ------------------------------------------------------------------------------

// The hardware types that carry tactile sensors.
bool is_touch_hardware(proto::ZelkoHardwareType type);
inline bool is_normal(const Tavi3SystemStatus& s) {
    return s.system_state == 0 && s.error_code == 0;
}

}  // namespace kx::zelko
