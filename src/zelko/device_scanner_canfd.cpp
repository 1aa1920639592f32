// The CAN FD half of discovery: the adapter kinds in registry order, and within each its
// channels in turn, each opened, probed through a private CAN FD context and closed again.
#include <fmt/format.h>

#include <chrono>
#include <utility>

#include "can/adapter_registry.hpp"
#include "utils/logging/log.hpp"
#include "utils/runtime/clock.hpp"
#include "zelko/api/device_info/device_info.hpp"
#include "zelko/bit_rates.hpp"
#include "zelko/device_scanner.hpp"
#include "zelko/modbus_open.hpp"

namespace kx::zelko {

namespace {

constexpr const char* kLogTarget = "kx_tavi3_sdk::zelko::device_scanner";

// Half the default of find_canfd_slave, since a scan repeats it for each candidate: the three
// broadcast candidates are allotted up to 450 ms on a silent channel.
constexpr std::uint64_t kChannelProbeTimeoutMs = 150;
// Past this a time-out means "no limit" (and would overflow the clock).
constexpr std::uint64_t kUnboundedTimeoutMs = 1'000'000'000'000ULL;

ScanEnv make_system_env() {
    ScanEnv env;
    env.list_serial_ports = &serial_port_names;
    env.open_modbus = &open_modbus_device_state;
    env.make_probe_state = [] { return adapter_device_state(proto::ZelkoProtocolType::CanFd); };
    env.canfd_adapters = can::canfd_adapters();
    return env;
}

// Takes the source by value so that a caller can hand over a temporary and the texts are moved.
// Order is kept: new finds go behind the earlier ones.
void append(std::vector<ScannedDevice>& to, std::vector<ScannedDevice> from) {
    for (ScannedDevice& d : from) to.push_back(std::move(d));
}

// One run of the CAN FD scan, over the adapter kinds one after another.
struct CanFdScan {
    // The reference members borrow from scan_canfd's parameters and locals, so a CanFdScan must
    // not outlive that call.
    const std::vector<std::uint32_t>& data_rates;
    const std::optional<std::string>& port;
    std::optional<std::uint8_t> slave_id;
    bool stop_on_first;
    bool broadcast;
    const StopFlag& flag;
    const FoundDeviceCallback& on_found;
    const rt::StopToken& token;
    const ScanEnv& env;

    bool stopped() const { return scan_stopped(flag, token); }

    // Each channel and rate is probed through a fresh context, so nothing learned from one hand
    // reaches the next. The context is gone before stage() closes the adapter.
    std::vector<ScannedDevice> probe(const std::string& port_name, std::uint32_t rate) const {
        DeviceState state = env.make_probe_state();
        return probe_canfd_channel(port_name, state, flag, on_found, kTavi3CanFdArbitrationBaudrate,
                                   rate, slave_id, stop_on_first, broadcast, token);
    }

