#include "can/kestrix/veldlink.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>

#include "can/dfu_mode.hpp"
#include "can/frame_buffer.hpp"
#include "can/kestrix/host_frame.hpp"
#include "can/reply_matching.hpp"
#include "modbus/can_hooks.hpp"
#include "modbus/reply_marks.hpp"
#include "utils/logging/log.hpp"
#include "utils/text_render.hpp"

namespace kx::can::kestrix {

namespace {

constexpr const char* kLogTarget = "kx_tavi3_sdk::can::kestrix";

constexpr std::uint8_t kRequestOut = 0x41;  // host to device, vendor, interface
constexpr std::uint8_t kRequestIn = 0xC1;   // device to host, vendor, interface
constexpr std::uint8_t kReqBitTiming = 1;
constexpr std::uint8_t kReqMode = 2;
constexpr std::uint8_t kReqDeviceConfig = 5;
constexpr std::uint8_t kReqDataBitTiming = 7;
constexpr unsigned kControlTimeoutMs = 1000;
constexpr unsigned kBulkOutTimeoutMs = 100;
constexpr unsigned kReadTimeoutMs = 10;
constexpr std::size_t kReadBufferSize = 4096;
constexpr std::uint32_t kModeStart = 1;
constexpr std::uint32_t kModeReset = 0;
constexpr std::uint32_t kFlagsFdHwTimestamp = 0x110;
constexpr int kRxAttempts = 8;

using BufferKey = std::pair<std::uint8_t, std::uint32_t>;  // (channel, CAN identifier)

// The process-wide adapter; the mutex guards everything else in it but the dirty marks of its
// reply identifiers, which lock themselves (they belong to the adapter: its frames reach no
// other link).
struct VeldlinkDevice {
    modbus::ReplyMarks marks;
    std::mutex mutex;
    std::unique_ptr<UsbDevice> usb;  // handle with claimed interface and its context
    std::uint8_t interface_number = 0;
    std::uint8_t ep_in = 0;
    std::uint8_t ep_out = 0;
    std::uint8_t channel_count = 0;
    FrameBuffer<BufferKey, std::vector<std::uint8_t>> frames;
};

// Never destroyed: exchanges on worker threads may still reach it during exit.
VeldlinkDevice& device() {
    static auto* d = new VeldlinkDevice;
    return *d;
}

std::atomic<UsbBus*> g_bus{nullptr};

UsbBus& bus() {
    UsbBus* b = g_bus.load(std::memory_order_acquire);
    return b != nullptr ? *b : libusb_bus();
}

void put_u32(std::uint8_t* p, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) p[i] = static_cast<std::uint8_t>(v >> (8 * i));
}

Status control_out(UsbDevice& usb, std::uint8_t request, std::uint16_t value,
                   std::span<std::uint8_t> payload) {
    const int rc = usb.control_transfer(kRequestOut, request, value, 0, payload, kControlTimeoutMs);
    if (rc < 0) return usb_error(rc);
    return {};
}

Status set_mode(UsbDevice& usb, std::uint8_t channel, std::uint32_t mode, std::uint32_t flags) {
    std::array<std::uint8_t, 8> payload{};
    put_u32(&payload[0], mode);
    put_u32(&payload[4], flags);
    return control_out(usb, kReqMode, channel, payload);
}

// Opens the USB device into `d` (lock held, no device present).
Status open_usb(VeldlinkDevice& d) {
    auto opened = bus().open_first(kVeldlinkVendorId, kVeldlinkProductId);
    if (!opened.ok()) return std::move(opened).error();
    std::unique_ptr<UsbDevice> usb = std::move(*opened);

    std::array<std::uint8_t, 12> config{};
    const int rc =
        usb->control_transfer(kRequestIn, kReqDeviceConfig, 0, 0, config, kControlTimeoutMs);
    if (rc < 0) return usb_error(rc);
    const auto channels = static_cast<std::uint8_t>(config[3] + 1);
    KX_DEBUG(kLogTarget,
             "Kestrix Veldlink opened: interface={}, ep_in=0x{:02X}, ep_out=0x{:02X}, channels={}",
             usb->interface_number(), usb->endpoint_in(), usb->endpoint_out(), channels);
    d.interface_number = usb->interface_number();
    d.ep_in = usb->endpoint_in();
    d.ep_out = usb->endpoint_out();
    d.channel_count = channels;
    d.usb = std::move(usb);
    return {};
}

Status configure_channel(VeldlinkDevice& d, std::uint8_t channel, std::uint32_t arb,
                         std::uint32_t data) {
    auto nominal = nominal_timing(arb);
    if (!nominal) {
        KX_WARN(kLogTarget, "Unsupported arbitration baudrate: {}, using 1Mbps", arb);
        nominal = nominal_timing(1'000'000);
    }
    auto payload = timing_payload(*nominal);
    KX_TRY(control_out(*d.usb, kReqBitTiming, channel, payload));
    KX_DEBUG(kLogTarget, "Kestrix set_bittiming: channel={}, timing={}", channel,
             text::hex_bytes(payload));

    auto fast = data_timing(data);
    if (!fast) {
        KX_WARN(kLogTarget, "Unsupported data baudrate: {}, using 5Mbps", data);
        fast = data_timing(5'000'000);
    }
    payload = timing_payload(*fast);
    KX_TRY(control_out(*d.usb, kReqDataBitTiming, channel, payload));
    KX_DEBUG(kLogTarget, "Kestrix set_data_bittiming: channel={}, timing={}", channel,
             text::hex_bytes(payload));
    KX_DEBUG(kLogTarget, "Kestrix baudrate configured: arb={}Mbps, data={}Mbps", arb / 1'000'000,
             data / 1'000'000);

    KX_TRY(set_mode(*d.usb, channel, kModeStart, kFlagsFdHwTimestamp));
    KX_DEBUG(kLogTarget, "Kestrix channel {} started (fd={}, hw_ts={})", channel, true, true);
    return {};
}

// The data frames of one bulk IN read (lock held): our own transmissions coming back and error
// frames (logged) are left out. A read that times out with nothing brings no frame.
Result<std::vector<HostFrame>> read_data_frames(VeldlinkDevice& d, unsigned timeout_ms) {
    if (!d.usb) return Error::runtime("Device not open");
    std::vector<std::uint8_t> buf(kReadBufferSize, 0);
    int transferred = 0;
    const int rc = d.usb->bulk_transfer(d.ep_in, buf, transferred, timeout_ms);
    const auto got =
        static_cast<std::size_t>(std::clamp(transferred, 0, static_cast<int>(kReadBufferSize)));
    if (rc != 0) {
        const bool partial = (rc == kUsbErrorTimeout || rc == kUsbErrorInterrupted) && got > 0;
        if (!partial) {
            if (rc == kUsbErrorTimeout) return std::vector<HostFrame>{};
            return usb_error(rc);
        }
    }
    std::vector<HostFrame> out;
    for (HostFrame& f : decode_host_frames(std::span<const std::uint8_t>(buf.data(), got))) {
        if (f.echo_id != kRxEchoId) continue;
        if (f.error_frame) {
            KX_DEBUG(kLogTarget, "CAN RX: skipping error frame can_id=0x{:X}, data={}", f.can_id,
                     text::hex_bytes(f.data));
            continue;
        }
        out.push_back(std::move(f));
    }
    return out;
}

// Whether a frame of `channel` (or a buffer key) is a reply to `expected_can_id`.
bool is_reply(std::uint8_t channel, std::uint32_t expected_can_id, const BufferKey& key) {
    return key.first == channel && exact_reply_match(expected_can_id, key.second);
}

// One attempt of the receive loop: the exchange's own frames first, held back or brought by one
// bulk read; every other frame is held back for the exchange that expects it.
Result<std::optional<RxFrame>> fetch_one(VeldlinkDevice& d, std::uint8_t channel,
                                         std::uint32_t expected_can_id, int attempt) {
    auto ours = [&](const BufferKey& k) { return is_reply(channel, expected_can_id, k); };
    std::lock_guard lock(d.mutex);
    if (attempt == 0 && d.frames.size() > 10) {
        KX_DEBUG(kLogTarget, "Kestrix CANFD RX: frame_buffer has {} frames before recv",
                 d.frames.size());
    }
    if (auto f = d.frames.take_first(ours)) {
        return std::optional<RxFrame>(RxFrame{f->first.second, std::move(f->second)});
    }
    auto frames = read_data_frames(d, kReadTimeoutMs);
    if (!frames.ok()) return std::move(frames).error();
    std::optional<RxFrame> candidate;
    for (HostFrame& f : *frames) {
        const BufferKey key{f.channel, f.can_id};
        if (!candidate && ours(key)) {
            candidate = RxFrame{f.can_id, std::move(f.data)};
        } else {
            d.frames.push(key, std::move(f.data));
        }
    }
    return candidate;
}

// The drain's look (see DropReplyFrames).
Result<std::size_t> drop_reply_frames(VeldlinkDevice& d, std::uint8_t channel,
                                      std::uint32_t expected_can_id, rt::Clock::time_point until) {
    auto ours = [&](const BufferKey& k) { return is_reply(channel, expected_can_id, k); };
    std::lock_guard lock(d.mutex);
    if (!d.usb) return std::size_t{0};
    std::size_t dropped = d.frames.drop_if(ours);
    // The USB library counts its time-outs in whole milliseconds.
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(until - rt::Clock::now());
    const auto timeout_ms =
        static_cast<unsigned>(std::clamp<std::int64_t>(left.count(), 1, kReadTimeoutMs));
    auto frames = read_data_frames(d, timeout_ms);
    if (!frames.ok()) return std::move(frames).error();
    for (HostFrame& f : *frames) {
        const BufferKey key{f.channel, f.can_id};
        if (ours(key)) {
            ++dropped;
        } else {
            d.frames.push(key, std::move(f.data));
        }
    }
    return dropped;
}

Error send_error(const Error& e) {
    return Error::runtime(fmt::format("Kestrix CANFD send error: {}", e.message));
}

}  // namespace

