// The CAN FD half of discovery: SocketCAN interfaces, then the Veldlink adapter's channels, then
// one ZQWL adapter, each opened in turn, probed through a private CAN FD context and closed again.
#include <fmt/format.h>

#include <chrono>
#include <utility>

#include "can/kestrix/veldlink.hpp"
#include "can/socketcan/socketcan.hpp"
#include "can/zqwl/zqwl.hpp"
#include "utils/logging/log.hpp"
#include "utils/runtime/clock.hpp"
#include "zelko/api/device_info.hpp"
#include "zelko/device_scanner.hpp"
#include "zelko/modbus_open.hpp"

namespace kx::zelko {

namespace {

constexpr const char* kLogTarget = "kx_tavi3_sdk::zelko::device_scanner";

constexpr std::uint32_t kArbitrationRate = 1'000'000;
constexpr std::uint32_t kDefaultDataRate = 5'000'000;
constexpr std::uint64_t kChannelProbeTimeoutMs = 150;
// Past this a time-out means "no limit" (and would overflow the clock).
constexpr std::uint64_t kUnboundedTimeoutMs = 1'000'000'000'000ULL;

bool has_canfd(std::uint16_t pid) {
    return pid < 0x0102 || pid > 0x0104;
}

ScanEnv make_system_env() {
    ScanEnv env;
    env.list_serial_ports = &serial_port_names;
    env.open_modbus = &open_modbus_device_state;
    env.make_probe_state = &canfd_probe_state;
    env.list_socketcan = []() -> Result<std::vector<CanInterfaceEntry>> {
        auto listed = can::socketcan::socketcan_list_interfaces();
        if (!listed) return std::move(listed).error();
        std::vector<CanInterfaceEntry> out;
        for (const auto& i : listed.value()) out.push_back({i.name, i.is_up, i.supports_fd});
        return out;
    };
    env.socketcan_open = [](const std::string& iface) {
        return can::socketcan::socketcan_open(iface);
    };
    env.socketcan_close = [] { can::socketcan::socketcan_close(); };
    env.veldlink_list = []() -> Result<std::size_t> {
        auto listed = can::kestrix::veldlink_list_devices();
        if (!listed) return std::move(listed).error();
        return listed.value().size();
    };
    env.veldlink_ensure_open = [] { return can::kestrix::veldlink_ensure_open(); };
    env.veldlink_open_channel = [](std::uint8_t channel, std::uint32_t arb, std::uint32_t data) {
        return can::kestrix::veldlink_open_channel(channel, arb, data);
    };
    env.veldlink_close = [] { can::kestrix::veldlink_close(); };
    env.list_zqwl = []() -> Result<std::vector<ZqwlAdapterEntry>> {
        auto listed = can::zqwl::list_zqwl_adapters();
        if (!listed) return std::move(listed).error();
        std::vector<ZqwlAdapterEntry> out;
        for (const auto& a : listed.value()) out.push_back({a.port_name, a.pid});
        return out;
    };
    env.zqwl_open = [](const std::string& port, std::uint32_t arb, std::uint32_t data) {
        return can::zqwl::zqwl_open(port, arb, data);
    };
    env.zqwl_close = [] { can::zqwl::zqwl_close(); };
    return env;
}

void append(std::vector<ScannedDevice>& to, std::vector<ScannedDevice> from) {
    for (ScannedDevice& d : from) to.push_back(std::move(d));
}

struct Stage {
    const std::vector<std::uint32_t>& data_rates;
    const std::optional<std::string>& port;
    std::optional<std::uint8_t> slave_id;
    bool stop_on_first;
    bool broadcast;
    const StopFlag& flag;
    const FoundDeviceCallback& on_found;
    const rt::StopToken& token;
    const ScanEnv& env;

    std::vector<ScannedDevice> probe(const std::string& port_name, std::uint32_t rate) const {
        DeviceState state = env.make_probe_state();
        return probe_canfd_channel(port_name, state, flag, on_found, kArbitrationRate, rate,
                                   slave_id, stop_on_first, broadcast, token);
    }