    // The channels of one kind: each tried at the data rates until one brings finds, and left
    // closed. A channel with finds ends the kind's turn under `stop_on_first`.
    std::vector<ScannedDevice> stage(can::CanFdAdapter& adapter) const {
        // A kind that cannot list its channels yields no finds and does not end the run:
        // scan_canfd goes on to the next kind.
        auto channels = adapter.list(port);
        if (!channels) {
            KX_DEBUG(kLogTarget, "Failed to list {} devices: {}", adapter.kind_name(),
                     channels.error().message);
            return {};
        }
        std::vector<ScannedDevice> finds;
        for (const can::CanFdChannel& channel : *channels) {
            if (stopped()) return finds;
            bool channel_found = false;
            for (std::uint32_t rate : data_rates) {
                if (stopped()) return finds;
                if (Status s = adapter.open(channel, kTavi3CanFdArbitrationBaudrate, rate);
                    !s.ok()) {
                    KX_DEBUG(kLogTarget, "Failed to init {}: {}",
                             adapter.opening_text(channel, rate), s.error().message);
                    // After a failed open, only the kinds that ask for it are closed before the
                    // next rate is tried.
                    if (adapter.closes_between_channels()) adapter.close();
                    continue;
                }
                std::vector<ScannedDevice> added = probe(channel.port_name, rate);
                // Closed before the finds are looked at, so the channel is released on each way
                // out: after finds, after silence and after a stop during the probe.
                adapter.close();
                if (!added.empty()) {
                    append(finds, std::move(added));
                    channel_found = true;
                    break;
                }
            }
            // Without `stop_on_first` and without a stop, a channel with finds does not end the
            // kind's turn, and its other channels are tried as well.
            if (channel_found && (stop_on_first || stopped())) return finds;
            // For these kinds this close follows the one already made after a probe or a failed
            // open, so their close() is called twice in a row and has to bear that.
            if (adapter.closes_between_channels()) adapter.close();
            if (stopped()) return finds;
        }
        return finds;
    }
};

}  // namespace

const ScanEnv& system_scan_env() {
    // Built on first use, which C++ makes safe between threads, and never deleted, so the
    // reference stays valid even while other statics are destroyed at exit.
    static const ScanEnv* env = new ScanEnv(make_system_env());  // kept for the process
    return *env;
}

DeviceState adapter_device_state(proto::ZelkoProtocolType protocol) {
    return device_state_for_protocol(protocol, 1);
}

std::vector<ScannedDevice> scan_canfd(std::optional<std::uint32_t> canfd_data_baudrate,
                                      const std::optional<std::string>& port,
                                      std::optional<std::uint8_t> slave_id, bool stop_on_first,
                                      bool broadcast, const StopFlag& stop_flag,
                                      const FoundDeviceCallback& on_found,
                                      const rt::StopToken& token, const ScanEnv& env) {
    // One rate per run, the caller's or the default. It is held in a list because stage() loops
    // over rates.
    const std::vector<std::uint32_t> data_rates{
        canfd_data_baudrate.value_or(kTavi3CanFdDataBaudrate)};
    // The values are matched to the members by position, so reordering the members of CanFdScan
    // means reordering this list.
    const CanFdScan scan{data_rates, port,  slave_id, stop_on_first, broadcast, stop_flag,
                         on_found,   token, env};
    std::vector<ScannedDevice> results;
    for (can::CanFdAdapter* adapter : env.canfd_adapters) {
        // Finds are appended before the stop is checked, so those of a kind that was cut short are
        // kept.
        append(results, scan.stage(*adapter));
        if (scan.stopped() || (!results.empty() && stop_on_first)) return results;
    }
    return results;
}

std::optional<std::uint8_t> find_canfd_slave(DeviceState& state,
                                             const std::optional<std::vector<std::uint8_t>>& ids,
                                             std::optional<std::uint64_t> timeout_ms,
                                             const rt::StopToken& token) {
    // An absent list means the defaults, while a list that is present but empty stays empty: the
    // loop does not run and nothing is returned.
    const std::vector<std::uint8_t> candidates = ids ? *ids : std::vector<std::uint8_t>{0x7E, 0x7F};
    const std::uint64_t ms = timeout_ms.value_or(kFindCanFdSlaveDefaultTimeoutMs);
    for (std::uint8_t candidate : candidates) {
        if (token.stop_requested()) return std::nullopt;
        // The bound of 10^12 ms is about 31.7 years, or 10^18 ns. Anything below it fits a signed
        // 64-bit count even in nanoseconds, whose limit is near 9.2 x 10^18, so the cast loses
        // nothing.
        auto probed =
            ms >= kUnboundedTimeoutMs
                ? probe_slave_id(state, candidate, token)
                : probe_slave_id(state, candidate,
                                 std::chrono::milliseconds(static_cast<std::int64_t>(ms)), token);
        // A failed probe is treated like silence and the next candidate is asked. The id returned
        // is the candidate itself, as only the presence of an answer is used.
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
        // Called with one candidate at a time because find_canfd_slave ends at its first hit,
        // while this loop has to find each of the candidates that answers.
        if (!find_canfd_slave(probe, std::vector<std::uint8_t>{candidate}, kChannelProbeTimeoutMs,
                              token)) {
            continue;
        }
        std::optional<ScannedDevice> record;
        // Ids 248..255 have no per-slave entry for the identity read to fill: a minimal record.
        if (!skip_device_info_query() && SlaveTable::has_entry(candidate)) {
            auto info = read_device_info(probe, candidate, token);
            // The hand being read is dropped here, and only the finds reported before it are
            // returned.
            if (!info) return results;  // only a stop fails it
            // Taken from the context after the identity read, because that read is what fills the
            // slave's entry.
            const proto::TouchVendor vendor =
                probe.slaves.at(candidate).slave_settings.touch_vendor;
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