void veldlink_set_usb_bus(UsbBus* bus) {
    g_bus.store(bus, std::memory_order_release);
}

Result<std::vector<VeldlinkDeviceInfo>> veldlink_list_devices() {
    return bus().list(kVeldlinkVendorId, kVeldlinkProductId);
}

Result<std::uint8_t> veldlink_ensure_open() {
    VeldlinkDevice& d = device();
    std::lock_guard lock(d.mutex);
    if (!d.usb) KX_TRY(open_usb(d));
    return d.channel_count;
}

Status veldlink_open_channel(std::uint8_t channel, std::uint32_t arb_baudrate,
                             std::uint32_t data_baudrate) {
    VeldlinkDevice& d = device();
    {
        std::lock_guard lock(d.mutex);
        if (d.usb) {
            KX_DEBUG(kLogTarget, "Kestrix device already open, reusing connection");
            d.frames.clear();
        } else {
            KX_TRY(open_usb(d));
        }
        KX_TRY(configure_channel(d, channel, arb_baudrate, data_baudrate));
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        d.frames.clear();
    }
    KX_DEBUG(kLogTarget, "Kestrix CANFD device initialized: channel={}, arb_baud={}, data_baud={}",
             channel, arb_baudrate, data_baudrate);
    modbus::set_can_tx_hook(
        [channel](std::uint8_t slave_id, std::uint32_t can_id, std::vector<std::uint8_t> data) {
            return veldlink_send_frame(channel, slave_id, can_id, std::move(data));
        });
    modbus::set_can_rx_hook(
        [channel](std::uint8_t slave_id, std::uint32_t expected_can_id, std::uint32_t flag) {
            return veldlink_receive_response(channel, slave_id, expected_can_id, flag);
        },
        adapter_reply_guard(
            d.marks, [&d, channel](std::uint32_t expected_can_id, rt::Clock::time_point until) {
                return drop_reply_frames(d, channel, expected_can_id, until);
            }));
    return {};
}

