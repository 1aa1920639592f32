#include "can/zqwl/zqwl.hpp"

#include <array>
#include <chrono>
#include <mutex>
#include <thread>
#include <utility>

#include "can/dfu_mode.hpp"
#include "can/reply_matching.hpp"
#include "can/zqwl/zqwl_error.hpp"
#include "can/zqwl/zqwl_frame.hpp"
#include "modbus/can_hooks.hpp"
#include "modbus/reply_marks.hpp"
#include "serial/serial_port.hpp"
#include "serial/tty_ioctl.hpp"
#include "utils/logging/log.hpp"
#include "utils/text_render.hpp"

namespace kx::can::zqwl {

namespace {

constexpr const char* kLogTarget = "kx_tavi3_sdk::can::zqwl";

using Clock = serial::SerialPort::Clock;
using std::chrono::milliseconds;

constexpr auto kIoTimeout = milliseconds(10);
constexpr std::size_t kReadChunk = 1024;
constexpr int kRxAttempts = 20;

struct RateCode {
    std::uint32_t rate;
    std::uint8_t code;
};

constexpr std::array<RateCode, 15> kArbCodes{{
    {1'000'000, 0x00},
    {800'000, 0x10},
    {500'000, 0x20},
    {400'000, 0x30},
    {250'000, 0x40},
    {200'000, 0x50},
    {125'000, 0x60},
    {100'000, 0x70},
    {50'000, 0x80},
    {40'000, 0x90},
    {25'000, 0xA0},
    {20'000, 0xB0},
    {15'000, 0xC0},
    {10'000, 0xD0},
    {5'000, 0xE0},
}};

constexpr std::array<RateCode, 11> kDataCodes{{
    {5'000'000, 0},
    {4'000'000, 1},
    {2'000'000, 2},
    {1'000'000, 3},
    {800'000, 4},
    {500'000, 5},
    {400'000, 6},
    {250'000, 7},
    {200'000, 8},
    {125'000, 9},
    {100'000, 10},
}};

template <std::size_t N>
std::optional<std::uint8_t> find_code(const std::array<RateCode, N>& table, std::uint32_t rate) {
    for (const RateCode& rc : table) {
        if (rc.rate == rate) return rc.code;
    }
    return std::nullopt;
}

// The process-wide adapter; the mutex guards everything else in it but the dirty marks of its
// reply identifiers, which lock themselves (they belong to the adapter: its frames reach no
// other link).
struct ZqwlDevice {
    std::mutex mutex;
    std::optional<serial::SerialPort> port;
    std::optional<std::string> port_name;
    ZqwlStream stream;
    modbus::ReplyMarks marks;
};

// Never destroyed: exchanges on worker threads may still reach it during exit.
ZqwlDevice& device() {
    static auto* d = new ZqwlDevice;
    return *d;
}

Clock::time_point io_deadline() {
    return Clock::now() + kIoTimeout;
}

// Step (1) of close: the port goes, with every byte and frame read from it.
void drop_port(ZqwlDevice& d) {
    d.port.reset();
    d.port_name.reset();
    d.stream.rx.clear();
    d.stream.frames.clear();
    KX_DEBUG(kLogTarget, "ZQWL device closed");
}

void clear_buffers(ZqwlDevice& d) {
    d.stream.rx.clear();
    d.stream.frames.clear();
    d.stream.configs.clear();
    if (d.port) (void)d.port->discard_all();
}

Status write_config_frame(ZqwlDevice& d, const ZqwlConfigFrame& frame) {
    if (!d.port) return device_not_open();
    const auto bytes = encode_config_frame(frame);
    KX_DEBUG(kLogTarget, "Sending config frame: {}", text::hex_bytes(bytes));
    Status written = d.port->write_all(bytes, io_deadline());
    if (!written.ok()) return io_error(written.error().message);
    return {};
}

Result<ZqwlConfigFrame> read_config_response(ZqwlDevice& d) {
    if (!d.stream.configs.empty()) {
        ZqwlConfigFrame f = d.stream.configs.front();
        d.stream.configs.pop_front();
        KX_DEBUG(kLogTarget, "Returning buffered config frame");
        return f;
    }
    const auto until = Clock::now() + kIoTimeout;
    std::array<std::uint8_t, kReadChunk> buf{};
    while (Clock::now() < until) {
        if (!d.port) return device_not_open();
        auto n = d.port->read(buf, std::min(until, io_deadline()));
        if (!n.ok()) return io_error(n.error().message);
        if (*n == 0) {
            std::this_thread::sleep_for(milliseconds(1));
            continue;
        }
        const std::span<const std::uint8_t> got(buf.data(), *n);
        KX_DEBUG(kLogTarget, "Read {} bytes for config: {}", *n, text::hex_bytes(got));
        d.stream.rx.insert(d.stream.rx.end(), got.begin(), got.end());
        d.stream.parse();
        if (!d.stream.configs.empty()) {
            ZqwlConfigFrame f = d.stream.configs.front();
            d.stream.configs.pop_front();
            KX_DEBUG(kLogTarget, "Returning parsed config frame");
            return f;
        }
    }
    return timeout_error();
}

ZqwlConfigFrame config_can_channel(std::uint8_t rate_code) {
    ZqwlConfigFrame f;
    f.is_write = 1;
    f.func_code = 0x42;
    f.data[2] = rate_code;
    return f;
}

ZqwlConfigFrame start_can() {
    ZqwlConfigFrame f;
    f.is_write = 1;
    f.func_code = 0x44;
    f.data[0] = 0x01;
    f.data[2] = 0x01;
    return f;
}

// Configures and starts the channel on a freshly opened port (lock held).
Status configure(ZqwlDevice& d, std::uint8_t rate_code) {
    KX_TRY(write_config_frame(d, config_can_channel(rate_code)));
    std::this_thread::sleep_for(milliseconds(10));
    if (read_config_response(d).ok()) {
        KX_DEBUG(kLogTarget, "config_can_channel: consumed config response");
    } else {
        KX_DEBUG(kLogTarget, "config_can_channel: no config response (OK, may arrive later)");
    }

    KX_TRY(write_config_frame(d, start_can()));
    std::this_thread::sleep_for(milliseconds(50));
    if (read_config_response(d).ok()) {
        KX_DEBUG(kLogTarget, "start_can: consumed config response");
    } else {
        KX_DEBUG(kLogTarget, "start_can: no config response (OK, may arrive later)");
    }
    KX_DEBUG(kLogTarget, "CAN channels enabled (CAN0={}, CAN1={})", true, false);
    KX_DEBUG(kLogTarget, "Waiting for CAN to start...");
    std::this_thread::sleep_for(milliseconds(100));
    clear_buffers(d);
    std::this_thread::sleep_for(milliseconds(50));
    clear_buffers(d);
    KX_DEBUG(kLogTarget, "✅ Buffer cleared, ready to communicate");
    return {};
}

// Bytes that arrived since the last read (a late reply to an abandoned request) go through the
// parser now, so that the held-back frames dropped before a transmit include them.
void take_pending_input(ZqwlDevice& d) {
    std::array<std::uint8_t, kReadChunk> buf{};
    for (int i = 0; i < 64 && d.port; ++i) {
        auto n = d.port->read(buf, Clock::now());
        if (!n.ok() || *n == 0) break;
        d.stream.rx.insert(d.stream.rx.end(), buf.begin(),
                           buf.begin() + static_cast<std::ptrdiff_t>(*n));
    }
    d.stream.parse();
}

// Appends what one port read brings (lock held) and parses it; the identifiers of the frames
// queued go to `queued`. No bytes (the read timed out) is no error.
Status read_port(ZqwlDevice& d, Clock::time_point deadline, std::vector<std::uint32_t>* queued) {
    if (!d.port) return device_not_open();
    std::array<std::uint8_t, kReadChunk> buf{};
    auto n = d.port->read(buf, deadline);
    if (!n.ok()) return io_error(n.error().message);
    if (*n == 0) {
        KX_TRACE(kLogTarget, "Read timeout");
        return {};
    }
    d.stream.rx.insert(d.stream.rx.end(), buf.begin(),
                       buf.begin() + static_cast<std::ptrdiff_t>(*n));
    d.stream.parse(queued);
    return {};
}

// One attempt of the receive loop: the exchange's own frames first, held back or brought by one
// port read; frames of other identifiers stay held back for the exchanges that expect them.
Result<std::optional<RxFrame>> fetch_one(ZqwlDevice& d, std::uint32_t expected_can_id) {
    auto ours = [expected_can_id](std::uint32_t id) {
        return zqwl_reply_match(expected_can_id, id);
    };
    std::lock_guard lock(d.mutex);
    if (auto f = d.stream.frames.take_first(ours)) {
        KX_DEBUG(kLogTarget, "Returning buffered frame - ID: 0x{:X}", f->first);
        return std::optional<RxFrame>(RxFrame{f->first, std::move(f->second.data)});
    }
    std::vector<std::uint32_t> queued;
    KX_TRY(read_port(d, io_deadline(), &queued));
    for (std::uint32_t id : queued) {
        if (ours(id)) continue;
        KX_DEBUG(kLogTarget,
                 "ZQWL CANFD RX: frame not matched, expected slave=0x{:02X}/master=0x{:02X}, got "
                 "slave=0x{:02X}/master=0x{:02X}",
                 slave_of(expected_can_id), master_of(expected_can_id), slave_of(id),
                 master_of(id));
    }
    if (auto f = d.stream.frames.take_first(ours)) {
        KX_DEBUG(kLogTarget, "Returning parsed frame - ID: 0x{:X}", f->first);
        return std::optional<RxFrame>(RxFrame{f->first, std::move(f->second.data)});
    }
    return std::optional<RxFrame>();
}

// The drain's look (see DropReplyFrames).
Result<std::size_t> drop_reply_frames(ZqwlDevice& d, std::uint32_t expected_can_id,
                                      Clock::time_point until) {
    auto ours = [expected_can_id](std::uint32_t id) {
        return zqwl_reply_match(expected_can_id, id);
    };
    std::lock_guard lock(d.mutex);
    if (!d.port) return std::size_t{0};
    std::size_t dropped = d.stream.frames.drop_if(ours);
    KX_TRY(read_port(d, std::min(until, io_deadline()), nullptr));
    return dropped + d.stream.frames.drop_if(ours);
}

modbus::CanReplyGuard reply_guard() {
    ZqwlDevice& d = device();
    return adapter_reply_guard(d.marks,
                               [&d](std::uint32_t expected_can_id, Clock::time_point until) {
                                   return drop_reply_frames(d, expected_can_id, until);
                               });
}

}  // namespace

Result<std::vector<ZqwlPortInfo>> list_zqwl_adapters(const std::filesystem::path& sysfs_root) {
    auto ports = serial::enumerate_ports(sysfs_root);
    if (!ports.ok()) {
        return Error::runtime(fmt::format("Failed to list ports: {}", ports.error().message));
    }
    std::vector<ZqwlPortInfo> out;
    for (const serial::PortInfo& p : *ports) {
        if (p.port_type != serial::PortType::Usb) continue;
        if (p.usb.vid != kZqwlVendorId) continue;
        if (p.usb.pid < kZqwlFirstProductId || p.usb.pid > kZqwlLastProductId) continue;
        out.push_back({p.port_name, p.usb.serial_number, p.usb.pid, p.usb.vid});
    }
    return out;
}

Result<std::uint8_t> zqwl_rate_code(std::uint32_t arb_baudrate, std::uint32_t data_baudrate) {
    const auto arb = find_code(kArbCodes, arb_baudrate);
    if (!arb) return io_error(fmt::format("Unsupported arbitration baudrate: {}", arb_baudrate));
    const auto data = find_code(kDataCodes, data_baudrate);
    if (!data) return io_error(fmt::format("Unsupported data baudrate: {}", data_baudrate));
    return static_cast<std::uint8_t>(*arb | *data);
}

Status zqwl_open(std::string_view port_name, std::uint32_t arb_baudrate,
                 std::uint32_t data_baudrate) {
    auto code = zqwl_rate_code(arb_baudrate, data_baudrate);
    if (!code.ok()) return std::move(code).error();

    ZqwlDevice& d = device();
    {
        std::lock_guard lock(d.mutex);
        if (d.port && d.port_name && *d.port_name == port_name) {
            KX_DEBUG(kLogTarget, "ZQWL device already open on {}, reusing connection", port_name);
            clear_buffers(d);
        } else {
            if (d.port) drop_port(d);
            auto port = serial::SerialPort::open(
                port_name, serial::SerialSettings{kZqwlSerialBaud, serial::Sharing::Exclusive});
            if (!port.ok()) return io_error(port.error().message);
            Status low_latency = serial::enable_low_latency(port->fd());
            if (low_latency.ok()) {
                KX_DEBUG(kLogTarget, "ZQWL enable_low_latency success");
            } else {
                KX_WARN(kLogTarget, "ZQWL enable_low_latency failed: {}",
                        low_latency.error().message);
            }
            d.port.emplace(std::move(*port));
            d.port_name = std::string(port_name);
            KX_DEBUG(kLogTarget, "ZQWL device opened: {} @ {}bps", port_name, kZqwlSerialBaud);
            KX_TRY(configure(d, *code));
        }
    }
    KX_DEBUG(kLogTarget, "ZQWL CANFD device initialized: port={}, arb_baud={}, data_baud={}",
             port_name, arb_baudrate, data_baudrate);
    modbus::set_can_tx_hook(&zqwl_send_frame);
    modbus::set_can_rx_hook(&zqwl_receive_response, reply_guard());
    return {};
}

void zqwl_close() {
    ZqwlDevice& d = device();
    std::lock_guard lock(d.mutex);
    if (!d.port) return;
    drop_port(d);
    KX_DEBUG(kLogTarget, "ZQWL CANFD device closed");
}

bool zqwl_is_open() {
    ZqwlDevice& d = device();
    std::lock_guard lock(d.mutex);
    return d.port.has_value();
}

Status zqwl_send_frame(std::uint8_t slave_id, std::uint32_t can_id,
                       std::vector<std::uint8_t> data) {
    const ZqwlCanFrame frame = make_tx_frame(can_id, data);
    KX_DEBUG(kLogTarget, "ZQWL CANFD TX: slave_id=0x{:02X}, can_id=0x{:08X}, data={}", slave_id,
             can_id, frame_data_text(frame.data));
    auto wrap = [](const Error& e) {
        return Error::runtime(fmt::format("ZQWL CANFD send error: {}", e.message));
    };

    ZqwlDevice& d = device();
    std::lock_guard lock(d.mutex);
    if (!d.port) return wrap(device_not_open());
    // A reply held back from an earlier request of this pair must not answer this one.
    take_pending_input(d);
    d.stream.frames.drop_if([can_id](std::uint32_t id) { return zqwl_reply_match(can_id, id); });

    const std::vector<std::uint8_t> bytes = encode_data_frame(frame);
    KX_DEBUG(kLogTarget, "Sending CAN frame - ID: 0x{:X}, Data: {}", can_id,
             frame_data_text(frame.data));
    Status written = d.port->write_all(bytes, io_deadline());
    if (!written.ok()) {
        KX_ERROR(kLogTarget,
                 "Failed to write CAN frame to serial port (ID: 0x{:X}, payload_len={}): {}",
                 can_id, frame.data.size(), written.error().message);
        return wrap(io_error(written.error().message));
    }
    return {};
}

Result<modbus::CanFrame> zqwl_receive_response(std::uint8_t slave_id, std::uint32_t expected_can_id,
                                               std::uint32_t /*flag*/) {
    const std::uint8_t expected_slave = slave_of(expected_can_id);
    const std::uint8_t expected_master = master_of(expected_can_id);
    const bool dfu = dfu_mode(AdapterKind::Zqwl);
    const int attempts = rx_attempts(dfu, kRxAttempts);
    KX_DEBUG(kLogTarget,
             "ZQWL CANFD RX: waiting for response, slave_id=0x{:02X}, expected_can_id=0x{:08X}, "
             "expected_slave=0x{:02X}, expected_master=0x{:02X}, is_dfu={}",
             slave_id, expected_can_id, expected_slave, expected_master, dfu);

    ZqwlDevice& d = device();
    RxLoop loop;
    loop.attempts = attempts;
    loop.fetch = [&d, expected_can_id](int) { return fetch_one(d, expected_can_id); };
    loop.matches = [expected_can_id](const RxFrame& f) {
        return zqwl_reply_match(expected_can_id, f.can_id);
    };
    loop.on_received = [](const RxFrame& f) {
        KX_DEBUG(kLogTarget,
                 "ZQWL CANFD RX: received frame - can_id=0x{:08X}, slave_id=0x{:02X}, "
                 "master_id=0x{:02X}, payload_len={}, data={}",
                 f.can_id, slave_of(f.can_id), master_of(f.can_id), f.can_id & 0xFF,
                 frame_data_text(f.data));
    };
    loop.on_matched = [slave_id](const RxFrame&) {
        KX_DEBUG(kLogTarget, "ZQWL CANFD RX: matched response for slave_id=0x{:02X}", slave_id);
    };
    loop.on_fetch_error = [](const Error& e) {
        KX_WARN(kLogTarget, "ZQWL CANFD receive error: {}", e.message);
    };
    loop.on_exhausted = [&]() {
        {
            std::lock_guard lock(d.mutex);
            d.stream.frames.clear();
        }
        KX_DEBUG(kLogTarget,
                 "ZQWL CANFD receive timeout after {} attempts (~{}ms) for slave_id=0x{:02X}, "
                 "expected_can_id=0x{:08X}",
                 attempts, attempts * 2, slave_id, expected_can_id);
    };
    return run_rx_loop(loop);
}

}  // namespace kx::can::zqwl
