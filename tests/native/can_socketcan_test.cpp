// The SocketCAN adapter: frame I/O on a SOCK_SEQPACKET socket pair standing in for a CAN socket,
// the real AF_CAN open as it fails on a kernel without CAN, and the sysfs look-ups on a fake tree.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "can/socketcan/socketcan.hpp"
#include "log_capture.hpp"
#include "modbus/can_hooks.hpp"
#include "modbus/canfd_ctx.hpp"
#include "modbus_fake_wire.hpp"
#include "readable_spans.hpp"

namespace {

using kx::log::Level;
using kx::test::LogCapture;
using kx::test::ms;
using Bytes = std::vector<std::uint8_t>;
using namespace std::chrono_literals;
namespace sc = kx::can::socketcan;
namespace fs = std::filesystem;

constexpr const char* kTarget = "kx_tavi3_sdk::can::socketcan";
constexpr std::uint32_t kRequestId = 0x7E0508;

Bytes wire_frame(std::uint32_t raw_id, const Bytes& data) {
    Bytes f(72, 0);
    std::memcpy(f.data(), &raw_id, 4);
    f[4] = static_cast<std::uint8_t>(data.size());
    std::memcpy(f.data() + 8, data.data(), data.size());
    return f;
}

// The adapter's socket is one end of a socket pair; the test is the bus at the other.
class SocketCan : public ::testing::Test {
protected:
    void SetUp() override {
        LogCapture::install();
        int fds[2];
        ASSERT_EQ(::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, fds), 0);
        peer_ = fds[1];
        adapter_end_ = fds[0];
        ASSERT_TRUE(adapter_.open({"vcan9", 0}, 0, 0).ok());
    }
    void TearDown() override {
        adapter_.close();
        if (peer_ >= 0) ::close(peer_);
        kx::modbus::clear_can_rx_hook();
        kx::modbus::clear_can_tx_hook();
    }
    void peer_send(const Bytes& b) {
        ASSERT_EQ(::send(peer_, b.data(), b.size(), 0), static_cast<ssize_t>(b.size()));
    }
    int peer_ = -1;
    int adapter_end_ = -1;
    sc::SocketCanAdapter adapter_{
        [this](const std::string&) { return kx::Result<int>(adapter_end_); }};
};

TEST_F(SocketCan, TransmitWritesOneExtendedCanFdFrame) {
    ASSERT_TRUE(kx::modbus::send_can_frame(0x01, 0x123, {0xAA, 0xBB, 0xCC}).ok());
    EXPECT_TRUE(LogCapture::contains(
        Level::Debug, kTarget,
        "SocketCAN CANFD TX: slave_id=0x01, can_id=0x00000123, data=[AA, BB, CC]"));
    std::uint8_t buf[128];
    ASSERT_EQ(::recv(peer_, buf, sizeof buf, 0), 72);
    std::uint32_t id;
    std::memcpy(&id, buf, 4);
    EXPECT_EQ(id, 0x80000123u);  // extended format even below 0x800
    EXPECT_EQ(buf[4], 3);
    EXPECT_EQ(buf[5], 0x01);  // BRS
    EXPECT_EQ(buf[8], 0xAA);
    EXPECT_EQ(buf[10], 0xCC);
    EXPECT_EQ(buf[11], 0x00);
}

