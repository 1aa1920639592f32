// The Veldlink driver on a scripted USB device: control requests of the channel set-up, bulk
// writes with partial transfers and errors, bulk reads with echoes, error frames and frames of
// other channels, and the close. The real libusb path is tried as it fails without a USB bus.
#include <gtest/gtest.h>

#include <cstring>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "can/kestrix/host_frame.hpp"
#include "can/kestrix/usb_device.hpp"
#include "can/kestrix/veldlink.hpp"
#include "log_capture.hpp"
#include "modbus/can_hooks.hpp"
#include "modbus/canfd_ctx.hpp"
#include "modbus_fake_wire.hpp"

namespace {

using kx::log::Level;
using kx::test::LogCapture;
using Bytes = std::vector<std::uint8_t>;
namespace kv = kx::can::kestrix;

constexpr const char* kTarget = "kx_tavi3_sdk::can::kestrix";
constexpr std::uint32_t kRequestId = 0x7E0108;  // slave 0x7E, master 1

struct Control {
    std::uint8_t type, request;
    std::uint16_t value, index;
    Bytes payload;
};

// One scripted bulk transfer: the libusb result and how many bytes it moves (or brings).
struct Bulk {
    int rc = 0;
    int moved = -1;  // -1: everything offered (OUT)
    Bytes in;        // IN: bytes delivered
};

// What the fake device saw and what it will answer; shared with the test after the driver took
// ownership of the device.
struct Script {
    std::vector<Control> controls;
    std::vector<Bytes> bulk_out;  // bytes taken by each OUT transfer
    std::deque<Bulk> out_script;
    std::deque<Bulk> in_script;
    std::uint8_t icount = 1;
    int control_rc_for_request = -1;  // request number that fails, with control_rc
    int control_rc = 0;
    bool released = false;
    // Called with the host frame of every whole OUT transfer (the hand hearing a request).
    std::function<void(const Bytes&)> on_request;
};

class FakeDevice final : public kv::UsbDevice {
public:
    explicit FakeDevice(std::shared_ptr<Script> s) : s_(std::move(s)) {}
    ~FakeDevice() override { s_->released = true; }
    std::uint8_t interface_number() const override { return 0; }
    std::uint8_t endpoint_in() const override { return 0x81; }
    std::uint8_t endpoint_out() const override { return 0x02; }

    int control_transfer(std::uint8_t type, std::uint8_t request, std::uint16_t value,
                         std::uint16_t index, std::span<std::uint8_t> data, unsigned) override {
        if (request == s_->control_rc_for_request) return s_->control_rc;
        if (request == 5) data[3] = s_->icount;
        s_->controls.push_back({type, request, value, index, Bytes(data.begin(), data.end())});
        return static_cast<int>(data.size());
    }

    int bulk_transfer(std::uint8_t endpoint, std::span<std::uint8_t> data, int& transferred,
                      unsigned) override {
        transferred = 0;
        if (endpoint == 0x02) {
            Bulk b;
            if (!s_->out_script.empty()) {
                b = s_->out_script.front();
                s_->out_script.pop_front();
            }
            const int n = b.moved < 0 ? static_cast<int>(data.size()) : b.moved;
            s_->bulk_out.emplace_back(data.begin(), data.begin() + n);
            transferred = n;
            if (s_->on_request && n == 80) s_->on_request(s_->bulk_out.back());
            return b.rc;
        }
        if (s_->in_script.empty()) return kv::kUsbErrorTimeout;
        Bulk b = s_->in_script.front();
        s_->in_script.pop_front();
        if (!b.in.empty()) {
            std::memcpy(data.data(), b.in.data(), std::min(b.in.size(), data.size()));
        }
        transferred = static_cast<int>(b.in.size());
        return b.rc;
    }

private:
    std::shared_ptr<Script> s_;
};

class FakeBus final : public kv::UsbBus {
public:
    std::shared_ptr<Script> script = std::make_shared<Script>();
    int open_error = 0;  // a libusb code, or 1 for "not found"
    int opens = 0;
    bool present = true;  // what the listing finds

