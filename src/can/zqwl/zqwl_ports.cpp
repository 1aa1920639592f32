/*
 * Holds the table of known models and filters the system's serial ports by it. A port is listed
 * when it is a USB port, has the ZQWL vendor id and its product id is found by zqwl_model.
 */
#include "can/zqwl/zqwl_ports.hpp"

#include <fmt/format.h>

namespace kx::can::zqwl {

namespace {

constexpr ZqwlModel kModels[] = {
    {0x0100, "ZQWL-UCANFD-200 (2通道 CANFD)", 2, true},
    {0x0101, "ZQWL-UCANFD-100 (1通道 CANFD)", 1, true},
    {0x0102, "ZQWL-UCAN-201 (2通道 CAN)", 2, false},
    {0x0103, "ZQWL-UCAN-101 (1通道 CAN)", 1, false},
    {0x0104, "ZQWL-UCAN-401 (4通道 CAN)", 4, false},
    {0x0105, "ZQWL-UCANFD-400 (4通道 CANFD)", 4, true},
};

}  // namespace

// The pointer refers to the static table, so it stays valid and the caller must not free it.
const ZqwlModel* zqwl_model(std::uint16_t pid) {
    for (const ZqwlModel& model : kModels) {
        if (model.pid == pid) return &model;
    }
    return nullptr;
}

Result<std::vector<ZqwlPortInfo>> list_zqwl_adapters(const std::filesystem::path& sysfs_root) {
    auto ports = serial::enumerate_ports(sysfs_root);
    if (!ports.ok()) {
        return Error::runtime(fmt::format("Failed to list ports: {}", ports.error().message));
    }
    std::vector<ZqwlPortInfo> out;
    for (const serial::PortInfo& p : *ports) {
        if (p.port_type != serial::PortType::Usb) continue;
        if (p.usb.vid != kZqwlVendorId || zqwl_model(p.usb.pid) == nullptr) continue;
        out.push_back({p.port_name, p.usb.serial_number, p.usb.pid, p.usb.vid});
    }
    return out;
}

}  // namespace kx::can::zqwl
