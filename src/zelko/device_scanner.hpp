// Discovery of hands: the Modbus scan over serial ports and bit rates, the CAN FD scan behind the
// three adapter kinds, the channel probe they share, and the records a find is reported in.
//
// A run never fails: the failures of single ports and adapters are logged at Debug and skipped.
// It ends early when its stop flag is raised (after a find with `stop_on_first`, when the
// found-device callback asks for it, or by the streaming detector's stop) or when its stop
// token stops (the caller's awaitable was cancelled). Records go to
// `kx_tavi3_sdk::zelko::device_scanner`.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "can/canfd_adapter.hpp"
#include "proto/zelko/enums.hpp"
#include "utils/result.hpp"
#include "utils/runtime/stop_token.hpp"
#include "zelko/device.hpp"
#include "zelko/modbus_open.hpp"
#include "zelko/records.hpp"

namespace kx::zelko {

// Raised once, never lowered; shared by a run and whoever may stop it.
using StopFlag = std::shared_ptr<std::atomic<bool>>;

// The settings of one discovery run.
struct ScanConfig {
    bool stop_on_first = true;
    std::optional<std::string> port;
    std::optional<proto::ZelkoProtocolType> protocol;  // absent means Auto
    std::optional<std::uint8_t> slave_id;
    std::optional<std::uint32_t> modbus_baudrate;      // bit/s
    std::optional<std::uint32_t> canfd_data_baudrate;  // bit/s
    bool broadcast = true;
    StopFlag stop_flag;  // absent: the run makes a private one
};

// The scanner's record of one find; owns its texts.
struct ScannedDevice {
    proto::ZelkoProtocolType protocol_type = proto::ZelkoProtocolType::Modbus;
    std::string port_name;
    std::uint8_t slave_id = 0;
    std::uint32_t baudrate = 0;       // bit/s (CAN FD: arbitration rate)
    std::uint32_t data_baudrate = 0;  // CAN FD data rate; 0 for Modbus
    proto::ZelkoHardwareType hardware_type = proto::ZelkoHardwareType::Tavi3Vexar;
    proto::TouchVendor touch_vendor = proto::TouchVendor::Unknown;
    proto::SkuType sku_type = proto::SkuType::MediumRight;
    std::optional<std::string> serial_number;
    std::optional<std::string> firmware_version;
    std::optional<std::string> hardware_version;

