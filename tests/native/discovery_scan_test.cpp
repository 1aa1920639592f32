// The scan orchestration against fake ports, contexts and adapters; register traffic goes to a
// per-slave fake behind the host Modbus slots.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "can/canfd_adapter.hpp"
#include "modbus/can_hooks.hpp"
#include "modbus/host_slots.hpp"
#include "zelko/device_scanner.hpp"

namespace kx::zelko {
namespace {

// Slaves that answer register 108 with their id (or a scripted word); everything else reads 0.
struct FakeBus {
    // Keyed by slave id. A slave with no entry gives an error, while an entry of 0 is a successful
    // read of a zero word; the scan treats the two as different answers, and neither is a find.
    std::map<std::uint8_t, std::uint16_t> slave_id_words;
    // Slave ids in the order in which register 108 was read, including reads that ended in an
    // error, so a test can tell an id that was skipped from one that stayed silent.
    std::vector<std::uint8_t> probed;
    std::mutex mu;

    // The handler captures `this`, so the bus must stay at its address for as long as the slots
    // hold it.
    void attach() {
        auto read = [this](std::uint8_t slave, std::uint16_t address,
                           std::uint16_t count) -> Result<std::vector<std::uint16_t>> {
            std::lock_guard g(mu);
            // Just one word comes back here, whatever `count` asks for. The id is recorded before
            // the lookup, so silent slaves show up in `probed` too.
            if (address == 108) {
                probed.push_back(slave);
                auto it = slave_id_words.find(slave);
                if (it == slave_id_words.end()) return Error::runtime("no answer");
                return std::vector<std::uint16_t>{it->second};
            }
            // The reply has the requested length, so longer reads such as the identity query
            // succeed with zero content.
            return std::vector<std::uint16_t>(count, 0);
        };
        // Holding and input reads share one handler, so a read of register 108 is recorded the
        // same way whichever slot it comes through.
        host::modbus_read_holding_slot().set(read);
        host::modbus_read_input_slot().set(read);
    }
    // Clearing the slots here drops the handlers before the map and the mutex they point to are
    // destroyed.
    ~FakeBus() {
        host::modbus_read_holding_slot().clear();
        host::modbus_read_input_slot().clear();
    }
};

// One list shared by the serial opener and the adapters, so a test can compare the order of events
// across both.
struct Trace {
    std::vector<std::string> events;
};

// An adapter kind with scripted channels that records what the scan does with it; the channels
// named in `refused` fail to open.
class FakeAdapter final : public can::CanFdAdapter {
public:
    // `trace` is kept by reference and must outlive the adapter. `channels` is a Result, so a
    // failed listing can be scripted as well as a list of channels.
    FakeAdapter(std::string label, Trace& trace, Result<std::vector<can::CanFdChannel>> channels,
                bool closes_between_channels = false)
        : CanFdAdapter(can::system_adapter_time(), modbus::MasterBytes::Exact),
          label_(std::move(label)),
          trace_(trace),
          channels_(std::move(channels)),
          closes_between_channels_(closes_between_channels) {}

    // Matched against a channel's `port_name` at opening time, so it can be filled in after
    // construction.
    std::vector<std::string> refused;