void veldlink_close() {
    VeldlinkDevice& d = device();
    {
        std::lock_guard lock(d.mutex);
        if (d.usb) {
            for (unsigned ch = 0; ch < d.channel_count; ++ch) {
                (void)set_mode(*d.usb, static_cast<std::uint8_t>(ch), kModeReset, 0);
                KX_DEBUG(kLogTarget, "Kestrix channel {} stopped", ch);
            }
            d.usb.reset();  // releases the interface, closes the handle, drops the context
        }
        d.frames.clear();
        KX_DEBUG(kLogTarget, "Kestrix Veldlink closed");
        KX_DEBUG(kLogTarget, "Kestrix CANFD device closed");
    }
    // Outside the adapter lock: an exchange inside a Veldlink hook holds a slot's read side
    // while it waits for the adapter lock.
    modbus::clear_can_rx_hook();
    modbus::clear_can_tx_hook();
}

bool veldlink_is_open() {
    VeldlinkDevice& d = device();
    std::lock_guard lock(d.mutex);
    return d.usb != nullptr;
}

Status veldlink_send_frame(std::uint8_t channel, std::uint8_t slave_id, std::uint32_t can_id,
                           std::vector<std::uint8_t> data) {
    auto frame = encode_host_frame(can_id, channel, data);
    KX_DEBUG(kLogTarget, "Kestrix CANFD TX: slave_id=0x{:02X}, can_id=0x{:08X}, data={}", slave_id,
             can_id, frame_data_text(data));
    VeldlinkDevice& d = device();
    std::lock_guard lock(d.mutex);
    if (!d.usb) return send_error(Error::runtime("Device not open"));
    // A reply held back from an earlier request of this pair must not answer this one.
    d.frames.drop_if([channel, can_id](const BufferKey& k) {
        return k.first == channel && exact_reply_match(can_id, k.second);
    });
    const std::size_t len = std::min<std::size_t>(data.size(), 64);
    KX_DEBUG(kLogTarget, "Kestrix TX: can_id=0x{:08X}, channel={}, data={}", can_id & 0x1FFFFFFF,
             channel, frame_data_text(std::span<const std::uint8_t>(data.data(), len)));

    std::size_t sent = 0;
    while (sent < frame.size()) {
        const std::span<std::uint8_t> rest(frame.data() + sent, frame.size() - sent);
        int transferred = 0;
        const int rc = d.usb->bulk_transfer(d.ep_out, rest, transferred, kBulkOutTimeoutMs);
        const auto moved =
            static_cast<std::size_t>(std::clamp(transferred, 0, static_cast<int>(rest.size())));
        if (rc == 0 || ((rc == kUsbErrorTimeout || rc == kUsbErrorInterrupted) && moved > 0)) {
            // A transfer that moves nothing would loop for ever: treat it as the time-out it is.
            if (moved == 0) return send_error(usb_error(kUsbErrorTimeout));
            sent += moved;
            continue;
        }
        return send_error(usb_error(rc));
    }
    return {};
}