TEST_F(SocketCan, ReceiveSkipsErrorFramesAndOtherSlaves) {
    peer_send(wire_frame(0x20000004, {1, 2}));                   // error frame
    peer_send(Bytes(16, 0x11));                                  // a classic CAN frame
    peer_send(wire_frame(0x80000000 | 0x7E0108, {9}));           // master 1: not for us
    peer_send(wire_frame(0x80000000 | 0x7E0507, {0x7E, 0x03}));  // the reply
    auto got = kx::modbus::receive_can_frame(0x7E, kRequestId, 1);
    ASSERT_TRUE(got.ok());
    EXPECT_EQ(got->can_id, 0x7E0507u);
    EXPECT_EQ(got->data, (Bytes{0x7E, 0x03}));
    EXPECT_TRUE(LogCapture::contains(Level::Debug, kTarget,
                                     "SocketCAN CANFD RX: skipping error frame can_id=0x20000004"));
    for (const char* line :
         {"SocketCAN CANFD RX: waiting, slave_id=0x7E, expected_can_id=0x007E0508, is_dfu=false",
          "SocketCAN CANFD RX: received - can_id=0x007E0108, slave=0x7E, master=0x01, data=[09]",
          "SocketCAN CANFD RX: received - can_id=0x007E0507, slave=0x7E, master=0x05, "
          "data=[7E, 03]"}) {
        EXPECT_TRUE(LogCapture::contains(Level::Debug, kTarget, line)) << line;
    }
}

TEST_F(SocketCan, SilenceAndClosedSocket) {
    // 20 polls of up to 100 ms each on a silent socket end with nothing
    const auto start = std::chrono::steady_clock::now();
    auto got = adapter_.receive(0, 0x7E, kRequestId, 1);
    EXPECT_GE(ms(std::chrono::steady_clock::now() - start), ms(1s));
    ASSERT_TRUE(got.ok());
    EXPECT_EQ(got->can_id, 0u);
    EXPECT_TRUE(LogCapture::contains(Level::Debug, kTarget,
                                     "SocketCAN CANFD receive timeout after 20 attempts (~40ms)"));

    LogCapture::clear();
    adapter_.close();
    adapter_.close();
    EXPECT_TRUE(LogCapture::contains(Level::Debug, kTarget, "SocketCAN closed: vcan9"));
    int closed = 0;
    for (const auto& r : LogCapture::records_for(kTarget))
        closed += r.message == "SocketCAN device closed";
    EXPECT_EQ(closed, 2);

    auto sent = kx::modbus::send_can_frame(0x7E, kRequestId, {1});
    ASSERT_FALSE(sent.ok());
    EXPECT_EQ(sent.error().message, "SocketCAN device not open");
    // At once, not after the polls of a silent socket (above), which end with their record.
    LogCapture::clear();
    got = kx::modbus::receive_can_frame(0x7E, kRequestId, 1);
    EXPECT_FALSE(LogCapture::contains(Level::Debug, kTarget,
                                      "SocketCAN CANFD receive timeout after 20 attempts (~40ms)"));
    ASSERT_TRUE(got.ok());
    EXPECT_EQ(got->can_id, 0u);
}

// The first answer is corrupt and refused; the hand sends it again, late, while the next read of
// the same shape waits for its own answer.
TEST_F(SocketCan, LateRepeatOfARefusedReplyIsDroppedBeforeTheNextExchange) {
    std::thread hand([this] {
        auto request = [this] {
            std::uint8_t buf[72];
            EXPECT_EQ(::recv(peer_, buf, sizeof buf, 0), 72);
            return Bytes(buf + 8, buf + 8 + 8);
        };
        auto reply = [this](const Bytes& req, bool corrupt) {
            Bytes r = kx::test::read_reply(req[0], req[1], {req[3]});
            if (corrupt) r.back() ^= 0xFF;
            peer_send(wire_frame(0x80000000 | 0x7E0500 | static_cast<std::uint32_t>(r.size()), r));
        };
        const Bytes first = request();
        const auto heard = kx::rt::Clock::now();
        reply(first, true);
        std::this_thread::sleep_for(30ms);
        // The repeat is the first request's late reply: the case holds as written where it
        // goes out within a quiet time of the request, before its bound has even passed.
        const auto repeated = kx::rt::Clock::now();
        if (repeated - heard > kx::serial::kLineQuietTime) {
            kx::test::premise_missed("the hand's late repeat, due 30 ms after the request at " +
                                     kx::test::since_start(heard) + ", went out at " +
                                     kx::test::since_start(repeated));
        }
        reply(first, false);
        reply(request(), false);
    });
    auto first = kx::modbus::canfd_read_holding_registers(5, 0x7E, 100, 1, {});
    ASSERT_FALSE(first.ok());
    EXPECT_EQ(first.error().message.rfind("crc check failed", 0), 0u) << first.error().message;
    auto second = kx::modbus::canfd_read_holding_registers(5, 0x7E, 200, 1, {});
    hand.join();
    ASSERT_TRUE(second.ok()) << second.error().message;
    EXPECT_EQ(*second, std::vector<std::uint16_t>{200});
}