    std::vector<ScannedDevice> socketcan() const {
        std::vector<std::string> names;
        if (port) {
            names.push_back(*port);
        } else {
            auto listed = env.list_socketcan();
            if (!listed) {
                KX_DEBUG(kLogTarget, "Failed to list SocketCAN devices: {}",
                         listed.error().message);
                return {};
            }
            for (const auto& i : listed.value()) {
                if (i.is_up && i.supports_fd) names.push_back(i.name);
            }
        }
        std::vector<ScannedDevice> finds;
        for (const std::string& name : names) {
            if (scan_stopped(flag, token)) break;
            if (Status s = env.socketcan_open(name); !s.ok()) {
                KX_DEBUG(kLogTarget, "Failed to init SocketCAN CANFD {}: {}", name,
                         s.error().message);
                continue;
            }
            for (std::uint32_t rate : data_rates) {
                if (scan_stopped(flag, token)) break;
                append(finds, probe(name, rate));
                if (!finds.empty()) break;
            }
            env.socketcan_close();
            if (scan_stopped(flag, token) || (!finds.empty() && stop_on_first)) break;
        }
        return finds;
    }

    std::vector<ScannedDevice> veldlink() const {
        auto listed = env.veldlink_list();
        if (!listed) {
            KX_DEBUG(kLogTarget, "Failed to list Kestrix devices: {}", listed.error().message);
            return {};
        }
        if (listed.value() == 0) return {};
        auto count = env.veldlink_ensure_open();
        const unsigned channels = count ? count.value() : 1;
        env.veldlink_close();

        std::vector<ScannedDevice> finds;
        for (unsigned channel = 0; channel < channels; ++channel) {
            if (scan_stopped(flag, token)) return finds;
            for (std::uint32_t rate : data_rates) {
                if (scan_stopped(flag, token)) return finds;
                const auto index = static_cast<std::uint8_t>(channel);
                if (Status s = env.veldlink_open_channel(index, kArbitrationRate, rate); !s.ok()) {
                    KX_DEBUG(kLogTarget, "Failed to init Kestrix CANFD channel {} at {} bps: {}",
                             channel, rate, s.error().message);
                    env.veldlink_close();
                    continue;
                }
                std::vector<ScannedDevice> added = probe(fmt::format("kestrix:{}", channel), rate);
                env.veldlink_close();
                if (!added.empty()) {
                    append(finds, std::move(added));
                    if (stop_on_first || scan_stopped(flag, token)) return finds;
                    break;
                }
            }
            env.veldlink_close();
        }
        return finds;
    }

