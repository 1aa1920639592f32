// The records of discovery: building a find from an identity read or as a minimal record, and
// turning it into the DetectedDevice that Python receives.
#include <atomic>
#include <utility>

#include "zelko/api/device_info/device_info.hpp"
#include "zelko/device_scanner.hpp"

namespace kx::zelko {

namespace {

// Atomic because the switch may be set on one thread while a scan reads it on another. It starts
// unset, so finds get their identity read by default.
std::atomic<bool> skip_info_query{false};

// Where a find answered; the rest of the record is left to the caller.
ScannedDevice located(proto::ZelkoProtocolType protocol, std::string port_name,
                      std::uint8_t slave_id, std::uint32_t baudrate, std::uint32_t data_baudrate) {
    // Fields not set below keep the defaults of ScannedDevice, which is what makes a minimal
    // record out of this one.
    ScannedDevice d;
    d.protocol_type = protocol;
    d.port_name = std::move(port_name);
    d.slave_id = slave_id;
    d.baudrate = baudrate;
    d.data_baudrate = data_baudrate;
    return d;
}

ScannedDevice from_identity(proto::ZelkoProtocolType protocol, std::string port_name,
                            std::uint8_t slave_id, std::uint32_t baudrate,
                            std::uint32_t data_baudrate, const DeviceInfo& info,
                            proto::TouchVendor touch_vendor) {
    // A vendor of Unknown also comes from Modbus ids 248..255, which have no per-slave entry, so a
    // hand there is recorded as the plain model even after a full identity read.
    ScannedDevice d = located(protocol, std::move(port_name), slave_id, baudrate, data_baudrate);
    // Without a known sensor the record names the plain model, whatever the serial number says.
    d.hardware_type = touch_vendor == proto::TouchVendor::Unknown
                          ? plain_hardware_type(info.hardware_type)
                          : info.hardware_type;
    d.touch_vendor = touch_vendor;
    d.sku_type = info.sku_type;
    d.serial_number = info.serial_number;
    d.firmware_version = info.firmware_version;
    d.hardware_version = info.hardware_version;
    return d;
}

// A find whose identity was not read keeps the record's defaults: plain Vexar, vendor Unknown,
// MediumRight, no texts.
ScannedDevice minimal(proto::ZelkoProtocolType protocol, std::string port_name,
                      std::uint8_t slave_id, std::uint32_t baudrate, std::uint32_t data_baudrate) {
    return located(protocol, std::move(port_name), slave_id, baudrate, data_baudrate);
}

}  // namespace

// With this callback report_find depends on `stop_on_first` alone: unset, the run goes through all
// its ports and channels unless it is stopped from outside.
bool ignore_found_device(const ScannedDevice&) {
    return false;
}

// Both scans ask this anew for each find, so a change made during a run takes effect from the next
// find on.
bool skip_device_info_query() {
    return skip_info_query.load(std::memory_order_relaxed);
}
void set_skip_device_info_query(bool skip) {
    skip_info_query.store(skip, std::memory_order_relaxed);
}

ScannedDevice scanned_device_modbus(std::string port_name, std::uint8_t slave_id,
                                    std::uint32_t baudrate, const DeviceInfo& info,
                                    proto::TouchVendor touch_vendor) {
    // The 0 is the data rate, which Modbus does not have. The single line rate goes into
    // `baudrate`.
    return from_identity(proto::ZelkoProtocolType::Modbus, std::move(port_name), slave_id, baudrate,
                         0, info, touch_vendor);
}

ScannedDevice scanned_device_canfd(std::string port_name, std::uint8_t slave_id,
                                   std::uint32_t baudrate, std::uint32_t data_baudrate,
                                   const DeviceInfo& info, proto::TouchVendor touch_vendor) {
    // Here `baudrate` is the arbitration rate and the faster data phase has its own field, so the
    // two must not be swapped: both are plain 32-bit numbers and the compiler would not object.
    return from_identity(proto::ZelkoProtocolType::CanFd, std::move(port_name), slave_id, baudrate,
                         data_baudrate, info, touch_vendor);
}

ScannedDevice minimal_modbus_device(std::string port_name, std::uint8_t slave_id,
                                    std::uint32_t baudrate) {
    // Passes 0 as the data rate like the full Modbus record, so both kinds of record agree on that
    // field.
    return minimal(proto::ZelkoProtocolType::Modbus, std::move(port_name), slave_id, baudrate, 0);
}

ScannedDevice minimal_canfd_device(std::string port_name, std::uint8_t slave_id,
                                   std::uint32_t baudrate, std::uint32_t data_baudrate) {
    return minimal(proto::ZelkoProtocolType::CanFd, std::move(port_name), slave_id, baudrate,
                   data_baudrate);
}

// Takes the record by value so that its texts can be moved out. A caller that still needs its own
// record passes a copy.
DetectedDevice to_detected_device(ScannedDevice d) {
    DetectedDevice out;
    out.protocol_type = d.protocol_type;
    out.port_name = std::move(d.port_name);
    out.slave_id = d.slave_id;
    // The default branch serves 5'000'000 as well as the rates that have no case: 2'000'000
    // becomes Baud2Mbps, while 4'000'000 becomes Baud5Mbps. For CAN FD it is the arbitration rate
    // that is mapped here.
    switch (d.baudrate) {
        case 1'000'000:
            out.baudrate = proto::Baudrate::Baud1Mbps;
            break;
        case 2'000'000:
            out.baudrate = proto::Baudrate::Baud2Mbps;
            break;
        case 3'000'000:
            out.baudrate = proto::Baudrate::Baud3Mbps;
            break;
        default:
            out.baudrate = proto::Baudrate::Baud5Mbps;
            break;
    }
    // Stays a plain number in bit/s, unlike the rate above, so a data rate without an enumerator
    // is passed on exactly.
    out.data_baudrate = d.data_baudrate;
    out.hardware_type = d.hardware_type;
    out.touch_vendor = d.touch_vendor;
    out.sku_type = d.sku_type;
    out.serial_number = std::move(d.serial_number);
    out.firmware_version = std::move(d.firmware_version);
    out.hardware_version = std::move(d.hardware_version);
    return out;
}

}  // namespace kx::zelko
