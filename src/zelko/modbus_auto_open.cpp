/*
 * Finds a hand by trying combinations until one answers: ports outermost, then bit rates, then
 * slave ids. Each rate gets a freshly opened context, which is disconnected before the next rate
 * is tried or a result is returned. A silent slave or a failed open moves the search on, while a
 * cancellation seen by a probe ends it. Contexts and port names come through the environment
 * argument, so the search itself touches no system call.
 */
#include "zelko/modbus_auto_open.hpp"

#include <fmt/format.h>

#include <utility>

#include "modbus/device_ctx.hpp"
#include "proto/zelko/enum_traits.hpp"
#include "utils/logging/log.hpp"
#include "zelko/api/device_info/device_info.hpp"
#include "zelko/bit_rates.hpp"

namespace kx::zelko {

namespace {

constexpr const char* kLogTarget = "kx_tavi3_sdk::modbus::device_ctx";
constexpr const char* kFamily = "Tavi3";

// Matches on the message text, case included, so a reworded open error would change whether the
// remaining rates are tried.
bool port_inaccessible(const std::string& message) {
    return message.find("Permission denied") != std::string::npos ||
           message.find("busy") != std::string::npos;
}

// The list's length sets the cost of a silent port. If every probe uses its full 200 ms, the 247
// ids take about 49 s per rate and 198 s over four rates; the quick pair takes 1.6 s in total.
std::vector<std::uint8_t> candidate_slave_ids(bool quick) {
    if (quick) return {0x7E, 0x7F};
    std::vector<std::uint8_t> ids;
    for (int id = 1; id <= 247; ++id) ids.push_back(static_cast<std::uint8_t>(id));
    return ids;
}

// The probing context is closed whatever happens; its close error is of no interest.
void disconnect_quietly(DeviceState& state) {
    (void)modbus::disconnect_modbus(state.bus);
}

// Tells at Debug who answered. The find stands without it, so a failed identity read only
// leaves the line out.
void log_identity(DeviceState& state, std::uint8_t slave_id, const rt::StopToken& token) {
    auto info = read_device_info(state, slave_id, token);
    if (!info) return;
    KX_DEBUG(kLogTarget, "{} Device SN: {}, hw_type: {}", kFamily, info->serial_number,
             info->hardware_type);
}

}  // namespace

Result<ModbusAutoOpenResult> probe_modbus_port(std::string_view port_name, bool quick,
                                               const rt::StopToken& token,
                                               const ModbusAutoOpenEnv& env) {
    for (proto::Baudrate baudrate : kAutoOpenBaudrates) {
        if (token.stop_requested()) return Error::cancelled();
        KX_DEBUG(kLogTarget, "Trying {} baudrate: {}", kFamily, baudrate);
        // The context starts at slave id 1 only as a placeholder; the loop below hands each
        // candidate id to the probe itself.
        auto opened = env.open(port_name, baudrate_bps(baudrate), 1, token);
        if (!opened) {
            const std::string& message = opened.error().message;
            if (port_inaccessible(message)) {
                KX_DEBUG(kLogTarget, "Port {} is completely inaccessible ({}). Skipping...",
                         port_name, message);
                // Another rate would meet the same obstacle. Leaving the loop ends in the general
                // detection failure below, so the open error itself appears only in the log.
                break;
            }
            KX_DEBUG(kLogTarget, "Failed to open port {} with {}: {}", port_name, baudrate,
                     message);
            // Other open failures may concern this rate alone, so the next one is still tried.
            continue;
        }
        DeviceState& state = opened.value();
        for (std::uint8_t slave_id : candidate_slave_ids(quick)) {
            KX_DEBUG(kLogTarget, "Trying slave_id: 0x{:X}", slave_id);
            auto probed = probe_slave_id(state, slave_id, kSlaveProbeTimeout, token);
            if (!probed) {
                // A time-out of the probe is a slave that did not answer; a stop ends the search.
                if (probed.error().is_cancelled() || token.stop_requested()) {
                    disconnect_quietly(state);
                    return Error::cancelled();
                }
                continue;
            }
            // A probe can succeed and still yield false; only true counts as a find.
            if (!probed.value()) continue;
            KX_INFO(kLogTarget, "Found {} device at {}, slave_id={}", kFamily, baudrate, slave_id);
            // Needs the bus, so it comes before the disconnect. Its outcome does not alter the
            // result, even when the token stops during the read.
            log_identity(state, slave_id, token);
            disconnect_quietly(state);
            return ModbusAutoOpenResult{std::string(port_name), proto::ZelkoProtocolType::Modbus,
                                        baudrate, slave_id};
        }
        disconnect_quietly(state);
    }
    return Error::runtime(
        fmt::format("Failed to detect {} device on port: {}", kFamily, port_name));
}

Result<ModbusAutoOpenResult> open_first_modbus_device(const std::optional<std::string>& port_name,
                                                      bool quick, const rt::StopToken& token,
                                                      const ModbusAutoOpenEnv& env) {
    // With a port named, nothing is listed and that port's own error reaches the caller unchanged.
    if (port_name) return probe_modbus_port(*port_name, quick, token, env);
    const std::vector<std::string> ports = env.list_ports ? env.list_ports() : serial_port_names();
    if (ports.empty()) return Error::runtime("No available port found");
    for (const std::string& port : ports) {
        KX_DEBUG(kLogTarget, "Trying port: {}", port);
        auto found = probe_modbus_port(port, quick, token, env);
        if (found) {
            KX_DEBUG(kLogTarget, "Successfully detected Tavi3 device on port: {}", port);
            return found;
        }
        // A cancellation must not be taken for a port without a hand, or the search would go on to
        // the next port.
        if (found.error().is_cancelled()) return std::move(found).error();
        KX_DEBUG(kLogTarget, "Failed to detect Tavi3 device on port {}: {}", port,
                 found.error().message);
    }
    return Error::runtime("Failed to detect Modbus Tavi3 device on any available port");
}

}  // namespace kx::zelko