    kx::Result<std::unique_ptr<kv::UsbDevice>> open_first(std::uint16_t vid,
                                                          std::uint16_t pid) override {
        EXPECT_EQ(vid, 0x1D50);
        EXPECT_EQ(pid, 0x606F);
        ++opens;
        if (open_error == 1) return kv::device_not_found();
        if (open_error < 0) return kv::usb_error(open_error);
        return std::unique_ptr<kv::UsbDevice>(std::make_unique<FakeDevice>(script));
    }
    kx::Result<std::vector<kv::VeldlinkDeviceInfo>> list(std::uint16_t, std::uint16_t) override {
        if (!present) return std::vector<kv::VeldlinkDeviceInfo>{};
        return std::vector<kv::VeldlinkDeviceInfo>{{1, 4, "maker", "Veldlink", "SN1"}};
    }
};

Bytes rx_frame(std::uint32_t raw_id, std::uint8_t channel, const Bytes& data,
               std::uint32_t echo = 0xFFFFFFFF) {
    Bytes f(80, 0);
    std::memcpy(&f[0], &echo, 4);
    std::memcpy(&f[4], &raw_id, 4);
    f[8] = kv::canfd_dlc(data.size());
    f[9] = channel;
    std::memcpy(&f[12], data.data(), data.size());
    return f;
}

Bytes cat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

std::uint32_t u32_at(const Bytes& b, std::size_t off) {
    std::uint32_t v;
    std::memcpy(&v, &b[off], 4);
    return v;
}

class Veldlink : public ::testing::Test {
protected:
    void SetUp() override { LogCapture::install(); }
    void TearDown() override { adapter_.close(); }
    Script& s() { return *bus_.script; }
    kx::Status open_channel(std::uint8_t channel, std::uint32_t arb, std::uint32_t data) {
        return adapter_.open({"kestrix:" + std::to_string(channel), channel}, arb, data);
    }
    FakeBus bus_;
    kv::VeldlinkAdapter adapter_{bus_};
};

TEST(VeldlinkFrame, LengthCodesAndHostFrames) {
    const std::pair<std::size_t, std::uint8_t> dlcs[] = {{0, 0},   {8, 8},   {9, 9},   {12, 9},
                                                         {13, 10}, {24, 12}, {33, 14}, {64, 15}};
    for (auto [len, dlc] : dlcs) EXPECT_EQ(kv::canfd_dlc(len), dlc) << len;
    EXPECT_EQ(kv::canfd_length(10), 16u);
    EXPECT_EQ(kv::canfd_length(200), 64u);

    const Bytes data(13, 0x5C);
    auto f = kv::encode_host_frame(0x7E0108, 1, data);
    EXPECT_EQ(u32_at(Bytes(f.begin(), f.end()), 4), 0x807E0108u);
    EXPECT_EQ(f[8], 10);
    EXPECT_EQ(f[9], 1);
    EXPECT_EQ(f[10], 6);
    EXPECT_EQ(f[24], 0x5C);
    EXPECT_EQ(f[25], 0x00);
    auto std_id = kv::encode_host_frame(0x123, 0, {});
    EXPECT_EQ(u32_at(Bytes(std_id.begin(), std_id.end()), 4), 0x123u);

    // 85 bytes: one frame, 5 bytes ignored; a 20-byte tail is decoded with what it holds
    Bytes one = rx_frame(0x807E0108, 0, Bytes(16, 1));
    one[8] = 10;
    EXPECT_EQ(kv::decode_host_frames(cat({one, Bytes(5, 9)})).size(), 1u);
    EXPECT_EQ(kv::decode_host_frames(one)[0].data.size(), 16u);
    auto tail = kv::decode_host_frames(cat({one, Bytes(one.begin(), one.begin() + 20)}));
    ASSERT_EQ(tail.size(), 2u);
    EXPECT_EQ(tail[1].data.size(), 8u);
    EXPECT_EQ(tail[1].timestamp_us, 0u);
}

TEST_F(Veldlink, OpenChannelSendsTheSetUpRequests) {
    s().icount = 3;
    ASSERT_TRUE(open_channel(1, 500'000, 4'000'000).ok());
    ASSERT_EQ(s().controls.size(), 4u);
    EXPECT_EQ(s().controls[0].type, 0xC1);
    EXPECT_EQ(s().controls[0].request, 5);
    const Control& nominal = s().controls[1];
    EXPECT_EQ(nominal.type, 0x41);
    EXPECT_EQ(nominal.request, 1);
    EXPECT_EQ(nominal.value, 1);
    EXPECT_EQ(nominal.index, 0);
    EXPECT_EQ(u32_at(nominal.payload, 4), 63u);
    EXPECT_EQ(u32_at(nominal.payload, 16), 2u);  // brp of 500 kbit/s
    const Control& data = s().controls[2];
    EXPECT_EQ(data.request, 7);
    EXPECT_EQ(u32_at(data.payload, 4), 12u);  // 4 Mbit/s falls back to 5 Mbit/s
    const Control& mode = s().controls[3];
    EXPECT_EQ(mode.request, 2);
    EXPECT_EQ(u32_at(mode.payload, 0), 1u);
    EXPECT_EQ(u32_at(mode.payload, 4), 0x110u);
    EXPECT_TRUE(LogCapture::contains(Level::Warn, kTarget,
                                     "Unsupported data baudrate: 4000000, using 5Mbps"));
    EXPECT_TRUE(LogCapture::contains(Level::Debug, kTarget,
                                     "Kestrix baudrate configured: arb=0Mbps, data=4Mbps"));
    EXPECT_TRUE(kx::modbus::can_tx_hook_installed());

    // a second channel reuses the handle
    ASSERT_TRUE(open_channel(0, 2'000'000, 5'000'000).ok());
    EXPECT_EQ(bus_.opens, 1);
    EXPECT_TRUE(LogCapture::contains(Level::Warn, kTarget,
                                     "Unsupported arbitration baudrate: 2000000, using 1Mbps"));

    s().controls.clear();
    adapter_.close();
    ASSERT_EQ(s().controls.size(), 4u);  // stop for channels 0..3
    for (std::size_t ch = 0; ch < 4; ++ch) {
        EXPECT_EQ(s().controls[ch].value, ch);
        EXPECT_EQ(u32_at(s().controls[ch].payload, 0), 0u);
    }
    EXPECT_TRUE(s().released);
    EXPECT_FALSE(kx::modbus::can_tx_hook_installed());
    EXPECT_FALSE(kx::modbus::can_rx_hook_installed());
}

TEST_F(Veldlink, OpenErrors) {
    struct Case {
        int open_error;
        int failing_request;
        std::string text;
    };
    const Case cases[] = {
        {1, -1, "Kestrix Veldlink device not found"},
        {kv::kUsbErrorAccess, -1, "USB error: Access denied (insufficient permissions)"},
        {0, 5, "USB error: Pipe error"},
        {0, 7, "USB error: Pipe error"},
    };
    for (const Case& c : cases) {
        bus_.open_error = c.open_error;
        s().control_rc_for_request = c.failing_request;
        s().control_rc = kv::kUsbErrorPipe;
        auto st = open_channel(0, 1'000'000, 5'000'000);
        ASSERT_FALSE(st.ok());
        EXPECT_EQ(st.error().message, c.text);
        adapter_.close();
    }
    bus_.open_error = 1;
    auto count = adapter_.ensure_open();
    ASSERT_FALSE(count.ok());
    bus_.open_error = 0;
    s().control_rc_for_request = -1;
    s().icount = 1;
    count = adapter_.ensure_open();
    ASSERT_TRUE(count.ok());
    EXPECT_EQ(*count, 2);
}

// What discovery probes: every channel the adapter reports, as "kestrix:N"; the adapter is
// opened to count them and left closed, and the port asked for plays no part.
TEST_F(Veldlink, ListOffersEveryChannelAndLeavesTheAdapterClosed) {
    s().icount = 2;
    auto channels = adapter_.list(std::string("can0"));
    ASSERT_TRUE(channels.ok());
    ASSERT_EQ(channels->size(), 3u);
    EXPECT_EQ((*channels)[2].port_name, "kestrix:2");
    EXPECT_EQ((*channels)[2].number, 2);
    EXPECT_FALSE(adapter_.is_open());

    bus_.open_error = kv::kUsbErrorAccess;  // present, but its channels cannot be counted
    channels = adapter_.list(std::nullopt);
    ASSERT_TRUE(channels.ok());
    ASSERT_EQ(channels->size(), 1u);
    EXPECT_EQ((*channels)[0].port_name, "kestrix:0");

    bus_.present = false;
    channels = adapter_.list(std::nullopt);
    ASSERT_TRUE(channels.ok());
    EXPECT_TRUE(channels->empty());
}

TEST_F(Veldlink, TransmitRetriesPartialTransfersAndWrapsErrors) {
    ASSERT_TRUE(open_channel(0, 1'000'000, 5'000'000).ok());
    s().out_script = {
        {kv::kUsbErrorTimeout, 30, {}}, {kv::kUsbErrorInterrupted, 20, {}}, {0, -1, {}}};
    ASSERT_TRUE(kx::modbus::send_can_frame(0x7E, kRequestId, {1, 2, 3}).ok());
    ASSERT_EQ(s().bulk_out.size(), 3u);
    EXPECT_EQ(s().bulk_out[0].size() + s().bulk_out[1].size() + s().bulk_out[2].size(), 80u);
    EXPECT_EQ(s().bulk_out[2].size(), 30u);

    struct Case {
        Bulk result;
        std::string text;
    };
    const Case cases[] = {
        {{kv::kUsbErrorTimeout, 0, {}}, "Kestrix CANFD send error: USB error: Operation timed out"},
        {{kv::kUsbErrorNoDevice, 0, {}},
         "Kestrix CANFD send error: USB error: No such device (it may have been disconnected)"},
        {{kv::kUsbErrorPipe, 40, {}}, "Kestrix CANFD send error: USB error: Pipe error"},
        {{-42, 0, {}}, "Kestrix CANFD send error: USB error: Other error"},
        {{0, 0, {}}, "Kestrix CANFD send error: USB error: Operation timed out"},
    };
    for (const Case& c : cases) {
        s().out_script = {c.result};
        auto st = kx::modbus::send_can_frame(0x7E, kRequestId, {1});
        ASSERT_FALSE(st.ok());
        EXPECT_EQ(st.error().message, c.text);
    }
    adapter_.close();
    auto closed = adapter_.send(0, 0x7E, kRequestId, {1});
    ASSERT_FALSE(closed.ok());
    EXPECT_EQ(closed.error().message, "Kestrix CANFD send error: Device not open");
}

TEST_F(Veldlink, ReceiveSortsEchoesErrorsAndOtherChannels) {
    ASSERT_TRUE(open_channel(0, 1'000'000, 5'000'000).ok());
    const Bytes echo = rx_frame(0x807E0108, 0, {0xEC}, 0);
    const Bytes error = rx_frame(0x20000004, 0, {1, 2});
    const Bytes other_channel = rx_frame(0x807E0108, 1, {0xC1});
    const Bytes wrong_master = rx_frame(0x807E7E08, 0, {0xBA});
    const Bytes reply = rx_frame(0x807E0107, 0, {0x7E, 0x03});
    s().in_script = {{kv::kUsbErrorTimeout, 0, {}},
                     {0, 0, cat({echo, error, other_channel, wrong_master})},
                     {kv::kUsbErrorTimeout, 0, cat({reply, Bytes(5, 0)})}};
    auto got = kx::modbus::receive_can_frame(0x7E, kRequestId, 1);
    ASSERT_TRUE(got.ok());
    EXPECT_EQ(got->can_id, 0x7E0107u);
    EXPECT_EQ(got->data.size(), 2u);
    EXPECT_TRUE(LogCapture::contains(
        Level::Debug, kTarget, "CAN RX: skipping error frame can_id=0x20000004, data=[01, 02]"));
    for (const char* line : {"Kestrix CANFD RX: waiting for slave=0x7E, master=0x01, dfu=false",
                             "Kestrix CANFD RX: got can_id=0x007E0107, slave=0x7E, master=0x01",
                             "Kestrix CANFD RX: matched for slave_id=0x7E"}) {
        EXPECT_TRUE(LogCapture::contains(Level::Debug, kTarget, line)) << line;
    }

    // the frame of channel 1 waits in the buffer for a channel-1 hook
    s().in_script.clear();
    auto ch1 = adapter_.receive(1, 0x7E, kRequestId, 1);
    ASSERT_TRUE(ch1.ok());
    EXPECT_EQ(ch1->data, (Bytes{0xC1}));

    // a read error ends the call at once with nothing
    s().in_script = {{kv::kUsbErrorIo, 0, {}}};
    LogCapture::clear();
    auto failed = adapter_.receive(0, 0x7E, kRequestId, 1);
    ASSERT_TRUE(failed.ok());
    EXPECT_EQ(failed->can_id, 0u);
    EXPECT_TRUE(LogCapture::contains(Level::Warn, kTarget,
                                     "Kestrix CANFD receive error: USB error: Input/Output Error"));

    // silence: 8 polls, then the time-out line
    auto silent = adapter_.receive(0, 0x7E, kRequestId, 1);
    ASSERT_TRUE(silent.ok());
    EXPECT_EQ(silent->can_id, 0u);
    EXPECT_TRUE(LogCapture::contains(
        Level::Debug, kTarget,
        "Kestrix CANFD timeout for slave_id=0x7E, expected_can_id=0x007E0108"));
}

TEST_F(Veldlink, HeldBackReplyIsDroppedBeforeTheNextRequest) {
    ASSERT_TRUE(open_channel(0, 1'000'000, 5'000'000).ok());
    // A read for slave 0x20 also brings a late reply of slave 0x7E, which is held back.
    s().in_script = {
        {0, 0, cat({rx_frame(0x80200107, 0, {0x20}), rx_frame(0x807E0107, 0, {0x01})})}};
    auto other = adapter_.receive(0, 0x20, 0x200108, 1);
    ASSERT_TRUE(other.ok());
    EXPECT_EQ(other->data, (Bytes{0x20}));
    // the stale 0x7E reply now sits in the buffer; the next 0x7E request must not get it
    ASSERT_TRUE(kx::modbus::send_can_frame(0x7E, kRequestId, {1}).ok());
    EXPECT_TRUE(LogCapture::contains(
        Level::Debug, kTarget, "Kestrix CANFD TX: slave_id=0x7E, can_id=0x007E0108, data=[01]"));
    s().in_script = {{0, 0, rx_frame(0x807E0107, 0, {0x02})}};
    auto got = kx::modbus::receive_can_frame(0x7E, kRequestId, 1);
    ASSERT_TRUE(got.ok());
    EXPECT_EQ(got->data, (Bytes{0x02}));
}

// Eight frames of other hands on the bus ahead of the reply, all with lower identifiers.
TEST_F(Veldlink, ReplyBehindFramesOfOtherHandsIsFound) {
    ASSERT_TRUE(open_channel(0, 1'000'000, 5'000'000).ok());
    Bytes burst;
    for (std::uint32_t slave = 0x10; slave < 0x18; ++slave) {
        const Bytes other =
            rx_frame(0x80000000 | (slave << 16) | 0x0107, 0, {static_cast<std::uint8_t>(slave)});
        burst.insert(burst.end(), other.begin(), other.end());
    }
    const Bytes reply = rx_frame(0x807E0107, 0, {0x7E, 0x03});
    burst.insert(burst.end(), reply.begin(), reply.end());
    s().in_script = {{0, 0, burst}};
    auto got = kx::modbus::receive_can_frame(0x7E, kRequestId, 1);
    ASSERT_TRUE(got.ok());
    EXPECT_EQ(got->can_id, 0x7E0107u);
    // the other hands' frames wait for the exchanges that expect them
    auto other = adapter_.receive(0, 0x17, 0x170108, 1);
    ASSERT_TRUE(other.ok());
    EXPECT_EQ(other->data, Bytes{0x17});
}

// The reply to a read that timed out comes in before the next read of the same shape.
TEST_F(Veldlink, LateReplyIsDroppedBeforeTheNextExchange) {
    ASSERT_TRUE(open_channel(0, 1'000'000, 5'000'000).ok());
    auto reply_to = [](const Bytes& host_frame) {
        const Bytes request(host_frame.begin() + 12, host_frame.begin() + 20);
        const Bytes reply = kx::test::read_reply(request[0], request[1], {request[3]});
        return rx_frame(0x807E0100 | static_cast<std::uint32_t>(reply.size()), 0, reply);
    };
    Bytes first_request;
    s().on_request = [&](const Bytes& f) { first_request = f; };
    auto first = kx::modbus::canfd_read_holding_registers(1, 0x7E, 100, 1, {});
    ASSERT_FALSE(first.ok());
    EXPECT_EQ(first.error().message, "No response from slave");

    // The late reply is on its way; from now on the hand answers at once.
    s().in_script = {{0, 0, reply_to(first_request)}};
    s().on_request = [&](const Bytes& f) { s().in_script.push_back({0, 0, reply_to(f)}); };
    auto second = kx::modbus::canfd_read_holding_registers(1, 0x7E, 200, 1, {});
    ASSERT_TRUE(second.ok()) << second.error().message;
    EXPECT_EQ(*second, std::vector<std::uint16_t>{200});
}

TEST(VeldlinkUsb, RealBusWithoutAdapter) {
    kv::VeldlinkAdapter& adapter = kv::veldlink_adapter();
    auto list = adapter.list_devices();
    // Without a USB bus libusb either finds nothing or cannot start at all.
    if (list.ok()) {
        EXPECT_TRUE(list->empty());
    } else {
        EXPECT_EQ(list.error().message.rfind("USB error: ", 0), 0u);
    }
    auto st = adapter.open({"kestrix:0", 0}, 1'000'000, 5'000'000);
    ASSERT_FALSE(st.ok());
    EXPECT_TRUE(st.error().message == "Kestrix Veldlink device not found" ||
                st.error().message.rfind("USB error: ", 0) == 0)
        << st.error().message;
    adapter.close();
    EXPECT_EQ(kv::usb_error_text(kv::kUsbErrorInterrupted),
              "System call interrupted (perhaps due to signal)");
    EXPECT_EQ(kv::usb_error_text(kv::kUsbMalformedDescriptor), "Malformed descriptor");
    EXPECT_EQ(kv::usb_error_text(-99), "Other error");
}

}  // namespace
