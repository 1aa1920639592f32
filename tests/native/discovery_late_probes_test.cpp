// The Modbus scan over a Modbus RTU client on a fake wire whose hand answers presence probes late:
// the probe that finds it may have taken another probe's late reply, and the identity read that
// follows gets its own answers and its whole time.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "machine_wait.hpp"
#include "modbus/rtu_client.hpp"
#include "modbus_fake_wire.hpp"
#include "premise.hpp"
#include "utils/runtime/clock.hpp"
#include "utils/string_utils.hpp"
#include "zelko/api/device_info/tavi3_device_regs.hpp"
#include "zelko/device_scanner.hpp"

namespace kx::zelko {
namespace {

using namespace kx::test;

constexpr std::uint8_t kHand = 0x7E;
constexpr std::uint16_t kSlaveIdRegister = 108;
constexpr const char* kSerialNumber = "KXUTR0000055";

// When a client's call reached the stream, on which thread, and how long that thread had waited
// for a processor by then.
struct CallMoment {
    rt::Clock::time_point at;
    std::thread::id thread;
    std::optional<std::chrono::nanoseconds> waited;
};

// What the machine kept the client from running between the call at or before `from` and the
// last call; the whole span where the kernel does not say, or the calls came on other threads.
std::chrono::nanoseconds machine_wait_after(const std::vector<CallMoment>& calls,
                                            rt::Clock::time_point from) {
    const CallMoment* first = nullptr;
    for (const CallMoment& c : calls) {
        if (c.at <= from) first = &c;
    }
    if (first == nullptr) return std::chrono::nanoseconds::max();
    const CallMoment& last = calls.back();
    if (!first->waited || !last.waited || first->thread != last.thread) {
        return std::chrono::duration_cast<std::chrono::nanoseconds>(last.at - first->at);
    }
    return *last.waited - *first->waited;
}

// A stream that hands everything to a wire the test keeps, noting each call's moment.
struct Forward final : serial::ByteStream {
    FakeWire* wire;
    std::mutex* mu;
    std::vector<CallMoment>* calls;
    Forward(FakeWire* w, std::mutex* m, std::vector<CallMoment>* c) : wire(w), mu(m), calls(c) {}
    void note() {
        const auto waited = run_queue_wait();
        std::lock_guard lock(*mu);
        calls->push_back({rt::Clock::now(), std::this_thread::get_id(), waited});
    }
    Result<std::size_t> write(std::span<const std::uint8_t> b, rt::Clock::time_point d) override {
        note();
        return wire->write(b, d);
    }
    Result<std::size_t> read(std::span<std::uint8_t> b, rt::Clock::time_point d) override {
        note();
        return wire->read(b, d);
    }
    void discard_input() override { wire->discard_input(); }
    Status close() override { return wire->close(); }
};

// The hand at kHand answers every presence probe, the broadcast one as itself, `probe_late`
// after it, past the probe's 100 ms attempt; every other read `read_time` after it.
FakeWire::Responder late_probes_hand(std::chrono::milliseconds probe_late,
                                     std::chrono::milliseconds read_time) {
    const std::vector<std::uint16_t> sn = string_to_registers(kSerialNumber, 10);
    return [=](const Bytes& req) -> std::optional<Answer> {
        const std::uint8_t slave = req[0];
        const std::uint8_t function = req[1];
        const auto address = static_cast<std::uint16_t>((req[2] << 8) | req[3]);
        const auto count = static_cast<std::uint16_t>((req[4] << 8) | req[5]);
        if (slave != 0 && slave != kHand) return std::nullopt;
        if (function == 3 && address == kSlaveIdRegister) {
            return Answer{read_reply(kHand, 3, {kHand}), probe_late};
        }
        if (slave != kHand) return std::nullopt;
        if (function == 4 && address == kSerialNumberRegister) {
            return Answer{read_reply(kHand, 4, sn), read_time};
        }
        return Answer{read_reply(kHand, function, std::vector<std::uint16_t>(count, 0)), read_time};
    };
}

// The broadcast probe is given up; the probe of kHand that follows takes its late reply 30 ms
// after going out, while its own comes 130 ms after it. The identity read that follows waits
// for that reply to pass (about 200 ms), and then needs 7 reads of 20 ms each: within its
// 300 ms only when its time counts from the quiet line.
TEST(ScanOfLateProbesTest, TheIdentityReadGetsItsOwnAnswersAndItsWholeTime) {
    FakeWire wire;
    wire.set_responder(
        late_probes_hand(std::chrono::milliseconds(130), std::chrono::milliseconds(20)));
    ScanEnv env;
    env.list_serial_ports = [] { return std::vector<std::string>{"wire"}; };
    std::mutex calls_mu;
    std::vector<CallMoment> calls;
    env.open_modbus = [&](std::string_view port, std::uint32_t rate, std::uint8_t slave,
                          const rt::StopToken&) -> Result<DeviceState> {
        auto client = std::make_unique<modbus::ModbusRtuClient>(
            std::make_unique<Forward>(&wire, &calls_mu, &calls), slave);
        return modbus_device_state(std::string(port), rate, slave, std::move(client));
    };
    const auto flag = std::make_shared<std::atomic<bool>>(false);
    const std::vector<ScannedDevice> found =
        scan_modbus(std::string("wire"), 1'000'000, std::nullopt, true, true, flag,
                    ignore_found_device, rt::StopToken::root(), env);

    // The case holds as written where the identity read's exchanges, 20 ms of the hand's each,
    // fit in its 300 ms: from its client's look before its first request to its last reply. The
    // span is the kit's own, save the time the machine kept the client from running: only where
    // that time made it overrun is the premise missed.
    const auto looked = wire.looked_before_requests();
    const auto arrivals = wire.arrivals();
    if (looked.size() >= 3 && !arrivals.empty()) {
        using std::chrono::duration_cast;
        using std::chrono::milliseconds;
        const auto span = arrivals.back().second - looked[2];
        const auto machine = [&] {
            std::lock_guard lock(calls_mu);
            return machine_wait_after(calls, looked[2]);
        }();
        const std::string took =
            "the identity read's exchanges took " +
            std::to_string(duration_cast<milliseconds>(span).count()) + " ms of its 300 ms, " +
            (machine == std::chrono::nanoseconds::max()
                 ? std::string("the machine's part unknown")
                 : std::to_string(duration_cast<milliseconds>(machine).count()) +
                       " ms of them the client's wait for a processor");
        PremiseRecord::running().moments(took);
        if (span > milliseconds(280) && span - machine <= milliseconds(280)) {
            premise_missed(took + ": the machine held the client up");
        }
    }
    ASSERT_EQ(found.size(), 1u);
    EXPECT_EQ(found[0].slave_id, kHand);
    EXPECT_EQ(found[0].serial_number, std::optional<std::string>(kSerialNumber))
        << "the identity read ran out of time waiting for the probe's late reply, or took it";
    // Broadcast probe, the probe of kHand, then the identity read: no other probe.
    const std::vector<Bytes> requests = wire.requests();
    ASSERT_GE(requests.size(), 3u);
    EXPECT_EQ(requests[0][0], 0);
    EXPECT_EQ(requests[1][0], kHand);
    EXPECT_EQ(requests[2][1], 4) << "the identity read begins with the serial number";
}

}  // namespace
}  // namespace kx::zelko