TEST_F(SocketCan, EmptyDataIsAFrameOfLengthZero) {
    const auto bytes = sc::encode_canfd_frame(0x7E0508, {});
    EXPECT_EQ(bytes[4], 0);
    EXPECT_EQ(bytes[8], 0);
}

TEST_F(SocketCan, SendFailureIsWrapped) {
    ::close(peer_);
    peer_ = -1;
    auto sent = kx::modbus::send_can_frame(0x7E, kRequestId, {1});
    ASSERT_FALSE(sent.ok());
    EXPECT_EQ(sent.error().message.rfind("SocketCAN CANFD send error: Failed to send frame: "
                                         "write() returned -1: ",
                                         0),
              0u)
        << sent.error().message;
}

TEST(SocketCanOpen, FailsWithoutCanInTheKernelAndRefusesBadNames) {
    LogCapture::install();
    ::unsetenv("ZELKO_SOCKETCAN_IFACE");
    EXPECT_EQ(sc::resolve_interface_name(std::nullopt), "can0");
    ::setenv("ZELKO_SOCKETCAN_IFACE", "vcan1", 1);
    EXPECT_EQ(sc::resolve_interface_name(std::nullopt), "vcan1");
    EXPECT_EQ(sc::resolve_interface_name(std::string("can3")), "can3");
    ::setenv("ZELKO_SOCKETCAN_IFACE", "\xff", 1);
    EXPECT_EQ(sc::resolve_interface_name(std::nullopt), "can0");
    ::unsetenv("ZELKO_SOCKETCAN_IFACE");

    sc::SocketCanAdapter& adapter = sc::socketcan_adapter();
    auto st = adapter.open({"can0", 0}, 0, 0);
    ASSERT_FALSE(st.ok());
    // No CAN here: socket() is refused. Where CAN exists, can0 is usually missing instead.
    const std::string& m = st.error().message;
    EXPECT_TRUE(m.rfind("Failed to open SocketCAN: socket() failed: ", 0) == 0 ||
                m.rfind("Interface not found: can0: ", 0) == 0)
        << m;
    EXPECT_FALSE(adapter.is_open());

    for (const std::string& bad :
         {std::string(""), std::string("."), std::string(".."), std::string("../lo"),
          std::string("a/b"), std::string("x\0y", 3), std::string(16, 'c')}) {
        auto r = adapter.open({bad, 0}, 0, 0);
        ASSERT_FALSE(r.ok());
        EXPECT_EQ(r.error().message.rfind("Interface not found: ", 0), 0u) << r.error().message;
        EXPECT_NE(r.error().message.find("not a valid interface name"), std::string::npos);
        EXPECT_FALSE(sc::socketcan_interface_available(bad));
    }
    EXPECT_TRUE(sc::is_valid_interface_name(std::string(15, 'c')));
}

