/*
 * Drives a gs_usb CAN FD adapter over USB: vendor control transfers set it up and bulk transfers
 * carry the frames. Opening reads the channel count, then sets both bit timings and starts the
 * chosen channel; an exchange sends with transmit and polls with fetch_frame. Frames that belong
 * to another exchange wait in frames_, keyed by channel and CAN identifier, and are searched
 * before the next bulk read. Opening, closing, draining and the state queries take mutex_
 * themselves, while transmit, fetch_frame and the private helpers touch the same state without
 * locking and need the caller to hold it.
 */
#include "can/kestrix/veldlink.hpp"

#include <algorithm>
#include <array>
#include <chrono>
#include <utility>

#include "modbus/can_hooks.hpp"
#include "modbus/op_text.hpp"
#include "utils/logging/log.hpp"
#include "utils/runtime/fork.hpp"
#include "utils/string_utils.hpp"
#include "utils/text_render.hpp"

namespace kx::can::kestrix {

namespace {

constexpr const char* kLogTarget = "kx_tavi3_sdk::can::kestrix";
// The port names of the adapter's channels: "kestrix:N", and "kestrix" alone for channel 0.
constexpr std::string_view kPortName = "kestrix";
constexpr std::string_view kChannelPrefix = "kestrix:";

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

// read_bound uses the same constant that fetch_frame passes as its bulk time-out, so the bound
// given to the polling base class stays true when the constant changes.
constexpr CanFdKindRules kRules{
    .kind_name = "Kestrix",
    .log_target = kLogTarget,
    .is_reply = exact_reply_match,
    .masters = modbus::MasterBytes::Exact,
    .rx_attempts = 8,
    .read_bound = std::chrono::milliseconds(kReadTimeoutMs),
    .warns_on_read_error = true,
    .waiting_text =
        "Kestrix CANFD RX: waiting for slave=0x{expected_slave:02X}, "
        "master=0x{expected_master:02X}, dfu={dfu}",
    .received_text =
        "Kestrix CANFD RX: got can_id=0x{can_id:08X}, slave=0x{slave:02X}, master=0x{master:02X}",
    .matched_text = "Kestrix CANFD RX: matched for slave_id=0x{slave_id:02X}",
    .timeout_text =
        "Kestrix CANFD timeout for slave_id=0x{slave_id:02X}, "
        "expected_can_id=0x{expected_can_id:08X}",
};

// Writes the value least significant byte first whatever the host's byte order: 0x110 becomes 10
// 01 00 00. The caller must provide four writable bytes at p.
void put_u32(std::uint8_t* p, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) p[i] = static_cast<std::uint8_t>(v >> (8 * i));
}

// A control transfer returns the number of bytes moved, so only a negative result is an error
// here; comparing with zero, as the bulk transfers do, would reject each successful request that
// carries a payload.
Status control_out(UsbDevice& usb, std::uint8_t request, std::uint16_t value,
                   std::span<std::uint8_t> payload) {
    const int rc = usb.control_transfer(kRequestOut, request, value, 0, payload, kControlTimeoutMs);
    if (rc < 0) return usb_error(rc);
    return {};
}

// The channel travels in the request's value field, not in the payload, which holds just the mode
// word followed by the flags word.
Status set_mode(UsbDevice& usb, std::uint8_t channel, std::uint32_t mode, std::uint32_t flags) {
    std::array<std::uint8_t, 8> payload{};
    put_u32(&payload[0], mode);
    put_u32(&payload[4], flags);
    return control_out(usb, kReqMode, channel, payload);
}

Error device_not_open() {
    return Error::runtime("Device not open");
}

}  // namespace

std::optional<std::uint8_t> kestrix_device_index(std::string_view port_name) {
    if (port_name == kPortName) return 0;
    if (!port_name.starts_with(kChannelPrefix)) return std::nullopt;
    const auto index = parse_decimal_u32(port_name.substr(kChannelPrefix.size()));
    // A rest that does not parse or does not fit a byte falls back to channel 0 instead of being
    // refused: "kestrix:3" gives 3 and "kestrix:300" gives 0, while "kestrix3" has no matching
    // prefix and already gave nothing above.
    if (!index || *index > 255) return 0;
    return static_cast<std::uint8_t>(*index);
}

VeldlinkAdapter::VeldlinkAdapter(UsbBus& bus, AdapterTime time)
    : PollingCanFdAdapter(std::move(time), kRules), bus_(bus) {}

bool VeldlinkAdapter::holds_reply(std::uint8_t channel, std::uint32_t expected_can_id,
                                  const BufferKey& key) const {
    return key.first == channel && is_reply(expected_can_id, key.second);
}