    std::vector<ScannedDevice> zqwl() const {
        auto listed = env.list_zqwl();
        if (!listed) {
            KX_DEBUG(kLogTarget, "Failed to list ZQWL devices: {}", listed.error().message);
            return {};
        }
        const ZqwlAdapterEntry* chosen = nullptr;
        for (const auto& a : listed.value()) {
            if (has_canfd(a.pid) && (!port || *port == a.port_name)) {
                chosen = &a;
                break;
            }
        }
        if (!chosen) return {};
        std::vector<ScannedDevice> finds;
        for (std::uint32_t rate : data_rates) {
            if (scan_stopped(flag, token)) break;
            if (Status s = env.zqwl_open(chosen->port_name, kArbitrationRate, rate); !s.ok()) {
                KX_DEBUG(kLogTarget, "Failed to init ZQWL CANFD {}: {}", chosen->port_name,
                         s.error().message);
                continue;
            }
            append(finds, probe(chosen->port_name, rate));
            env.zqwl_close();
            if (!finds.empty()) break;
        }
        return finds;
    }
};

}  // namespace

const ScanEnv& system_scan_env() {
    static const ScanEnv* env = new ScanEnv(make_system_env());  // kept for the process
    return *env;
}

DeviceState canfd_probe_state() {
    DeviceState state = default_device_state();
    state.is_canfd = true;
    state.master_id = 1;
    state.protocol_type = kProtocolCanFd;
    return state;
}

std::vector<ScannedDevice> scan_canfd(std::optional<std::uint32_t> canfd_data_baudrate,
                                      const std::optional<std::string>& port,
                                      std::optional<std::uint8_t> slave_id, bool stop_on_first,
                                      bool broadcast, const StopFlag& stop_flag,
                                      const FoundDeviceCallback& on_found,
                                      const rt::StopToken& token, const ScanEnv& env) {
    const std::vector<std::uint32_t> data_rates{canfd_data_baudrate.value_or(kDefaultDataRate)};
    const Stage stage{data_rates, port,  slave_id, stop_on_first, broadcast, stop_flag,
                      on_found,   token, env};
    std::vector<ScannedDevice> results;
    auto done = [&] {
        return scan_stopped(stop_flag, token) || (!results.empty() && stop_on_first);
    };
    append(results, stage.socketcan());
    if (done()) return results;
    append(results, stage.veldlink());
    if (done()) return results;
    append(results, stage.zqwl());
    return results;
}

std::optional<std::uint8_t> find_canfd_slave(DeviceState& state,
                                             const std::optional<std::vector<std::uint8_t>>& ids,
                                             std::optional<std::uint64_t> timeout_ms,
                                             const rt::StopToken& token) {
    const std::vector<std::uint8_t> candidates = ids ? *ids : std::vector<std::uint8_t>{0x7E, 0x7F};
    const std::uint64_t ms = timeout_ms.value_or(kFindCanFdSlaveDefaultTimeoutMs);
    for (std::uint8_t candidate : candidates) {
        if (token.stop_requested()) return std::nullopt;
        auto probed =
            ms >= kUnboundedTimeoutMs
                ? probe_slave_id(state, candidate, token)
                : probe_slave_id(
                      state, candidate,
                      rt::saturating_add(rt::Clock::now(),
                                         std::chrono::milliseconds(static_cast<std::int64_t>(ms))),
                      token);
        if (probed && probed.value()) return candidate;
    }
    return std::nullopt;
}

std::vector<ScannedDevice> probe_canfd_channel(
    const std::string& port_name, DeviceState& probe, const StopFlag& stop_flag,
    const FoundDeviceCallback& on_found, std::uint32_t arb_baudrate, std::uint32_t data_baudrate,
    std::optional<std::uint8_t> slave_id, bool stop_on_first, bool broadcast,
    const rt::StopToken& token) {
    std::vector<ScannedDevice> results;
    for (std::uint8_t candidate : scan_candidate_ids(slave_id, broadcast)) {
        if (scan_stopped(stop_flag, token)) return results;
        if (!find_canfd_slave(probe, std::vector<std::uint8_t>{candidate}, kChannelProbeTimeoutMs,
                              token)) {
            continue;
        }
        std::optional<ScannedDevice> record;
        // Ids 248..255 have no per-slave entry for the identity read to fill: a minimal record.
        if (!skip_device_info_query() && PerSlave<SlaveSettings>::has_entry(candidate)) {
            auto info = read_device_info(probe, candidate, token);
            if (!info) return results;  // only a stop fails it
            const auto vendor =
                static_cast<proto::TouchVendor>(probe.slave_settings.at(candidate).touch_vendor);
            record = scanned_device_canfd(port_name, candidate, arb_baudrate, data_baudrate,
                                          info.value(), vendor);
        } else {
            record = minimal_canfd_device(port_name, candidate, arb_baudrate, data_baudrate);
        }
        if (report_find(results, std::move(*record), on_found, stop_on_first, stop_flag)) {
            return results;
        }
        if (scan_stopped(stop_flag, token)) return results;
    }
    return results;
}

}  // namespace kx::zelko