Result<modbus::CanFrame> veldlink_receive_response(std::uint8_t channel, std::uint8_t slave_id,
                                                   std::uint32_t expected_can_id,
                                                   std::uint32_t /*flag*/) {
    const std::uint8_t expected_slave = slave_of(expected_can_id);
    const std::uint8_t expected_master = master_of(expected_can_id);
    const bool dfu = dfu_mode(AdapterKind::Veldlink);
    KX_DEBUG(kLogTarget, "Kestrix CANFD RX: waiting for slave=0x{:02X}, master=0x{:02X}, dfu={}",
             expected_slave, expected_master, dfu);
    VeldlinkDevice& d = device();
    RxLoop loop;
    loop.attempts = rx_attempts(dfu, kRxAttempts);
    loop.fetch = [&d, channel, expected_can_id](int attempt) {
        return fetch_one(d, channel, expected_can_id, attempt);
    };
    loop.matches = [expected_can_id](const RxFrame& f) {
        return exact_reply_match(expected_can_id, f.can_id);
    };
    loop.on_received = [](const RxFrame& f) {
        KX_DEBUG(kLogTarget,
                 "Kestrix CANFD RX: got can_id=0x{:08X}, slave=0x{:02X}, master=0x{:02X}", f.can_id,
                 slave_of(f.can_id), master_of(f.can_id));
    };
    loop.on_matched = [slave_id](const RxFrame&) {
        KX_DEBUG(kLogTarget, "Kestrix CANFD RX: matched for slave_id=0x{:02X}", slave_id);
    };
    loop.on_fetch_error = [](const Error& e) {
        KX_WARN(kLogTarget, "Kestrix CANFD receive error: {}", e.message);
    };
    loop.on_exhausted = [&]() {
        {
            std::lock_guard lock(d.mutex);
            d.frames.clear();
        }
        KX_DEBUG(kLogTarget,
                 "Kestrix CANFD timeout for slave_id=0x{:02X}, expected_can_id=0x{:08X}", slave_id,
                 expected_can_id);
    };
    return run_rx_loop(loop);
}

}  // namespace kx::can::kestrix
