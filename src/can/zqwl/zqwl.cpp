/*
 * Exchanges CAN FD frames over a serial line. Bytes read are appended to `stream_.rx`, and
 * stream_.parse sorts them into `frames`, the queue fetch_frame takes replies from, and `configs`,
 * which read_config_response empties. open_device opens and configures the line before any
 * exchange; transmit first clears out old replies, then writes. open_device, close, is_open,
 * drop_reply_frames and forget_held_frames take the adapter lock; the other methods that touch
 * this state expect it held.
 */
#include "can/zqwl/zqwl.hpp"

#include <algorithm>
#include <array>
#include <chrono>
#include <utility>

#include "can/zqwl/zqwl_config.hpp"
#include "can/zqwl/zqwl_error.hpp"
#include "modbus/op_text.hpp"
#include "utils/logging/log.hpp"
#include "utils/runtime/fork.hpp"
#include "utils/text_render.hpp"

namespace kx::can::zqwl {

namespace {

constexpr const char* kLogTarget = "kx_tavi3_sdk::can::zqwl";

using std::chrono::milliseconds;

// Bounds one read or one write of the line, and through read_bound also one receive attempt: 20
// attempts of 10 ms give up after about 200 ms.
constexpr auto kIoTimeout = milliseconds(10);
constexpr std::size_t kReadChunk = 1024;

constexpr CanFdKindRules kRules{
    .kind_name = "ZQWL",
    .log_target = kLogTarget,
    .is_reply = zqwl_reply_match,
    .masters = modbus::MasterBytes::Any,
    .rx_attempts = 20,
    .read_bound = std::chrono::milliseconds(kIoTimeout),
    .warns_on_read_error = true,
    .waiting_text =
        "ZQWL CANFD RX: waiting for response, slave_id=0x{slave_id:02X}, "
        "expected_can_id=0x{expected_can_id:08X}, expected_slave=0x{expected_slave:02X}, "
        "expected_master=0x{expected_master:02X}, is_dfu={dfu}",
    .received_text =
        "ZQWL CANFD RX: received frame - can_id=0x{can_id:08X}, slave_id=0x{slave:02X}, "
        "master_id=0x{master:02X}, payload_len={payload_len}, data={data}",
    .matched_text = "ZQWL CANFD RX: matched response for slave_id=0x{slave_id:02X}",
    .timeout_text =
        "ZQWL CANFD receive timeout after {attempts} attempts (~{ms}ms) for "
        "slave_id=0x{slave_id:02X}, expected_can_id=0x{expected_can_id:08X}",
};

}  // namespace

ZqwlAdapter::ZqwlAdapter(ZqwlLineOpener open_line, AdapterTime time,
                         std::filesystem::path sysfs_root)
    : PollingCanFdAdapter(std::move(time), kRules),
      open_line_(std::move(open_line)),
      sysfs_root_(std::move(sysfs_root)) {}

rt::Clock::time_point ZqwlAdapter::io_deadline() const {
    return now() + kIoTimeout;
}

// The line goes, with every byte and frame read from it.
void ZqwlAdapter::drop_line() {
    line_.reset();
    port_name_.reset();
    stream_.rx.clear();
    stream_.frames.clear();
    KX_DEBUG(kLogTarget, "ZQWL device closed");
}

// Starts afresh on an open line: input waiting on the port is discarded as well as what was
// already read. A failed discard is ignored, and without a line only the stream is emptied.
void ZqwlAdapter::clear_buffers() {
    stream_.rx.clear();
    stream_.frames.clear();
    stream_.configs.clear();
    if (line_) (void)line_->discard_all();
}

Status ZqwlAdapter::write_config_frame(const ZqwlConfigFrame& frame) {
    if (!line_) return device_not_open();
    const auto bytes = encode_config_frame(frame);
    KX_DEBUG(kLogTarget, "Sending config frame: {}", text::hex_bytes(bytes));
    Status written = line_->write_all(bytes, io_deadline());
    if (!written.ok()) return io_error(written.error().message);
    return {};
}

// Hands out the configuration reply at the front of the queue without comparing it with the
// request, which is enough for configure, as it looks only at success. Data frames parsed on the
// way stay queued in stream_.frames.
Result<ZqwlConfigFrame> ZqwlAdapter::read_config_response() {
    if (!stream_.configs.empty()) {
        ZqwlConfigFrame f = stream_.configs.front();
        stream_.configs.pop_front();
        KX_DEBUG(kLogTarget, "Returning buffered config frame");
        return f;
    }
    const auto until = now() + kIoTimeout;
    std::array<std::uint8_t, kReadChunk> buf{};
    while (now() < until) {
        if (!line_) return device_not_open();
        // io_deadline moves on with the clock while `until` does not: 4 ms into the wait they
        // stand at 14 ms and 10 ms, and the read must end at 10.
        auto n = line_->read(buf, std::min(until, io_deadline()));
        if (!n.ok()) return io_error(n.error().message);
        if (*n == 0) {
            sleep(milliseconds(1));
            continue;
        }
        const std::span<const std::uint8_t> got(buf.data(), *n);
        KX_DEBUG(kLogTarget, "Read {} bytes for config: {}", *n, text::hex_bytes(got));
        // Appended to what rx still holds, so that a frame split between two reads can be put
        // together.
        stream_.rx.insert(stream_.rx.end(), got.begin(), got.end());
        stream_.parse();
        if (!stream_.configs.empty()) {
            ZqwlConfigFrame f = stream_.configs.front();
            stream_.configs.pop_front();
            KX_DEBUG(kLogTarget, "Returning parsed config frame");
            return f;
        }
    }
    return timeout_error();
}

// Configures and starts the channel on a freshly opened line.
Status ZqwlAdapter::configure(std::uint8_t rate_code) {
    KX_TRY(write_config_frame(config_can_channel(rate_code)));
    sleep(milliseconds(10));
    if (read_config_response().ok()) {
        KX_DEBUG(kLogTarget, "config_can_channel: consumed config response");
    } else {
        KX_DEBUG(kLogTarget, "config_can_channel: no config response (OK, may arrive later)");
    }

    KX_TRY(write_config_frame(start_can()));
    sleep(milliseconds(50));
    if (read_config_response().ok()) {
        KX_DEBUG(kLogTarget, "start_can: consumed config response");
    } else {
        KX_DEBUG(kLogTarget, "start_can: no config response (OK, may arrive later)");
    }
    KX_DEBUG(kLogTarget, "CAN channels enabled (CAN0={}, CAN1={})", true, false);
    KX_DEBUG(kLogTarget, "Waiting for CAN to start...");
    sleep(milliseconds(100));
    // Cleared twice, 50 ms apart: replies that missed their wait may still be arriving during the
    // first pass, and would otherwise sit in the stream when the first exchange begins.
    clear_buffers();
    sleep(milliseconds(50));
    clear_buffers();
    KX_DEBUG(kLogTarget, "✅ Buffer cleared, ready to communicate");
    return {};
}

// Bytes that arrived since the last read (a late reply to an abandoned request) go through the
// parser now, so that the held-back frames dropped before a transmit include them.
void ZqwlAdapter::take_pending_input() {
    std::array<std::uint8_t, kReadChunk> buf{};
    // At most 64 reads of 1024 bytes, 65,536 in all, so a line that keeps sending cannot hold the
    // caller here. The deadline of now() means no read waits, and a read error just ends the loop.
    for (int i = 0; i < 64 && line_; ++i) {
        auto n = line_->read(buf, now());
        if (!n.ok() || *n == 0) break;
        stream_.rx.insert(stream_.rx.end(), buf.begin(),
                          buf.begin() + static_cast<std::ptrdiff_t>(*n));
    }
    stream_.parse();
}

// Appends what one read of the line brings and parses it; the identifiers of the frames queued
// go to `queued`. No bytes (the read timed out) is no error.
Status ZqwlAdapter::read_line(rt::Clock::time_point deadline, std::vector<std::uint32_t>* queued) {
    if (!line_) return device_not_open();
    std::array<std::uint8_t, kReadChunk> buf{};
    auto n = line_->read(buf, deadline);
    if (!n.ok()) return io_error(n.error().message);
    if (*n == 0) {
        KX_TRACE(kLogTarget, "Read timeout");
        return {};
    }
    stream_.rx.insert(stream_.rx.end(), buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(*n));
    stream_.parse(queued);
    return {};
}

Result<std::optional<RxFrame>> ZqwlAdapter::fetch_frame(std::uint8_t /*channel*/,
                                                        std::uint32_t expected_can_id,
                                                        int /*attempt*/) {
    auto ours = [&](std::uint32_t id) { return is_reply(expected_can_id, id); };
    // Looked for before reading, so a reply already queued costs no wait of up to 10 ms.
    if (auto f = stream_.frames.take_first(ours)) {
        KX_DEBUG(kLogTarget, "Returning buffered frame - ID: 0x{:X}", f->first);
        return std::optional<RxFrame>(RxFrame{f->first, std::move(f->second.data)});
    }
    std::vector<std::uint32_t> queued;
    KX_TRY(read_line(io_deadline(), &queued));
    // Only the frames of this read are logged; those held back earlier would otherwise be reported
    // again at every attempt.
    for (std::uint32_t id : queued) {
        if (ours(id)) continue;
        KX_DEBUG(kLogTarget,
                 "ZQWL CANFD RX: frame not matched, expected slave=0x{:02X}/master=0x{:02X}, got "
                 "slave=0x{:02X}/master=0x{:02X}",
                 slave_of(expected_can_id), master_of(expected_can_id), slave_of(id),
                 master_of(id));
    }
    if (auto f = stream_.frames.take_first(ours)) {
        KX_DEBUG(kLogTarget, "Returning parsed frame - ID: 0x{:X}", f->first);
        return std::optional<RxFrame>(RxFrame{f->first, std::move(f->second.data)});
    }
    // No reply yet is an empty success, so the caller can tell it from a line error.
    return std::optional<RxFrame>();
}

void ZqwlAdapter::forget_held_frames() {
    std::lock_guard lock(mutex_);
    // Only whole frames are forgotten: bytes in rx that are not parsed yet and configuration
    // replies stay.
    stream_.frames.clear();
}

Result<std::vector<modbus::CanFrame>> ZqwlAdapter::drop_reply_frames(std::uint8_t /*channel*/,
                                                                     std::uint32_t expected_can_id,
                                                                     rt::Clock::time_point until) {
    auto ours = [&](std::uint32_t id) { return is_reply(expected_can_id, id); };
    std::vector<modbus::CanFrame> dropped;
    const auto gone = [&](std::uint32_t id, ZqwlCanFrame&& frame) {
        dropped.push_back({id, std::move(frame.data)});
    };
    std::lock_guard lock(mutex_);
    if (!line_) return dropped;
    // What waits on the port comes in first: the look reads the line until it brings nothing.
    take_pending_input();
    stream_.frames.drop_if(ours, gone);
    // Waits for one more read, up to 10 ms or the caller's limit if that is nearer: a limit 4 ms
    // away waits 4 ms, one 250 ms away waits 10. The second pass then drops what this read queued;
    // frames that do not match remain for other exchanges.
    KX_TRY(read_line(std::min(until, io_deadline()), nullptr));
    stream_.frames.drop_if(ours, gone);
    return dropped;
}

Result<std::vector<CanFdChannel>> ZqwlAdapter::list(const std::optional<std::string>& port) {
    auto listed = list_zqwl_adapters(sysfs_root_);
    if (!listed) return std::move(listed).error();
    for (const ZqwlPortInfo& adapter : *listed) {
        const ZqwlModel* model = zqwl_model(adapter.pid);
        // A port that holds a model without CAN FD is passed over even when it was asked for by
        // name, which leaves an empty list, not an error.
        if (model == nullptr || !model->canfd) continue;
        if (port && *port != adapter.port_name) continue;
        return std::vector<CanFdChannel>{{adapter.port_name, 0}};
    }
    return std::vector<CanFdChannel>{};
}

std::optional<CanFdChannel> ZqwlAdapter::channel_named(std::string_view port_name) {
    return CanFdChannel{std::string(port_name), 0};
}

std::string ZqwlAdapter::opening_text(const CanFdChannel& channel, std::uint32_t) const {
    return fmt::format("ZQWL CANFD {}", channel.port_name);
}

Status ZqwlAdapter::open_device(const CanFdChannel& channel, std::uint32_t arb_baudrate,
                                std::uint32_t data_baudrate) {
    // Checked before the lock and the line are touched, so an unsupported pair of rates leaves the
    // current connection as it was.
    auto code = zqwl_rate_code(arb_baudrate, data_baudrate);
    if (!code.ok()) return std::move(code).error();
    const std::string& port_name = channel.port_name;
    {
        std::lock_guard lock(mutex_);
        // Only the name is compared: on the same port new rates are checked for support above but
        // not written to the device.
        if (line_ && port_name_ == port_name) {
            KX_DEBUG(kLogTarget, "ZQWL device already open on {}, reusing connection", port_name);
            clear_buffers();
        } else {
            // The old line is released before the opener runs, so if the new port fails to open,
            // none is left open.
            if (line_) drop_line();
            auto line = open_line_(port_name);
            if (!line.ok()) return io_error(line.error().message);
            line_ = std::move(*line);
            port_name_ = port_name;
            KX_DEBUG(kLogTarget, "ZQWL device opened: {} @ {}bps", port_name, kZqwlSerialBaud);
            KX_TRY(configure(*code));
        }
    }
    KX_DEBUG(kLogTarget, "ZQWL CANFD device initialized: port={}, arb_baud={}, data_baud={}",
             port_name, arb_baudrate, data_baudrate);
    return {};
}

void ZqwlAdapter::close() {
    std::lock_guard lock(mutex_);
    if (!line_) return;
    drop_line();
    KX_DEBUG(kLogTarget, "ZQWL CANFD device closed");
}

bool ZqwlAdapter::is_open() {
    std::lock_guard lock(mutex_);
    return line_ != nullptr;
}

Status ZqwlAdapter::transmit(std::uint8_t /*channel*/, std::uint32_t can_id,
                             std::vector<std::uint8_t> data) {
    if (!line_) return send_error(device_not_open());
    // A reply held back from an earlier request of this pair must not answer this one.
    take_pending_input();
    stream_.frames.drop_if([&](std::uint32_t id) { return is_reply(can_id, id); });

    const ZqwlCanFrame frame = make_tx_frame(can_id, data);
    const std::vector<std::uint8_t> bytes = encode_data_frame(frame);
    KX_DEBUG(kLogTarget, "Sending CAN frame - ID: 0x{:X}, Data: {}", can_id,
             modbus::loggable_frame(frame.data));
    // Success means only that the line took the bytes, with 10 ms allowed for it; the reply is
    // read later by fetch_frame.
    Status written = line_->write_all(bytes, io_deadline());
    if (!written.ok()) {
        KX_ERROR(kLogTarget,
                 "Failed to write CAN frame to serial port (ID: 0x{:X}, payload_len={}): {}",
                 can_id, frame.data.size(), written.error().message);
        return send_error(io_error(written.error().message));
    }
    return {};
}

ZqwlAdapter& zqwl_adapter() {
    // Never destroyed: exchanges on worker threads may still reach it during exit. A forked
    // child opens a device of its own: the parent's is the parent's.
    static constinit rt::PerProcess<ZqwlAdapter> adapter;
    return *adapter.get([](ZqwlAdapter*) { return new ZqwlAdapter(&open_zqwl_serial_line); });
}

}  // namespace kx::can::zqwl
