// The discovery run and its Modbus half: serial ports, then bit rates, then candidate slave ids,
// each candidate with a short presence probe and each find with a bounded identity read, whose
// bound counts from a quiet line.
#include "zelko/device_scanner.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <utility>

#include "modbus/device_ctx.hpp"
#include "proto/zelko/enum_traits.hpp"
#include "utils/logging/log.hpp"
#include "zelko/api/device_info/device_info.hpp"

namespace kx::zelko {

namespace {

constexpr const char* kLogTarget = "kx_tavi3_sdk::zelko::device_scanner";

// The order counts: a port is left at the first rate that brings a find, so a hand at 5 Mbit/s
// costs one open and a hand at 3 Mbit/s costs four.
constexpr std::uint32_t kModbusRates[] = {5'000'000, 1'000'000, 2'000'000, 3'000'000};
// Granted to each candidate afresh, so a silent port with the three broadcast candidates is
// allotted 3 x 150 = 450 ms per rate.
constexpr std::chrono::milliseconds kPresenceProbeDeadline{150};
constexpr std::chrono::milliseconds kIdentityReadDeadline{300};
// Only the id the context is opened with. Each probe and identity read names its own id, so this
// one is not probed unless the caller asks for it.
constexpr std::uint8_t kInitialSlaveId = 1;

void log_options(const ScanConfig& c) {
    if (!log::enabled(log::Level::Info)) return;
    const std::string port = c.port ? *c.port : std::string("any");
    const std::string protocol = c.protocol ? fmt::format("{}", *c.protocol) : std::string("any");
    const std::string slave = c.slave_id ? fmt::format("0x{:02X}", *c.slave_id) : "any";
    const std::string rate =
        c.modbus_baudrate ? fmt::format("{}M", *c.modbus_baudrate / 1'000'000) : "any";
    KX_INFO(kLogTarget,
            "Tavi3 auto-detect: stop_on_first={}, port={}, protocol={}, slave_id={}, "
            "modbus_baudrate={}, broadcast={}",
            c.stop_on_first, port, protocol, slave, rate, c.broadcast);
}

// The probe's context is closed whatever happens; its close error is of no interest.
void disconnect_quietly(DeviceState& state) {
    (void)modbus::disconnect_modbus(state.bus);
}

// The identity read's time counts from a quiet line: where the probe that found the hand asked
// the broadcast id, the other hands' replies may still come; where it may have taken another
// probe's late reply, its own may; and the reads that they could pass for wait until they could
// no longer come (serial/late_replies.hpp). A wait that fails or is stopped leaves the identity
// read to meet the same.
void wait_for_identity_read(DeviceState& state, std::uint8_t slave_id, const rt::StopToken& token) {
    // The request is built to pick the link that reads of its kind go over, so that the wait is
    // made on the line the identity read will use.
    const modbus::Request read = modbus::ReadHoldingRegisters{0, 1};
    (void)modbus::link_for(state.bus, read).wait_quiet(slave_id, token);
}

}  // namespace

// The flag belongs to the run and the token to the caller. They are kept apart because a raised
// flag still lets scan_modbus disconnect, while a stopped token does not. Relaxed order is enough,
// as no other data is published through the flag.
bool scan_stopped(const StopFlag& flag, const rt::StopToken& token) {
    return flag->load(std::memory_order_relaxed) || token.stop_requested();
}

// An id asked for wins over `broadcast`: id 5 gives {5} either way. Without one, 0 comes first
// because its answer can reveal a hand on an id outside the list.
std::vector<std::uint8_t> scan_candidate_ids(std::optional<std::uint8_t> slave_id, bool broadcast) {
    if (slave_id) return {*slave_id};
    if (broadcast) return {0, 0x7E, 0x7F};
    return {0x7E, 0x7F};
}

bool report_find(std::vector<ScannedDevice>& results, ScannedDevice device,
                 const FoundDeviceCallback& on_found, bool stop_on_first,
                 const StopFlag& stop_flag) {
    results.push_back(std::move(device));
    // The callback runs before `stop_on_first` is looked at, so the find that ends a run is
    // reported too. Its reference points into `results` and may dangle after the next push_back.
    const bool asked_to_stop = on_found(results.back());
    if (!stop_on_first && !asked_to_stop) return false;
    // The flag is shared by both halves of an Auto run, so raising it here also keeps the CAN FD
    // half from starting.
    stop_flag->store(true, std::memory_order_relaxed);
    return true;
}

std::vector<ScannedDevice> scan_modbus(const std::optional<std::string>& port,
                                       std::optional<std::uint32_t> modbus_baudrate,
                                       std::optional<std::uint8_t> slave_id, bool stop_on_first,
                                       bool broadcast, const StopFlag& stop_flag,
                                       const FoundDeviceCallback& on_found,
                                       const rt::StopToken& token, const ScanEnv& env) {
    std::vector<ScannedDevice> results;
    // A port named by the caller goes straight to the open without being looked up in the system's
    // list.
    const std::vector<std::string> ports =
        port ? std::vector<std::string>{*port} : env.list_serial_ports();
    const std::vector<std::uint32_t> rates =
        modbus_baudrate
            ? std::vector<std::uint32_t>{*modbus_baudrate}
            : std::vector<std::uint32_t>(std::begin(kModbusRates), std::end(kModbusRates));
    const std::vector<std::uint8_t> candidates = scan_candidate_ids(slave_id, broadcast);

    for (const std::string& port_name : ports) {
        if (scan_stopped(stop_flag, token)) return results;
        for (std::uint32_t rate : rates) {
            if (scan_stopped(stop_flag, token)) return results;
            // Each rate gets a context of its own, which ends with this pass of the loop. A failed
            // open costs only this rate, and the port's next one is still tried.
            auto opened = env.open_modbus(port_name, rate, kInitialSlaveId, token);
            if (!opened) {
                KX_DEBUG(kLogTarget, "Failed to open {} at {} bps: {}", port_name, rate,
                         opened.error().message);
                continue;
            }
            DeviceState& state = opened.value();
            // Duplicates are judged within one open port: the same id on two ports makes two
            // finds.
            std::vector<std::uint8_t> found_ids;
            bool found_in_pass = false;
            bool end_scan = false;
            for (std::uint8_t candidate : candidates) {
                // Leaves by break and not by return, so that the disconnect below the loop is
                // still reached.
                if (scan_stopped(stop_flag, token)) break;
                // Saves a probe: once 0 was answered by 0x7E, candidate 0x7E is passed over and
                // 0x7F is still asked.
                if (candidate != 0 &&
                    std::find(found_ids.begin(), found_ids.end(), candidate) != found_ids.end()) {
                    continue;
                }
                auto probed = probe_slave_id(state, candidate, kPresenceProbeDeadline, token);
                // A failed probe and a probe without an answer count the same: nobody there.
                if (!probed || !probed.value()) continue;
                // The id is taken from the answer, not from the candidate, since a probe of 0 is
                // answered by a hand with another id. The mask keeps the low byte.
                const auto reported = static_cast<std::uint8_t>(*probed.value() & 0xFF);
                // Needed besides the check before the probe, because the id that answers may
                // differ from the candidate asked and may already be recorded.
                if (std::find(found_ids.begin(), found_ids.end(), reported) != found_ids.end()) {
                    KX_DEBUG(kLogTarget,
                             "Device with slave ID {} already found on port {}, skipping "
                             "duplicate entry",
                             reported, port_name);
                    continue;
                }
                found_ids.push_back(reported);

                std::optional<ScannedDevice> record;
                if (!skip_device_info_query()) {
                    wait_for_identity_read(state, reported, token);
                    // The deadline is computed after the wait has returned, so time spent waiting
                    // for a quiet line is not taken from the 300 ms.
                    auto info = read_detected_device_info(
                        state, reported, rt::Clock::now() + kIdentityReadDeadline, token);
                    if (info) {
                        // Ids 248..255 have no per-slave entry: their vendor reads as Unknown.
                        const proto::TouchVendor vendor =
                            state.slaves.at(reported).slave_settings.touch_vendor;
                        record =
                            scanned_device_modbus(port_name, reported, rate, info.value(), vendor);
                    }
                }
                // Reached without a record when the identity read is switched off or has failed.
                // The hand did answer its probe, so it is reported with defaults and not lost.
                if (!record) record = minimal_modbus_device(port_name, reported, rate);
                KX_INFO(kLogTarget,
                        "Found Tavi3 Modbus device: port={}, slave_id=0x{:02X}, "
                        "baudrate={}M",
                        port_name, reported, rate / 1'000'000);
                found_in_pass = true;
                if (report_find(results, std::move(*record), on_found, stop_on_first, stop_flag)) {
                    end_scan = true;
                    break;
                }
                // The flag may have been raised from outside during the identity read. The find is
                // reported first, and only then does the run end.
                if (scan_stopped(stop_flag, token)) {
                    end_scan = true;
                    break;
                }
            }
            // A cancelled run drops its context without the disconnect request.
            if (!token.stop_requested()) disconnect_quietly(state);
            if (end_scan || scan_stopped(stop_flag, token)) return results;
            if (found_in_pass) break;  // this port answered: the next port
        }
    }
    return results;
}

std::vector<ScannedDevice> auto_detect_devices(const ScanConfig& config,
                                               const FoundDeviceCallback& on_found,
                                               const rt::StopToken& token, const ScanEnv& env) {
    log_options(config);
    // report_find and scan_stopped dereference the flag unchecked, so a run without one from the
    // caller must get its own here.
    const StopFlag flag =
        config.stop_flag ? config.stop_flag : std::make_shared<std::atomic<bool>>(false);
    // Both halves are wrapped so that nothing is scanned until the switch picks one. They capture
    // by reference and are called only within this function.
    auto modbus = [&] {
        return scan_modbus(config.port, config.modbus_baudrate, config.slave_id,
                           config.stop_on_first, config.broadcast, flag, on_found, token, env);
    };
    auto canfd = [&] {
        return scan_canfd(config.canfd_data_baudrate, config.port, config.slave_id,
                          config.stop_on_first, config.broadcast, flag, on_found, token, env);
    };
    switch (config.protocol.value_or(proto::ZelkoProtocolType::Auto)) {
        case proto::ZelkoProtocolType::Modbus:
            return modbus();
        case proto::ZelkoProtocolType::CanFd:
            return canfd();
        case proto::ZelkoProtocolType::Auto: {
            std::vector<ScannedDevice> results = modbus();
            // With Modbus finds and `stop_on_first` unset, the CAN FD half still runs and its
            // finds follow the Modbus ones. With no finds it runs whatever `stop_on_first` says,
            // unless the run was stopped.
            if (!scan_stopped(flag, token) && (results.empty() || !config.stop_on_first)) {
                for (ScannedDevice& d : canfd()) results.push_back(std::move(d));
            }
            return results;
        }
        case proto::ZelkoProtocolType::EtherCAT:  // no transport: nothing to scan
            return {};
    }
    // Reached only by a value that matches none of the cases above.
    return {};
}

}  // namespace kx::zelko