// A fake /sys/class/net.
class FakeNet : public ::testing::Test {
protected:
    void SetUp() override {
        root_ = fs::temp_directory_path() /
                ("kx_net_" + std::to_string(::getpid()) + "_" +
                 ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(root_);
        fs::create_directories(root_);
    }
    void TearDown() override { fs::remove_all(root_); }
    void iface(const std::string& name, const std::string& type, const std::string& state,
               const std::string& mtu) {
        fs::create_directories(root_ / name);
        std::ofstream(root_ / name / "type") << type;
        if (!state.empty()) std::ofstream(root_ / name / "operstate") << state;
        if (!mtu.empty()) std::ofstream(root_ / name / "mtu") << mtu;
    }
    fs::path root_;
};

TEST_F(FakeNet, AvailabilityAndListing) {
    iface("can1", "280\n", "down\n", "72\n");
    iface("can0", " +280 ", "up\n", "16\n");
    iface("lo", "772\n", "unknown\n", "65536\n");
    iface("vcan0", "280", "up", "");
    iface("weird", "280x", "up", "72");
    // a secret file outside the tree that a crafted name would reach
    std::ofstream(root_.parent_path() / "type") << "280";

    EXPECT_TRUE(sc::socketcan_interface_available("can1", root_));  // down, but CAN
    EXPECT_TRUE(sc::socketcan_interface_available("can0", root_));
    EXPECT_FALSE(sc::socketcan_interface_available("lo", root_));
    EXPECT_FALSE(sc::socketcan_interface_available("can7", root_));
    EXPECT_FALSE(sc::socketcan_interface_available("weird", root_));
    EXPECT_FALSE(sc::socketcan_interface_available("..", root_));
    fs::remove(root_.parent_path() / "type");

    auto list = sc::socketcan_list_interfaces(root_);
    ASSERT_TRUE(list.ok());
    ASSERT_EQ(list->size(), 3u);
    EXPECT_EQ((*list)[0].name, "can0");
    EXPECT_TRUE((*list)[0].is_up);
    EXPECT_FALSE((*list)[0].supports_fd);
    EXPECT_EQ((*list)[1].name, "can1");
    EXPECT_FALSE((*list)[1].is_up);
    EXPECT_TRUE((*list)[1].supports_fd);
    EXPECT_EQ((*list)[2].name, "vcan0");
    EXPECT_FALSE((*list)[2].supports_fd);

    // A name that is not UTF-8 is listed with the broken bytes replaced, as text Python takes.
    iface(std::string("can\xFF") + "x\xE2\x82", "280", "up", "72");
    list = sc::socketcan_list_interfaces(root_);
    ASSERT_TRUE(list.ok());
    ASSERT_EQ(list->size(), 4u);
    EXPECT_EQ((*list)[2].name, "can\xEF\xBF\xBDx\xEF\xBF\xBD");

    auto missing = sc::socketcan_list_interfaces(root_ / "nope");
    ASSERT_TRUE(missing.ok());
    EXPECT_TRUE(missing->empty());
}

// What discovery probes: the interfaces that are up and carry CAN FD frames, or the one name it
// was asked for, whatever that is; and which names a found hand's port name may be.
TEST_F(FakeNet, AdapterOffersUpFdInterfacesOrTheNameAskedFor) {
    iface("can0", "280", "up", "72");
    iface("can1", "280", "down", "72");
    iface("can2", "280", "up", "16");
    iface("lo", "772", "up", "65536");
    sc::SocketCanAdapter adapter(&sc::open_can_socket, kx::can::system_adapter_time(), root_);

    auto channels = adapter.list(std::nullopt);
    ASSERT_TRUE(channels.ok());
    ASSERT_EQ(channels->size(), 1u);
    EXPECT_EQ((*channels)[0].port_name, "can0");
    channels = adapter.list(std::string("can1"));
    ASSERT_TRUE(channels.ok());
    ASSERT_EQ(channels->size(), 1u);
    EXPECT_EQ((*channels)[0].port_name, "can1");

    EXPECT_TRUE(adapter.channel_named("can1"));  // down, but CAN
    EXPECT_FALSE(adapter.channel_named("lo"));
    EXPECT_FALSE(adapter.channel_named("can7"));
}

}  // namespace
