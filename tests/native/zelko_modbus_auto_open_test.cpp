/*
 * Runs the Modbus auto-open search against fake ports, with no hardware. A FakeBus supplies an
 * environment whose open callback builds a FakeWire for the requested port and rate, wraps it in
 * an RTU client and records the attempt. The tests then read back the rates tried, the slave ids
 * probed, whether the wires were closed and what was logged. The callback holds a pointer to its
 * bus, so the bus must outlive the environment and must not move. Captured log lines are shared by
 * the tests, so the fixture clears them before each one.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "log_capture.hpp"
#include "modbus/can_hooks.hpp"
#include "modbus/host_slots.hpp"
#include "modbus_fake_wire.hpp"
#include "utils/string_utils.hpp"
#include "zelko/api/device_info/tavi3_device_regs.hpp"
#include "zelko/modbus_auto_open.hpp"

namespace {

using kx::Error;
using kx::Result;
using kx::log::Level;
using kx::proto::Baudrate;
using kx::rt::StopToken;
using kx::zelko::DeviceState;
using kx::zelko::kSerialNumberRegister;
using kx::zelko::ModbusAutoOpenEnv;
using namespace kx::test;

constexpr const char* kTarget = "kx_tavi3_sdk::modbus::device_ctx";

// A bus of fake ports. Each open makes a fresh wire on which the hands listed for that port and
// rate answer register 108 with their slave id; every other slave answers with an exception
// (a quick "no"), or stays silent when `silent_strangers` is set.
struct FakeBus {
    // A hand answers only when both port and rate match, so one port can hold different hands at
    // different rates, each as its own entry.
    struct Hand {
        std::string port;
        std::uint32_t baudrate;
        std::uint8_t slave_id;
    };
    std::vector<Hand> hands;
    // A port named here fails at every rate, and each failed attempt still counts in `opens`.
    std::map<std::string, std::string> open_errors;  // port -> error text
    bool silent_strangers = false;
    std::string serial_number;  // what every hand answers at its serial-number registers

    // `wire` is null when the open failed; otherwise it points at a wire owned by `keep`, so it
    // stays usable after the search has dropped its context.
    struct Open {
        std::string port;
        std::uint32_t baudrate;
        FakeWire* wire;
    };
    // Attempts in call order, failures included, so index i is the i-th open the search asked for.
    std::vector<Open> opens;
    std::vector<std::unique_ptr<FakeWire>> keep;  // wires outlive their contexts for inspection

    // With no `ports`, list_ports keeps whatever a default ModbusAutoOpenEnv holds. An empty port
    // list therefore cannot be asked for through this argument; the test that needs one sets
    // list_ports itself.
    ModbusAutoOpenEnv env(std::vector<std::string> ports = {}) {
        ModbusAutoOpenEnv e;
        e.open = [this](std::string_view port, std::uint32_t baudrate, std::uint8_t slave_id,
                        const kx::rt::StopToken&) -> Result<DeviceState> {
            if (auto it = open_errors.find(std::string(port)); it != open_errors.end()) {
                // Recorded before the error returns, so tests can count the rates tried on a port
                // that never opens.
                opens.push_back({std::string(port), baudrate, nullptr});
                return Error::runtime(it->second);
            }
            auto wire = std::make_unique<FakeWire>();
            FakeWire* raw = wire.get();
            // The ids are gathered at open time and copied into the responder, so changing `hands`
            // later does not alter a wire that is already open.
            std::vector<std::uint8_t> here;
            for (const Hand& h : hands) {
                if (h.port == port && h.baudrate == baudrate) here.push_back(h.slave_id);
            }
            const bool silent = silent_strangers;
            const std::vector<std::uint16_t> sn_words = kx::string_to_registers(serial_number);
            raw->set_responder([here, silent, sn_words](const Bytes& req) -> std::optional<Answer> {
                // A request starts with the slave id, then the function code, then the register
                // address with its high byte first: register 108 arrives as 0x00, 0x6C.
                const bool present = std::find(here.begin(), here.end(), req[0]) != here.end();
                const bool sn_read = ((req[2] << 8) | req[3]) == kSerialNumberRegister;
                // This must come before the general reply below, which would answer a
                // serial-number read with one word holding the slave id.
                if (present && sn_read) return Answer{read_reply(req[0], req[1], sn_words)};
                // Whatever other register is asked for, the answer is one word with the hand's own
                // id, so the hand at 0x7F answers 0x007F.
                if (present) return Answer{read_reply(req[0], req[1], {req[0]})};
                if (silent) return std::nullopt;
                return Answer{exception_reply(req[0], req[1], 0x0B)};
            });
            opens.push_back({std::string(port), baudrate, raw});
            // The context owns a stream that forwards to the kept wire.
            struct Forward final : kx::serial::ByteStream {
                // Not owned: the client destroys this stream together with its context, while the
                // wire lives on in `keep`. Since close() is forwarded, the wire's closed() tells
                // whether the context closed its port.
                FakeWire* w;
                explicit Forward(FakeWire* wire) : w(wire) {}
                Result<std::size_t> write(std::span<const std::uint8_t> b,
                                          kx::rt::Clock::time_point d) override {
                    return w->write(b, d);
                }
                Result<std::size_t> read(std::span<std::uint8_t> b,
                                         kx::rt::Clock::time_point d) override {
                    return w->read(b, d);
                }
                void discard_input() override { w->discard_input(); }
                kx::Status close() override { return w->close(); }
            };
            // Moving the unique_ptr hands over ownership without moving the wire itself, so `raw`
            // stays valid in `opens` and in the stream made next.
            keep.push_back(std::move(wire));
            auto client = std::make_unique<kx::modbus::ModbusRtuClient>(
                std::make_unique<Forward>(raw), slave_id);
            return kx::zelko::modbus_device_state(std::string(port), baudrate, slave_id,
                                                  std::move(client));
        };
        if (!ports.empty()) e.list_ports = [ports] { return ports; };
        return e;
    }

    // The slave ids probed on each open, in order; the identity read that follows a find (its
    // requests go to the slave just probed) is not part of the search.
    std::vector<std::uint8_t> probed_ids(std::size_t open_index) const {
        std::vector<std::uint8_t> ids;
        const FakeWire* w = opens.at(open_index).wire;
        // A failed open has no wire and so no probed ids.
        if (!w) return ids;
        for (const Bytes& r : w->requests()) {
            // The search asks each slave once, so a repeated id marks the start of the identity
            // read. Requests to 0x7E, 0x7F, 0x7F give {0x7E, 0x7F}. The test comes before the
            // expectations because the identity read may name other registers and counts.
            if (!ids.empty() && r[0] == ids.back()) break;
            EXPECT_EQ(r[1], 3);                  // read holding registers
            EXPECT_EQ((r[2] << 8) | r[3], 108);  // register SlaveId
            EXPECT_EQ((r[4] << 8) | r[5], 1);    // one register
            ids.push_back(r[0]);
        }
        return ids;
    }
    // Failed opens count too, since they are recorded with their rate.
    std::vector<std::uint32_t> rates(const std::string& port) const {
        std::vector<std::uint32_t> out;
        for (const Open& o : opens) {
            if (o.port == port) out.push_back(o.baudrate);
        }
        return out;
    }
    // Failed opens pass, having nothing to close, and so does a bus that was never opened; where
    // opens matter, check `rates` or `opens` as well.
    bool all_closed() const {
        return std::all_of(opens.begin(), opens.end(),
                           [](const Open& o) { return !o.wire || o.wire->closed(); });
    }
};

bool logged(Level level, const std::string& message) {
    return LogCapture::contains(level, kTarget, message);
}

class AutoOpenTest : public ::testing::Test {
protected:
    void SetUp() override {
        // A fatal failure here keeps the test body from running, so no test checks a log that is
        // not being captured.
        ASSERT_TRUE(LogCapture::install());
        LogCapture::clear();
        // The probe reads over Modbus RTU only while no host read callable is stored.
        kx::host::modbus_read_holding_slot().clear();
        kx::modbus::clear_can_rx_hook();
        kx::modbus::clear_can_tx_hook();
    }
    // Each test gets a new fixture object, and with it an empty bus and a token nobody has
    // stopped.
    FakeBus bus;
    StopToken token = StopToken::root();
};

TEST_F(AutoOpenTest, QuickProbeTriesRatesInOrderAndStopsAtFirstAnswer) {
    // Both hands share the port. At 5 and 1 Mbps both ids get exceptions; at 2 Mbps 0x7E is
    // refused and 0x7F answers, so the hand waiting at 3 Mbps is never reached.
    bus.hands = {{"/dev/ttyUSB0", 2'000'000, 0x7F}, {"/dev/ttyUSB0", 3'000'000, 0x7E}};
    auto found = kx::zelko::probe_modbus_port("/dev/ttyUSB0", true, token, bus.env());
    ASSERT_TRUE(found.ok()) << found.error().message;
    EXPECT_EQ(found->port_name, "/dev/ttyUSB0");
    EXPECT_EQ(found->protocol_type, kx::proto::ZelkoProtocolType::Modbus);
    EXPECT_EQ(found->baudrate, Baudrate::Baud2Mbps);
    EXPECT_EQ(found->slave_id, 0x7F);
    EXPECT_EQ(bus.rates("/dev/ttyUSB0"),
              (std::vector<std::uint32_t>{5'000'000, 1'000'000, 2'000'000}));
    for (std::size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(bus.probed_ids(i), (std::vector<std::uint8_t>{0x7E, 0x7F})) << "open " << i;
    }
    EXPECT_TRUE(bus.all_closed());
    EXPECT_TRUE(logged(Level::Debug, "Trying Tavi3 baudrate: Baud5Mbps"));
    EXPECT_TRUE(logged(Level::Debug, "Trying slave_id: 0x7E"));
    EXPECT_TRUE(logged(Level::Info, "Found Tavi3 device at Baud2Mbps, slave_id=127"));
    // The missing line for 3 Mbps shows that the search stopped at the find and did not merely
    // prefer the earlier result.
    EXPECT_FALSE(logged(Level::Debug, "Trying Tavi3 baudrate: Baud3Mbps"));
}

TEST_F(AutoOpenTest, FoundHandIsNamedBySerialNumberBeforeItsContextCloses) {
    bus.hands = {{"/dev/ttyUSB0", 5'000'000, 0x7E}};
    // The hand hands this text out only through its serial-number registers, so finding it in the
    // log proves that it was read over the wire.
    bus.serial_number = "KXPBR0001";
    auto found = kx::zelko::probe_modbus_port("/dev/ttyUSB0", true, token, bus.env());
    ASSERT_TRUE(found.ok()) << found.error().message;
    EXPECT_EQ(found->slave_id, 0x7E);
    EXPECT_TRUE(logged(Level::Debug, "Tavi3 Device SN: KXPBR0001, hw_type: Tavi3Tolin"));
    EXPECT_TRUE(bus.all_closed());
}

TEST_F(AutoOpenTest, FullProbeWalksSlaveIdsUpwards) {
    // Ids 1 and 2 are refused and 3 answers, so the hand at 9 is never asked, although it sits at
    // the same rate.
    bus.hands = {{"/dev/ttyUSB0", 5'000'000, 3}, {"/dev/ttyUSB0", 5'000'000, 9}};
    auto found = kx::zelko::probe_modbus_port("/dev/ttyUSB0", false, token, bus.env());
    ASSERT_TRUE(found.ok()) << found.error().message;
    EXPECT_EQ(found->baudrate, Baudrate::Baud5Mbps);
    EXPECT_EQ(found->slave_id, 3);
    EXPECT_EQ(bus.probed_ids(0), (std::vector<std::uint8_t>{1, 2, 3}));
}

TEST_F(AutoOpenTest, SilentPortFailsAfterEveryRateWithEveryContextClosed) {
    // Without this the strangers would refuse with exceptions; here each probe goes unanswered,
    // and the search must still go through all four rates.
    bus.silent_strangers = true;
    auto found = kx::zelko::probe_modbus_port("/dev/ttyUSB3", true, token, bus.env());
    ASSERT_FALSE(found.ok());
    EXPECT_EQ(found.error().message, "Failed to detect Tavi3 device on port: /dev/ttyUSB3");
    EXPECT_EQ(bus.rates("/dev/ttyUSB3"),
              (std::vector<std::uint32_t>{5'000'000, 1'000'000, 2'000'000, 3'000'000}));
    EXPECT_TRUE(bus.all_closed());
}

// `opens` is the number of attempts expected on the port, and `log` a debug line that the case
// must leave.
struct OpenFailureCase {
    const char* error;
    std::size_t opens;
    const char* log;
};

TEST_F(AutoOpenTest, OpenFailuresSkipTheRateOrThePort) {
    // A refused or busy port is given up after its first rate. A missing one is tried at all four,
    // and its expected line names the last rate, 3 Mbps, to show that the search got that far.
    const OpenFailureCase cases[] = {
        {"Permission denied", 1,
         "Port /dev/ttyS9 is completely inaccessible (Permission denied). Skipping..."},
        {"Device or resource busy", 1,
         "Port /dev/ttyS9 is completely inaccessible (Device or resource busy). Skipping..."},
        {"No such file or directory", 4,
         "Failed to open port /dev/ttyS9 with Baud3Mbps: No such file or directory"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.error);
        // The capture spans the whole loop, so without this a line from an earlier case could
        // satisfy a later one. The new bus below restarts the count of opens in the same way.
        LogCapture::clear();
        FakeBus failing;
        failing.open_errors["/dev/ttyS9"] = c.error;
        auto found = kx::zelko::probe_modbus_port("/dev/ttyS9", true, token, failing.env());
        ASSERT_FALSE(found.ok());
        EXPECT_EQ(found.error().message, "Failed to detect Tavi3 device on port: /dev/ttyS9");
        EXPECT_EQ(failing.opens.size(), c.opens);
        EXPECT_TRUE(logged(Level::Debug, c.log));
    }
}

TEST_F(AutoOpenTest, FirstDeviceGoesThroughPortsInOrder) {
    // The hand on ttyUSB2 would answer at the very first rate, yet ttyUSB1 wins at its second: one
    // port goes through its rates before the next port is opened.
    bus.hands = {{"/dev/ttyUSB1", 1'000'000, 0x7E}, {"/dev/ttyUSB2", 5'000'000, 0x7E}};
    bus.open_errors["/dev/ttyUSB0"] = "Permission denied";
    auto found = kx::zelko::open_first_modbus_device(
        std::nullopt, true, token, bus.env({"/dev/ttyUSB0", "/dev/ttyUSB1", "/dev/ttyUSB2"}));
    ASSERT_TRUE(found.ok()) << found.error().message;
    EXPECT_EQ(found->port_name, "/dev/ttyUSB1");
    EXPECT_EQ(found->baudrate, Baudrate::Baud1Mbps);
    EXPECT_TRUE(bus.rates("/dev/ttyUSB2").empty());
    EXPECT_TRUE(logged(Level::Debug, "Trying port: /dev/ttyUSB0"));
    // The outer text names the port, and the probe's own error, which names it again, follows the
    // colon.
    EXPECT_TRUE(logged(Level::Debug,
                       "Failed to detect Tavi3 device on port /dev/ttyUSB0: Failed to detect "
                       "Tavi3 device on port: /dev/ttyUSB0"));
    EXPECT_TRUE(logged(Level::Debug, "Successfully detected Tavi3 device on port: /dev/ttyUSB1"));
}

TEST_F(AutoOpenTest, FirstDeviceErrors) {
    auto none = kx::zelko::open_first_modbus_device(std::nullopt, true, token,
                                                    bus.env({"/dev/ttyUSB0", "/dev/ttyUSB1"}));
    ASSERT_FALSE(none.ok());
    EXPECT_EQ(none.error().message, "Failed to detect Modbus Tavi3 device on any available port");

    ModbusAutoOpenEnv no_ports = bus.env();
    // Set by hand because env() ignores an empty list.
    no_ports.list_ports = [] { return std::vector<std::string>{}; };
    auto empty = kx::zelko::open_first_modbus_device(std::nullopt, true, token, no_ports);
    ASSERT_FALSE(empty.ok());
    EXPECT_EQ(empty.error().message, "No available port found");

    // A named port is probed alone, without listing.
    ModbusAutoOpenEnv named = bus.env();
    named.list_ports = [] {
        // Records a failure without ending the callback, which must still return a list.
        ADD_FAILURE() << "listed ports for a named port";
        return std::vector<std::string>{};
    };
    auto one = kx::zelko::open_first_modbus_device(std::string("/dev/ttyX"), true, token, named);
    ASSERT_FALSE(one.ok());
    // The error of the single probe comes back as it is, not the "any available port" text used
    // after a listing.
    EXPECT_EQ(one.error().message, "Failed to detect Tavi3 device on port: /dev/ttyX");
}

TEST_F(AutoOpenTest, StoppedTokenEndsTheSearchAsCancelled) {
    bus.silent_strangers = true;
    StopToken stopped = StopToken::root();
    // Stopped before the search begins, so the result must be a cancellation and not a failed
    // detection.
    stopped.request_stop();
    auto found = kx::zelko::open_first_modbus_device(std::nullopt, false, stopped,
                                                     bus.env({"/dev/a", "/dev/b"}));
    ASSERT_FALSE(found.ok());
    EXPECT_TRUE(found.error().is_cancelled());
    // The stop may be noticed before the first open or during its probe, so zero or one open is
    // accepted; a second would mean that the search went on to another rate or port.
    EXPECT_LE(bus.opens.size(), 1u);
    EXPECT_TRUE(bus.all_closed());
}

}  // namespace