    friend bool operator==(const ScannedDevice&, const ScannedDevice&) = default;
};

// Called once per find, on the scanning task, after the find joined the run's result list;
// true asks the run to stop.
using FoundDeviceCallback = std::function<bool(const ScannedDevice&)>;

// The callback of the list call: does nothing, never asks to stop.
bool ignore_found_device(const ScannedDevice& device);

// Process-wide switch: while set, a find is recorded as a minimal record right after its
// presence probe, without the identity read.
bool skip_device_info_query();
void set_skip_device_info_query(bool skip);

// --- the rules both halves of a run follow --------------------------------------------------

// Whether the run is to end: its flag is raised or its token stopped.
bool scan_stopped(const StopFlag& flag, const rt::StopToken& token);

// The slave ids probed per port or channel: the one asked for, else 0 (with `broadcast`), 0x7E
// and 0x7F.
std::vector<std::uint8_t> scan_candidate_ids(std::optional<std::uint8_t> slave_id, bool broadcast);

// Appends a find to `results` and hands it to `on_found`. With `stop_on_first`, or when the
// callback asks for it, raises the flag and returns true: the run ends after this find.
bool report_find(std::vector<ScannedDevice>& results, ScannedDevice device,
                 const FoundDeviceCallback& on_found, bool stop_on_first,
                 const StopFlag& stop_flag);

// --- records ---------------------------------------------------------------------------------

ScannedDevice scanned_device_modbus(std::string port_name, std::uint8_t slave_id,
                                    std::uint32_t baudrate, const DeviceInfo& info,
                                    proto::TouchVendor touch_vendor);
ScannedDevice scanned_device_canfd(std::string port_name, std::uint8_t slave_id,
                                   std::uint32_t baudrate, std::uint32_t data_baudrate,
                                   const DeviceInfo& info, proto::TouchVendor touch_vendor);
// A find whose identity was not read: plain Vexar, vendor Unknown, MediumRight, no texts.
ScannedDevice minimal_modbus_device(std::string port_name, std::uint8_t slave_id,
                                    std::uint32_t baudrate);
ScannedDevice minimal_canfd_device(std::string port_name, std::uint8_t slave_id,
                                   std::uint32_t baudrate, std::uint32_t data_baudrate);

// The record Python receives; a rate other than 1, 2, 3 or 5 Mbit/s shows as Baud5Mbps.
DetectedDevice to_detected_device(ScannedDevice device);

// --- where a scan gets its ports, contexts and adapters from ---------------------------------

// The system's by default (system_scan_env()); tests put fakes in their place.
struct ScanEnv {
    std::function<std::vector<std::string>()> list_serial_ports;
    ModbusOpener open_modbus;
    // The private context of one CAN FD channel probe.
    std::function<DeviceState()> make_probe_state;
    // The CAN FD adapter kinds, in the order the CAN FD scan visits them.
    std::span<can::CanFdAdapter* const> canfd_adapters;
};

const ScanEnv& system_scan_env();

// The context of a connection whose traffic goes through an adapter's hooks (or, for a kind
// without transport, nowhere): defaults, master id 1, the protocol, the CAN FD flag for CanFd.
// The CAN FD scan probes each channel through a fresh one.
DeviceState adapter_device_state(proto::ZelkoProtocolType protocol);

// --- the scans -------------------------------------------------------------------------------

// Logs the options, then scans by `protocol`: Modbus, CanFd, nothing for EtherCAT; absent or
// Auto: Modbus, then CAN FD unless stopped or (stop_on_first and Modbus found something).
std::vector<ScannedDevice> auto_detect_devices(const ScanConfig& config,
                                               const FoundDeviceCallback& on_found,
                                               const rt::StopToken& token,
                                               const ScanEnv& env = system_scan_env());

std::vector<ScannedDevice> scan_modbus(const std::optional<std::string>& port,
                                       std::optional<std::uint32_t> modbus_baudrate,
                                       std::optional<std::uint8_t> slave_id, bool stop_on_first,
                                       bool broadcast, const StopFlag& stop_flag,
                                       const FoundDeviceCallback& on_found,
                                       const rt::StopToken& token,
                                       const ScanEnv& env = system_scan_env());

std::vector<ScannedDevice> scan_canfd(std::optional<std::uint32_t> canfd_data_baudrate,
                                      const std::optional<std::string>& port,
                                      std::optional<std::uint8_t> slave_id, bool stop_on_first,
                                      bool broadcast, const StopFlag& stop_flag,
                                      const FoundDeviceCallback& on_found,
                                      const rt::StopToken& token,
                                      const ScanEnv& env = system_scan_env());

// The hands that answer on one opened channel, through the probe's private context.
std::vector<ScannedDevice> probe_canfd_channel(
    const std::string& port_name, DeviceState& probe, const StopFlag& stop_flag,
    const FoundDeviceCallback& on_found, std::uint32_t arb_baudrate, std::uint32_t data_baudrate,
    std::optional<std::uint8_t> slave_id, bool stop_on_first, bool broadcast,
    const rt::StopToken& token);

inline constexpr std::uint64_t kFindCanFdSlaveDefaultTimeoutMs = 300;

// The first candidate (default 0x7E, 0x7F) whose presence probe answers within `timeout_ms`
// (default 300, counted afresh per candidate), or nothing; an empty list gives nothing without
// a read. The caller has exclusive use of `state`. A stop of `token` gives nothing.
std::optional<std::uint8_t> find_canfd_slave(DeviceState& state,
                                             const std::optional<std::vector<std::uint8_t>>& ids,
                                             std::optional<std::uint64_t> timeout_ms,
                                             const rt::StopToken& token);

}  // namespace kx::zelko
