// The scan orchestration against fake ports, contexts and adapters; register traffic goes to a
// per-slave fake behind the host Modbus slots.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "modbus/host_slots.hpp"
#include "zelko/device_scanner.hpp"

namespace kx::zelko {
namespace {

// Slaves that answer register 108 with their id (or a scripted word); everything else reads 0.
struct FakeBus {
    std::map<std::uint8_t, std::uint16_t> slave_id_words;
    std::vector<std::uint8_t> probed;
    std::mutex mu;

    void attach() {
        auto read = [this](std::uint8_t slave, std::uint16_t address,
                           std::uint16_t count) -> Result<std::vector<std::uint16_t>> {
            std::lock_guard g(mu);
            if (address == 108) {
                probed.push_back(slave);
                auto it = slave_id_words.find(slave);
                if (it == slave_id_words.end()) return Error::runtime("no answer");
                return std::vector<std::uint16_t>{it->second};
            }
            return std::vector<std::uint16_t>(count, 0);
        };
        host::modbus_read_holding_slot().set(read);
        host::modbus_read_input_slot().set(read);
    }
    ~FakeBus() {
        host::modbus_read_holding_slot().clear();
        host::modbus_read_input_slot().clear();
    }
};

struct Trace {
    std::vector<std::string> events;
};

ScanEnv fake_env(Trace& t, std::vector<std::string> ports) {
    ScanEnv env;
    env.list_serial_ports = [ports] { return ports; };
    env.open_modbus = [&t](std::string_view port, std::uint32_t rate,
                           std::uint8_t) -> Result<DeviceState> {
        t.events.push_back(fmt::format("open {} {}", port, rate));
        if (port == "bad") return Error::runtime("No such file or directory");
        DeviceState s = default_device_state();
        s.port_name = std::string(port);
        return s;
    };
    env.make_probe_state = [] { return default_device_state(); };  // host slots, not CAN
    env.list_socketcan = [] {
        return Result<std::vector<CanInterfaceEntry>>(
            std::vector<CanInterfaceEntry>{{"can0", true, true}, {"can1", false, true}});
    };
    env.socketcan_open = [&t](const std::string& n) {
        t.events.push_back("sc open " + n);
        return Status{};
    };
    env.socketcan_close = [&t] { t.events.push_back("sc close"); };
    env.veldlink_list = [] { return Result<std::size_t>(Error::runtime("no USB")); };
    env.veldlink_ensure_open = [] { return Result<std::uint8_t>(std::uint8_t{2}); };
    env.veldlink_open_channel = [](std::uint8_t, std::uint32_t, std::uint32_t) { return Status{}; };
    env.veldlink_close = [] {};
    env.list_zqwl = [] {
        return Result<std::vector<ZqwlAdapterEntry>>(
            std::vector<ZqwlAdapterEntry>{{"/dev/ttyACM0", 0x0103}, {"/dev/ttyACM1", 0x0100}});
    };
    env.zqwl_open = [&t](const std::string& p, std::uint32_t arb, std::uint32_t data) {
        t.events.push_back(fmt::format("zqwl open {} {} {}", p, arb, data));
        return Status{};
    };
    env.zqwl_close = [&t] { t.events.push_back("zqwl close"); };
    return env;
}

class ScanTest : public ::testing::Test {
protected:
    void SetUp() override { bus.attach(); }
    FakeBus bus;
    Trace trace;
    std::vector<std::string> found_ports;
    FoundDeviceCallback record = [this](const ScannedDevice& d) {
        found_ports.push_back(d.port_name);
        return false;
    };
};

TEST_F(ScanTest, ModbusScanLeavesAPortAtTheRateThatAnsweredAndSkipsFoundIds) {
    set_skip_device_info_query(true);
    bus.slave_id_words = {{0, 0x7E}, {0x7F, 0x7E}};  // broadcast answers as 0x7E; 0x7F duplicates
    ScanConfig config;
    config.stop_on_first = false;
    config.protocol = kProtocolModbus;
    auto found =
        auto_detect_devices(config, record, rt::StopToken::root(), fake_env(trace, {"bad", "p1"}));
    set_skip_device_info_query(false);
    ASSERT_EQ(found.size(), 1u);
    EXPECT_EQ(found[0], minimal_modbus_device("p1", 0x7E, 5'000'000));
    // 0x7E was already found through 0, so only 0 and 0x7F reached the bus.
    EXPECT_EQ(bus.probed, (std::vector<std::uint8_t>{0, 0x7F}));
    EXPECT_EQ(trace.events,
              (std::vector<std::string>{"open bad 5000000", "open bad 1000000", "open bad 2000000",
                                        "open bad 3000000", "open p1 5000000"}));
    EXPECT_EQ(found_ports, (std::vector<std::string>{"p1"}));
}

TEST_F(ScanTest, AutoRunStopsAfterTheFirstModbusFind) {
    bus.slave_id_words = {{0x7F, 0x7F}};
    ScanConfig config;
    config.broadcast = false;
    auto found =
        auto_detect_devices(config, record, rt::StopToken::root(), fake_env(trace, {"p1", "p2"}));
    ASSERT_EQ(found.size(), 1u);
    EXPECT_EQ(found[0].slave_id, 0x7F);
    EXPECT_TRUE(found[0].serial_number.has_value());  // identity read ran
    EXPECT_EQ(trace.events, (std::vector<std::string>{"open p1 5000000"}));
}

TEST_F(ScanTest, CanFdScanTriesUpInterfacesThenTheFirstFdCapableZqwlAdapter) {
    ScanConfig config;
    config.stop_on_first = false;
    config.protocol = kProtocolCanFd;
    config.canfd_data_baudrate = 2'000'000;
    bus.slave_id_words = {{0x7E, 0x7E}};
    set_skip_device_info_query(true);
    auto found = auto_detect_devices(config, record, rt::StopToken::root(), fake_env(trace, {}));
    set_skip_device_info_query(false);
    EXPECT_EQ(trace.events,
              (std::vector<std::string>{"sc open can0", "sc close",
                                        "zqwl open /dev/ttyACM1 1000000 2000000", "zqwl close"}));
    ASSERT_EQ(found.size(), 2u);
    EXPECT_EQ(found[0], minimal_canfd_device("can0", 0x7E, 1'000'000, 2'000'000));
    EXPECT_EQ(found[1].port_name, "/dev/ttyACM1");
    const DetectedDevice d = to_detected_device(found[0]);
    EXPECT_EQ(d.baudrate, proto::Baudrate::Baud1Mbps);
    EXPECT_EQ(d.data_baudrate, 2'000'000u);
}

TEST_F(ScanTest, CallbackAskingToStopEndsTheRunAndRaisesTheFlag) {
    bus.slave_id_words = {{0, 0}, {0x7E, 0x7E}, {0x7F, 0x7F}};
    auto flag = std::make_shared<std::atomic<bool>>(false);
    int calls = 0;
    DeviceState probe = default_device_state();
    auto found = probe_canfd_channel(
        "kestrix:1", probe, flag, [&](const ScannedDevice&) { return ++calls == 1; }, 1'000'000,
        5'000'000, std::nullopt, false, true, rt::StopToken::root());
    ASSERT_EQ(found.size(), 1u);
    EXPECT_EQ(found[0].slave_id, 0x7E);  // 0 read a zero word: no find
    EXPECT_TRUE(flag->load());
    EXPECT_EQ(bus.probed, (std::vector<std::uint8_t>{0, 0x7E}));
}

TEST_F(ScanTest, RaisedStopFlagOpensNothing) {
    ScanConfig config;
    config.stop_flag = std::make_shared<std::atomic<bool>>(true);
    auto found =
        auto_detect_devices(config, record, rt::StopToken::root(), fake_env(trace, {"p1"}));
    EXPECT_TRUE(found.empty());
    EXPECT_TRUE(trace.events.empty());
}

TEST(DiscoveryRecords, HardwareTypeIsLoweredOnlyWithoutAKnownVendor) {
    DeviceInfo info;
    info.hardware_type = proto::ZelkoHardwareType::Tavi3VexarTouch;
    info.serial_number = "";
    EXPECT_EQ(
        scanned_device_modbus("p", 1, 1'000'000, info, proto::TouchVendor::Pressure).hardware_type,
        21);
    EXPECT_EQ(
        scanned_device_modbus("p", 1, 1'000'000, info, proto::TouchVendor::Unknown).hardware_type,
        20);
    const DetectedDevice d = to_detected_device(
        scanned_device_modbus("p", 1, 4'000'000, info, proto::TouchVendor::Unknown));
    EXPECT_EQ(d.baudrate, proto::Baudrate::Baud5Mbps);
    EXPECT_EQ(d.serial_number, std::optional<std::string>(""));
}

}  // namespace
}  // namespace kx::zelko