// Opens the USB device (no device present).
Status VeldlinkAdapter::open_usb() {
    auto opened = bus_.open_first(kVeldlinkVendorId, kVeldlinkProductId);
    if (!opened.ok()) return std::move(opened).error();
    // The device stays in this local until the configuration has been read. On a failed read the
    // early return destroys it, which releases the interface, and usb_ stays null, so the adapter
    // still counts as closed and a later open starts afresh.
    std::unique_ptr<UsbDevice> usb = std::move(*opened);

    std::array<std::uint8_t, 12> config{};
    const int rc =
        usb->control_transfer(kRequestIn, kReqDeviceConfig, 0, 0, config, kControlTimeoutMs);
    if (rc < 0) return usb_error(rc);
    // The device reports its channel count less one: a byte of 1 means two channels, numbered 0
    // and 1.
    const auto channels = static_cast<std::uint8_t>(config[3] + 1);
    KX_DEBUG(kLogTarget,
             "Kestrix Veldlink opened: interface={}, ep_in=0x{:02X}, ep_out=0x{:02X}, channels={}",
             usb->interface_number(), usb->endpoint_in(), usb->endpoint_out(), channels);
    interface_number_ = usb->interface_number();
    ep_in_ = usb->endpoint_in();
    ep_out_ = usb->endpoint_out();
    channel_count_ = channels;
    usb_ = std::move(usb);
    return {};
}

// Sends the nominal timing, then the data timing, and starts the channel last, so that it never
// runs before both timings have been accepted; a failed request returns at once and leaves the
// later ones unsent. An unsupported rate is not an error: it is logged and replaced by 1 Mbps for
// arbitration or 5 Mbps for data.
Status VeldlinkAdapter::configure_channel(std::uint8_t channel, std::uint32_t arb,
                                          std::uint32_t data) {
    auto nominal = nominal_timing(arb);
    if (!nominal) {
        KX_WARN(kLogTarget, "Unsupported arbitration baudrate: {}, using 1Mbps", arb);
        nominal = nominal_timing(1'000'000);
    }
    auto payload = timing_payload(*nominal);
    KX_TRY(control_out(*usb_, kReqBitTiming, channel, payload));
    KX_DEBUG(kLogTarget, "Kestrix set_bittiming: channel={}, timing={}", channel,
             text::hex_bytes(payload));

    auto fast = data_timing(data);
    if (!fast) {
        KX_WARN(kLogTarget, "Unsupported data baudrate: {}, using 5Mbps", data);
        fast = data_timing(5'000'000);
    }
    payload = timing_payload(*fast);
    KX_TRY(control_out(*usb_, kReqDataBitTiming, channel, payload));
    KX_DEBUG(kLogTarget, "Kestrix set_data_bittiming: channel={}, timing={}", channel,
             text::hex_bytes(payload));
    KX_DEBUG(kLogTarget, "Kestrix baudrate configured: arb={}Mbps, data={}Mbps", arb / 1'000'000,
             data / 1'000'000);

    KX_TRY(set_mode(*usb_, channel, kModeStart, kFlagsFdHwTimestamp));
    KX_DEBUG(kLogTarget, "Kestrix channel {} started (fd={}, hw_ts={})", channel, true, true);
    return {};
}

