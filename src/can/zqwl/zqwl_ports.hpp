// Where ZQWL adapters are: among the system's serial ports, by their USB vendor id 0x3562 and a
// product id of the ZQWL models, and what each model is.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "serial/sysfs_ports.hpp"
#include "utils/result.hpp"

namespace kx::can::zqwl {

inline constexpr std::uint16_t kZqwlVendorId = 0x3562;

struct ZqwlModel {
    std::uint16_t pid;
    const char* description;
    std::uint8_t channels;
    bool canfd;  // the classic CAN models carry no hand's traffic
};

// The model of a ZQWL product id, nothing for an id that is not one.
const ZqwlModel* zqwl_model(std::uint16_t pid);

struct ZqwlPortInfo {
    std::string port_name;
    std::optional<std::string> serial_number;
    std::uint16_t pid = 0;
    std::uint16_t vid = 0;
};

// The ZQWL ports among the system's serial ports, in enumeration order, classic CAN models
// included; an enumeration failure gives "Failed to list ports: {}".
Result<std::vector<ZqwlPortInfo>> list_zqwl_adapters(
    const std::filesystem::path& sysfs_root = serial::kSysfsRoot);

}  // namespace kx::can::zqwl