    std::string_view kind_name() const override { return label_; }
    Result<std::vector<can::CanFdChannel>> list(const std::optional<std::string>&) override {
        return channels_;
    }
    std::optional<can::CanFdChannel> channel_named(std::string_view) override {
        return std::nullopt;
    }
    // Logs each call without looking at whether anything is open, which makes repeated closes
    // visible in the trace.
    void close() override { trace_.events.push_back(label_ + " close"); }
    bool is_open() override { return false; }
    // The adapter carries no register traffic; the probes reach FakeBus through the host slots
    // instead.
    Status send(std::uint8_t, std::uint8_t, std::uint32_t, std::vector<std::uint8_t>) override {
        return Error::runtime("not a bus");
    }
    Result<modbus::CanFrame> receive(std::uint8_t, std::uint8_t, std::uint32_t,
                                     std::uint32_t) override {
        return modbus::CanFrame{};
    }
    std::string opening_text(const can::CanFdChannel& channel, std::uint32_t rate) const override {
        return fmt::format("{} {} at {}", label_, channel.port_name, rate);
    }
    bool closes_between_channels() const override { return closes_between_channels_; }

protected:
    // The event is written before the refusal check, so an opening that fails still appears in the
    // trace.
    Status open_device(const can::CanFdChannel& channel, std::uint32_t arb,
                       std::uint32_t data) override {
        trace_.events.push_back(
            fmt::format("{} open {} {} {}", label_, channel.port_name, arb, data));
        for (const std::string& r : refused) {
            if (r == channel.port_name) return Error::runtime("refused");
        }
        return {};
    }
    Result<std::vector<modbus::CanFrame>> drop_reply_frames(std::uint8_t, std::uint32_t,
                                                            rt::Clock::time_point) override {
        return std::vector<modbus::CanFrame>{};
    }
    rt::Clock::duration receive_limit() const override { return std::chrono::milliseconds(10); }

private:
    std::string label_;
    Trace& trace_;
    Result<std::vector<can::CanFdChannel>> channels_;
    bool closes_between_channels_;
};

// The three kinds as the system lists them here: one SocketCAN interface, no USB for the
// Veldlink adapter, one ZQWL adapter.
struct FakeAdapters {
    // The second kind fails at listing, so a scan that goes on to the third one shows that such an
    // error does not end the run. Its events would carry the label "kestrix".
    explicit FakeAdapters(Trace& t)
        : socketcan("sc", t, std::vector<can::CanFdChannel>{{"can0", 0}}),
          veldlink("kestrix", t, Error::runtime("no USB"), true),
          zqwl("zqwl", t, std::vector<can::CanFdChannel>{{"/dev/ttyACM1", 0}}) {}
    FakeAdapter socketcan;
    FakeAdapter veldlink;
    FakeAdapter zqwl;
    // Holds the addresses of the three members above, in the order the scan visits them. The
    // struct must therefore outlive a ScanEnv that was given this array.
    can::CanFdAdapter* const ordered[3] = {&socketcan, &veldlink, &zqwl};
};

// The returned environment refers to `t` and `adapters`, so both must outlive it; the port list is
// copied into its lambda.
ScanEnv fake_env(Trace& t, std::vector<std::string> ports, FakeAdapters& adapters) {
    ScanEnv env;
    env.list_serial_ports = [ports] { return ports; };
    env.open_modbus = [&t](std::string_view port, std::uint32_t rate, std::uint8_t,
                           const kx::rt::StopToken&) -> Result<DeviceState> {
        // Logged before the outcome is known, so each rate tried on a failing port leaves one
        // event.
        t.events.push_back(fmt::format("open {} {}", port, rate));
        // "bad" fails at whatever rate it is opened, which drives the scan through its whole list
        // of rates.
        if (port == "bad") return Error::runtime("No such file or directory");
        DeviceState s = default_device_state();
        s.port_name = std::string(port);
        return s;
    };
    // With this state the CAN FD probes are answered by FakeBus as well, so `slave_id_words`
    // scripts both protocols.
    env.make_probe_state = [] { return default_device_state(); };  // host slots, not CAN
    env.canfd_adapters = adapters.ordered;
    return env;
}

class ScanTest : public ::testing::Test {
protected:
    void SetUp() override { bus.attach(); }
    // Opening a fake adapter installed its hooks, which must not outlive it.
    void TearDown() override {
        // TearDown runs before the fixture's members are destroyed, so the hooks go while
        // `adapters` still exists.
        modbus::clear_can_rx_hook();
        modbus::clear_can_tx_hook();
    }
    ScanEnv env(std::vector<std::string> ports) {
        return fake_env(trace, std::move(ports), adapters);
    }
    FakeBus bus;
    Trace trace;
    // Declared after `trace`, because the adapters take a reference to it when they are
    // constructed.
    FakeAdapters adapters{trace};
    std::vector<std::string> found_ports;
    // Returning false lets the scan continue; returning true would ask it to stop.
    FoundDeviceCallback record = [this](const ScannedDevice& d) {
        found_ports.push_back(d.port_name);
        return false;
    };
};

TEST_F(ScanTest, ModbusScanLeavesAPortAtTheRateThatAnsweredAndSkipsFoundIds) {
    // A setting outside the fixture: with it on, the find equals the minimal record, with no
    // identity fields filled in.
    set_skip_device_info_query(true);
    bus.slave_id_words = {{0, 0x7E}, {0x7F, 0x7E}};  // broadcast answers as 0x7E; 0x7F duplicates
    ScanConfig config;
    // The scan has to go on after the find through id 0, or the skipping of 0x7E and the duplicate
    // at 0x7F would not be exercised.
    config.stop_on_first = false;
    config.protocol = proto::ZelkoProtocolType::Modbus;
    auto found = auto_detect_devices(config, record, rt::StopToken::root(), env({"bad", "p1"}));
    // Reset before the first ASSERT, since a failing ASSERT leaves the test body and would carry
    // the setting into later tests.
    set_skip_device_info_query(false);
    ASSERT_EQ(found.size(), 1u);
    EXPECT_EQ(found[0], minimal_modbus_device("p1", 0x7E, 5'000'000));
    // 0x7E was already found through 0, so only 0 and 0x7F reached the bus.
    EXPECT_EQ(bus.probed, (std::vector<std::uint8_t>{0, 0x7F}));
    // "bad" is tried at 5, 1, 2 and 3 Mbps in that order. "p1" answers at 5 Mbps, so the other
    // three rates are not tried on it.
    EXPECT_EQ(trace.events,
              (std::vector<std::string>{"open bad 5000000", "open bad 1000000", "open bad 2000000",
                                        "open bad 3000000", "open p1 5000000"}));
    EXPECT_EQ(found_ports, (std::vector<std::string>{"p1"}));
}

TEST_F(ScanTest, AutoRunStopsAfterTheFirstModbusFind) {
    bus.slave_id_words = {{0x7F, 0x7F}};
    ScanConfig config;
    // Leaves id 0 out of the probing, so the find has to come from a slave's own id.
    config.broadcast = false;
    auto found = auto_detect_devices(config, record, rt::StopToken::root(), env({"p1", "p2"}));
    ASSERT_EQ(found.size(), 1u);
    EXPECT_EQ(found[0].slave_id, 0x7F);
    // FakeBus answers the identity registers with zeros, so the test checks that a serial number
    // is present, not what it says.
    EXPECT_TRUE(found[0].serial_number.has_value());  // identity read ran
    // Neither "p2" nor a CAN FD adapter was opened after the find on "p1".
    EXPECT_EQ(trace.events, (std::vector<std::string>{"open p1 5000000"}));
}

TEST_F(ScanTest, CanFdScanVisitsTheKindsInOrderAtTheGivenDataRate) {
    ScanConfig config;
    config.stop_on_first = false;
    config.protocol = proto::ZelkoProtocolType::CanFd;
    config.canfd_data_baudrate = 2'000'000;
    // Both open channels reach this same slave, and it is reported once for each: ids already
    // found are skipped within a channel, not across channels.
    bus.slave_id_words = {{0x7E, 0x7E}};
    set_skip_device_info_query(true);
    auto found = auto_detect_devices(config, record, rt::StopToken::root(), env({}));
    set_skip_device_info_query(false);
    // The kind whose listing fails leaves no event between the other two. The 1000000 is the
    // arbitration rate, which the config here leaves at its default.
    EXPECT_EQ(trace.events,
              (std::vector<std::string>{"sc open can0 1000000 2000000", "sc close",
                                        "zqwl open /dev/ttyACM1 1000000 2000000", "zqwl close"}));
    ASSERT_EQ(found.size(), 2u);
    EXPECT_EQ(found[0], minimal_canfd_device("can0", 0x7E, 1'000'000, 2'000'000));
    EXPECT_EQ(found[1].port_name, "/dev/ttyACM1");
    const DetectedDevice d = to_detected_device(found[0]);
    // The arbitration rate becomes an enum member, while the data rate stays a plain number of
    // bits per second.
    EXPECT_EQ(d.baudrate, proto::Baudrate::Baud1Mbps);
    EXPECT_EQ(d.data_baudrate, 2'000'000u);
}

// Channels that share one device: it is closed after a failed opening and once more after each
// channel, and a channel with a find ends the kind's turn under stop_on_first.
TEST_F(ScanTest, SharedDeviceIsClosedBetweenItsChannels) {
    FakeAdapter kestrix(
        "kestrix", trace,
        std::vector<can::CanFdChannel>{{"kestrix:0", 0}, {"kestrix:1", 1}, {"kestrix:2", 2}}, true);
    kestrix.refused = {"kestrix:0"};
    // `scan_env` refers to this adapter in place of the fixture's three, so both the adapter and
    // the array have to live until the scan returns.
    can::CanFdAdapter* const only[] = {&kestrix};
    ScanEnv scan_env = env({});
    scan_env.canfd_adapters = only;
    ScanConfig config;
    config.protocol = proto::ZelkoProtocolType::CanFd;
    config.broadcast = false;
    bus.slave_id_words = {{0x7E, 0x7E}};
    set_skip_device_info_query(true);
    auto found = auto_detect_devices(config, record, rt::StopToken::root(), scan_env);
    set_skip_device_info_query(false);
    // The first two closes follow the refused kestrix:0: one for the failed opening, one for the
    // end of the channel. kestrix:1 gives the find and is closed once, and kestrix:2 is not opened
    // at all.
    EXPECT_EQ(trace.events,
              (std::vector<std::string>{"kestrix open kestrix:0 1000000 5000000", "kestrix close",
                                        "kestrix close", "kestrix open kestrix:1 1000000 5000000",
                                        "kestrix close"}));
    ASSERT_EQ(found.size(), 1u);
    EXPECT_EQ(found[0].port_name, "kestrix:1");
}

TEST_F(ScanTest, CallbackAskingToStopEndsTheRunAndRaisesTheFlag) {
    bus.slave_id_words = {{0, 0}, {0x7E, 0x7E}, {0x7F, 0x7F}};
    auto flag = std::make_shared<std::atomic<bool>>(false);
    int calls = 0;
    DeviceState probe = default_device_state();
    // The callback returns true on its first call alone, so a probe that ignored the answer would
    // go on and read 0x7F too.
    auto found = probe_canfd_channel(
        "kestrix:1", probe, flag, [&](const ScannedDevice&) { return ++calls == 1; }, 1'000'000,
        5'000'000, std::nullopt, false, true, rt::StopToken::root());
    // The device whose callback asked for the stop is still part of the result.
    ASSERT_EQ(found.size(), 1u);
    EXPECT_EQ(found[0].slave_id, 0x7E);  // 0 read a zero word: no find
    EXPECT_TRUE(flag->load());
    EXPECT_EQ(bus.probed, (std::vector<std::uint8_t>{0, 0x7E}));
}

TEST_F(ScanTest, RaisedStopFlagOpensNothing) {
    ScanConfig config;
    // Raised before the scan starts. Serial openings and adapter openings both write to `trace`,
    // so an empty trace covers both.
    config.stop_flag = std::make_shared<std::atomic<bool>>(true);
    auto found = auto_detect_devices(config, record, rt::StopToken::root(), env({"p1"}));
    EXPECT_TRUE(found.empty());
    EXPECT_TRUE(trace.events.empty());
}

// The touch variant is kept when the vendor is Pressure and becomes the plain Tavi3Vexar when the
// vendor is Unknown.
TEST(DiscoveryRecords, HardwareTypeIsLoweredOnlyWithoutAKnownVendor) {
    DeviceInfo info;
    info.hardware_type = proto::ZelkoHardwareType::Tavi3VexarTouch;
    info.serial_number = "";
    EXPECT_EQ(
        scanned_device_modbus("p", 1, 1'000'000, info, proto::TouchVendor::Pressure).hardware_type,
        proto::ZelkoHardwareType::Tavi3VexarTouch);
    EXPECT_EQ(
        scanned_device_modbus("p", 1, 1'000'000, info, proto::TouchVendor::Unknown).hardware_type,
        proto::ZelkoHardwareType::Tavi3Vexar);
    const DetectedDevice d = to_detected_device(
        scanned_device_modbus("p", 1, 4'000'000, info, proto::TouchVendor::Unknown));
    // 4'000'000 has no Baudrate member, as the class holds 1, 2, 3 and 5 Mbps. The conversion
    // gives Baud5Mbps here, not the class's own fallback of Baud1Mbps.
    EXPECT_EQ(d.baudrate, proto::Baudrate::Baud5Mbps);
    EXPECT_EQ(d.serial_number, std::optional<std::string>(""));
}

}  // namespace
}  // namespace kx::zelko