// The data frames of one bulk IN read: our own transmissions coming back and error frames
// (logged) are left out. A read that times out with nothing brings no frame.
Result<std::vector<HostFrame>> VeldlinkAdapter::read_data_frames(unsigned timeout_ms) {
    if (!usb_) return device_not_open();
    std::vector<std::uint8_t> buf(kReadBufferSize, 0);
    int transferred = 0;
    const int rc = usb_->bulk_transfer(ep_in_, buf, transferred, timeout_ms);
    // The clamp keeps the count within the buffer before it becomes the length of the span to
    // decode, whatever the transfer reported.
    const auto got =
        static_cast<std::size_t>(std::clamp(transferred, 0, static_cast<int>(kReadBufferSize)));
    if (rc != 0) {
        // libusb can report a time-out or an interruption although some bytes have already
        // arrived. Those bytes are decoded like a full read, since dropping them would lose
        // frames. With nothing received, a time-out gives an empty list and an interruption is an
        // error.
        const bool partial = (rc == kUsbErrorTimeout || rc == kUsbErrorInterrupted) && got > 0;
        if (!partial) {
            if (rc == kUsbErrorTimeout) return std::vector<HostFrame>{};
            return usb_error(rc);
        }
    }
    std::vector<HostFrame> out;
    for (HostFrame& f : decode_host_frames(std::span<const std::uint8_t>(buf.data(), got))) {
        // Only frames marked with kRxEchoId came from the bus; another echo id marks one of our
        // own transmissions handed back, which has the request's identifier and could otherwise be
        // taken for its reply.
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

// Looks among the held frames first and touches the USB device only when none fits, so earlier
// arrivals are used before newer ones. An empty optional means that this attempt found nothing,
// which is not an error; the caller decides whether to try again.
Result<std::optional<RxFrame>> VeldlinkAdapter::fetch_frame(std::uint8_t channel,
                                                            std::uint32_t expected_can_id,
                                                            int attempt) {
    auto ours = [&](const BufferKey& k) { return holds_reply(channel, expected_can_id, k); };
    if (attempt == 0 && frames_.size() > 10) {
        KX_DEBUG(kLogTarget, "Kestrix CANFD RX: frame_buffer has {} frames before recv",
                 frames_.size());
    }
    if (auto f = frames_.take_first(ours)) {
        return std::optional<RxFrame>(RxFrame{f->first.second, std::move(f->second)});
    }
    auto frames = read_data_frames(kReadTimeoutMs);
    if (!frames.ok()) return std::move(frames).error();
    std::optional<RxFrame> candidate;
    for (HostFrame& f : *frames) {
        const BufferKey key{f.channel, f.can_id};
        // Only the first match becomes the candidate. If one read brings two replies for this
        // exchange and one for another slave, the first is returned and the other two are held,
        // the second reply for a later call.
        if (!candidate && ours(key)) {
            candidate = RxFrame{f.can_id, std::move(f.data)};
        } else {
            frames_.push(key, std::move(f.data));
        }
    }
    return candidate;
}

void VeldlinkAdapter::forget_held_frames() {
    std::lock_guard lock(mutex_);
    frames_.clear();
}

// Discards replies to a request that could still arrive late, first from the held frames and then
// from the device, and returns what it removed. Frames for other exchanges are kept in frames_. A
// closed adapter gives an empty list, not an error.
Result<std::vector<modbus::CanFrame>> VeldlinkAdapter::drop_reply_frames(
    std::uint8_t channel, std::uint32_t expected_can_id, rt::Clock::time_point until) {
    auto ours = [&](const BufferKey& k) { return holds_reply(channel, expected_can_id, k); };
    std::vector<modbus::CanFrame> dropped;
    std::lock_guard lock(mutex_);
    if (!usb_) return dropped;
    frames_.drop_if(ours, [&](const BufferKey& k, std::vector<std::uint8_t>&& data) {
        dropped.push_back({k.second, std::move(data)});
    });
    // The USB library counts its time-outs in whole milliseconds. Reads go on, briefly, while
    // they bring frames: the look ends on a read that brings none.
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(until - now());
    // Rounding up and the lower limit of 1 keep the time-out from reaching 0, which libusb takes
    // as no time limit; the upper limit keeps one read short. With 3.2 ms left the time-out is 4,
    // with 25 ms left it is 10, and with the deadline already past it is 1.
    unsigned timeout_ms =
        static_cast<unsigned>(std::clamp<std::int64_t>(left.count(), 1, kReadTimeoutMs));
    // The cap of 16 reads ends the loop even on a bus that keeps delivering frames. Only the first
    // read may wait for the deadline; the following ones wait 1 ms each, enough to collect what is
    // already queued.
    for (int reads = 0; reads < 16; ++reads) {
        auto frames = read_data_frames(timeout_ms);
        if (!frames.ok()) return std::move(frames).error();
        if (frames->empty()) break;
        for (HostFrame& f : *frames) {
            const BufferKey key{f.channel, f.can_id};
            if (ours(key)) {
                dropped.push_back({f.can_id, std::move(f.data)});
            } else {
                frames_.push(key, std::move(f.data));
            }
        }
        timeout_ms = 1;
    }
    return dropped;
}

Result<std::vector<VeldlinkDeviceInfo>> VeldlinkAdapter::list_devices() {
    return bus_.list(kVeldlinkVendorId, kVeldlinkProductId);
}

Result<std::uint8_t> VeldlinkAdapter::ensure_open() {
    std::lock_guard lock(mutex_);
    if (!usb_) KX_TRY(open_usb());
    return channel_count_;
}

// Presence is checked first, so that a missing adapter gives an empty list and not an open error.
// If the adapter is present but cannot be opened, one channel is still listed. The close() that
// follows also ends a connection that was open before the call and clears both hooks, so do not
// list in the middle of an exchange.
Result<std::vector<CanFdChannel>> VeldlinkAdapter::list(const std::optional<std::string>&) {
    auto present = list_devices();
    if (!present) return std::move(present).error();
    if (present->empty()) return std::vector<CanFdChannel>{};
    auto count = ensure_open();
    const unsigned channels = count ? *count : 1;
    close();
    std::vector<CanFdChannel> out;
    for (unsigned channel = 0; channel < channels; ++channel) {
        out.push_back(
            {fmt::format("{}{}", kChannelPrefix, channel), static_cast<std::uint8_t>(channel)});
    }
    return out;
}

std::optional<CanFdChannel> VeldlinkAdapter::channel_named(std::string_view port_name) {
    const auto index = kestrix_device_index(port_name);
    if (!index) return std::nullopt;
    return CanFdChannel{std::string(port_name), *index};
}

std::string VeldlinkAdapter::opening_text(const CanFdChannel& channel,
                                          std::uint32_t data_baudrate) const {
    return fmt::format("Kestrix CANFD channel {} at {} bps", channel.number, data_baudrate);
}

Status VeldlinkAdapter::open_device(const CanFdChannel& channel, std::uint32_t arb_baudrate,
                                    std::uint32_t data_baudrate) {
    {
        std::lock_guard lock(mutex_);
        if (usb_) {
            KX_DEBUG(kLogTarget, "Kestrix device already open, reusing connection");
            frames_.clear();
        } else {
            KX_TRY(open_usb());
        }
        // A reused connection is configured again as well, because the channel or the rates may
        // differ from those of the previous open.
        KX_TRY(configure_channel(channel.number, arb_baudrate, data_baudrate));
        // The lock is held through this pause, so no exchange can use the channel until it has had
        // 100 ms after its start. Clearing the buffer afterwards keeps frames held from before
        // this open from answering a later request.
        sleep(std::chrono::milliseconds(100));
        frames_.clear();
    }
    KX_DEBUG(kLogTarget, "Kestrix CANFD device initialized: channel={}, arb_baud={}, data_baud={}",
             channel.number, arb_baudrate, data_baudrate);
    return {};
}

void VeldlinkAdapter::close() {
    {
        std::lock_guard lock(mutex_);
        if (usb_) {
            // Channels are reset while the device is still held, since no request can be sent
            // after usb_ is released. The results are ignored: an unplugged adapter fails each
            // reset and must still be released.
            for (unsigned ch = 0; ch < channel_count_; ++ch) {
                (void)set_mode(*usb_, static_cast<std::uint8_t>(ch), kModeReset, 0);
                KX_DEBUG(kLogTarget, "Kestrix channel {} stopped", ch);
            }
            usb_.reset();  // releases the interface, closes the handle, drops the context
        }
        // This and the clearing of the hooks also run when no device was open, so close() can be
        // called repeatedly.
        frames_.clear();
        KX_DEBUG(kLogTarget, "Kestrix Veldlink closed");
        KX_DEBUG(kLogTarget, "Kestrix CANFD device closed");
    }
    // Outside the adapter lock: an exchange inside a Veldlink hook holds a slot's read side
    // while it waits for the adapter lock.
    modbus::clear_can_rx_hook();
    modbus::clear_can_tx_hook();
}

bool VeldlinkAdapter::is_open() {
    std::lock_guard lock(mutex_);
    return usb_ != nullptr;
}

// Sends one frame and returns when the whole encoded frame has been handed over. The request's own
// identifier serves as the expected one, because a reply carries the same slave and master ids.
Status VeldlinkAdapter::transmit(std::uint8_t channel, std::uint32_t can_id,
                                 std::vector<std::uint8_t> data) {
    if (!usb_) return send_error(device_not_open());
    // A reply held back from an earlier request of this pair must not answer this one.
    frames_.drop_if([&](const BufferKey& k) { return holds_reply(channel, can_id, k); });
    auto frame = encode_host_frame(can_id, channel, data);
    const std::size_t len = std::min<std::size_t>(data.size(), 64);
    KX_DEBUG(kLogTarget, "Kestrix TX: can_id=0x{:08X}, channel={}, data={}", can_id & 0x1FFFFFFF,
             channel, modbus::loggable_frame(std::span<const std::uint8_t>(data.data(), len)));

    std::size_t sent = 0;
    while (sent < frame.size()) {
        const std::span<std::uint8_t> rest(frame.data() + sent, frame.size() - sent);
        int transferred = 0;
        const int rc = usb_->bulk_transfer(ep_out_, rest, transferred, kBulkOutTimeoutMs);
        const auto moved =
            static_cast<std::size_t>(std::clamp(transferred, 0, static_cast<int>(rest.size())));
        // A time-out after some progress is not a failure: the loop goes on with the rest. If 64
        // of 80 bytes moved, the next transfer starts at offset 64 with 16 bytes. Sending the
        // frame again from the start would repeat bytes the device already has.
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

VeldlinkAdapter& veldlink_adapter() {
    // Never destroyed: exchanges on worker threads may still reach it during exit. A forked
    // child opens a device of its own: the parent's is the parent's.
    static constinit rt::PerProcess<VeldlinkAdapter> adapter;
    return *adapter.get([](VeldlinkAdapter*) { return new VeldlinkAdapter(libusb_bus()); });
}

}  // namespace kx::can::kestrix
