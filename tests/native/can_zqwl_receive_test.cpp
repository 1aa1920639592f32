// The ZQWL receive path on a scripted serial line and a clock that moves only when the driver
// sleeps or a read waits out its deadline: the back-off between silent attempts, a reply split
// across reads, a read error, and streams of random bytes, all without a pty or real waiting.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "can/reply_matching.hpp"
#include "can/zqwl/zqwl.hpp"
#include "can/zqwl/zqwl_config.hpp"
#include "can/zqwl/zqwl_frame.hpp"
#include "log_capture.hpp"
#include "modbus/can_hooks.hpp"
#include "readable_spans.hpp"

namespace {

using kx::log::Level;
using kx::test::LogCapture;
using kx::test::ms;
using Bytes = std::vector<std::uint8_t>;
using Clock = kx::rt::Clock;
using namespace std::chrono_literals;
namespace zqwl = kx::can::zqwl;

constexpr const char* kTarget = "kx_tavi3_sdk::can::zqwl";
constexpr std::uint32_t kRequestId = 0x7E0508;  // slave 0x7E, master 5, 8 bytes

Bytes data_frame(std::uint32_t can_id, const Bytes& data) {
    return zqwl::encode_data_frame(zqwl::make_tx_frame(can_id, data));
}

// What the line and the clock share: the script of reads, and the time.
struct Wire {
    // One read: these bytes (as many as the read's buffer takes, the rest stays), or silence
    // until the read's deadline when empty, or an error.
    struct Step {
        Bytes bytes;
        std::optional<std::string> error;
    };
    std::deque<Step> script;
    int reads = 0;
    Clock::time_point now = Clock::time_point{} + 1h;
    std::vector<Clock::duration> sleeps;

    kx::can::AdapterTime time() {
        return {[this] { return now; },
                [this](Clock::duration d) {
                    sleeps.push_back(d);
                    now += d;
                }};
    }
    Clock::duration slept() const {
        Clock::duration total{};
        for (auto d : sleeps) total += d;
        return total;
    }
};

class ScriptedLine final : public zqwl::ZqwlLine {
public:
    explicit ScriptedLine(Wire& wire) : wire_(wire) {}

    kx::Result<std::size_t> read(std::span<std::uint8_t> buffer,
                                 Clock::time_point deadline) override {
        ++wire_.reads;
        if (wire_.script.empty() ||
            (wire_.script.front().bytes.empty() && !wire_.script.front().error)) {
            if (!wire_.script.empty()) wire_.script.pop_front();
            wire_.now = std::max(wire_.now, deadline);
            return std::size_t{0};
        }
        Wire::Step& step = wire_.script.front();
        if (step.error) {
            const std::string text = *step.error;
            wire_.script.pop_front();
            return kx::Error::runtime(text);
        }
        const std::size_t n = std::min(buffer.size(), step.bytes.size());
        std::copy_n(step.bytes.begin(), n, buffer.begin());
        step.bytes.erase(step.bytes.begin(), step.bytes.begin() + static_cast<std::ptrdiff_t>(n));
        if (step.bytes.empty()) wire_.script.pop_front();
        return n;
    }
    kx::Status write_all(std::span<const std::uint8_t>, Clock::time_point) override { return {}; }
    kx::Status discard_all() override { return {}; }

private:
    Wire& wire_;
};

class ZqwlReceive : public ::testing::Test {
protected:
    void SetUp() override {
        // The open's configuration meets a silent line; its pauses run on the fake clock too.
        ASSERT_TRUE(adapter_.open({"scripted", 0}, 1'000'000, 5'000'000).ok());
        wire_.sleeps.clear();
        wire_.reads = 0;
    }
    void TearDown() override {
        adapter_.close();
        kx::modbus::clear_can_rx_hook();
        kx::modbus::clear_can_tx_hook();
    }
    kx::modbus::CanFrame receive() {
        auto got = adapter_.receive(0, 0x7E, kRequestId, 1);
        EXPECT_TRUE(got.ok());  // a receive never fails
        return got.ok() ? *got : kx::modbus::CanFrame{};
    }

    Wire wire_;
    zqwl::ZqwlAdapter adapter_{[this](std::string_view) {
                                   return kx::Result<std::unique_ptr<zqwl::ZqwlLine>>(
                                       std::make_unique<ScriptedLine>(wire_));
                               },
                               wire_.time()};
};

TEST_F(ZqwlReceive, SilenceBacksOffOneTwoThenThreeMilliseconds) {
    LogCapture::install();
    const auto got = receive();
    EXPECT_EQ(got.can_id, 0u);
    EXPECT_TRUE(got.data.empty());
    EXPECT_EQ(wire_.reads, 20);
    std::vector<Clock::duration> expected(5, 1ms);
    expected.insert(expected.end(), 5, 2ms);
    expected.insert(expected.end(), 10, 3ms);
    EXPECT_EQ(ms(wire_.sleeps), ms(expected));
    EXPECT_TRUE(LogCapture::contains(Level::Debug, kTarget,
                                     "ZQWL CANFD receive timeout after 20 attempts (~40ms) for "
                                     "slave_id=0x7E, expected_can_id=0x007E0508"));

    // A firmware transfer keeps the receive polling far longer, with the same back-off.
    adapter_.set_dfu_mode(true);
    wire_.sleeps.clear();
    wire_.reads = 0;
    receive();
    EXPECT_EQ(wire_.reads, 200);
    EXPECT_EQ(ms(wire_.slept()), ms(585ms));
}

// The adapter's answers to the two configuration frames are on the line when the open looks for
// them: each is taken.
TEST_F(ZqwlReceive, OpenTakesTheAdaptersConfigurationAnswers) {
    LogCapture::install();
    adapter_.close();
    LogCapture::clear();
    auto answer = [](zqwl::ZqwlConfigFrame frame) {
        frame.data = {};
        const auto bytes = zqwl::encode_config_frame(frame);
        return Wire::Step{Bytes(bytes.begin(), bytes.end()), {}};
    };
    wire_.script = {answer(zqwl::config_can_channel(0x22)), answer(zqwl::start_can())};
    ASSERT_TRUE(adapter_.open({"scripted again", 0}, 500'000, 2'000'000).ok());
    EXPECT_TRUE(wire_.script.empty());
    for (const char* line :
         {"config_can_channel: consumed config response", "start_can: consumed config response"}) {
        EXPECT_TRUE(LogCapture::contains(Level::Debug, kTarget, line)) << line;
    }
}

// The reply comes in two pieces with silence around them: the piece that completes no frame
// costs an attempt and its sleep, the second completes the frame.
TEST_F(ZqwlReceive, ReplySplitAcrossReadsIsAssembled) {
    const Bytes reply = data_frame(0x7E0507, {0x7E, 0x03, 0x02, 0x12, 0x34});
    wire_.script = {{},
                    {Bytes(reply.begin(), reply.begin() + 5), {}},
                    {},
                    {Bytes(reply.begin() + 5, reply.end()), {}}};
    const auto got = receive();
    EXPECT_EQ(got.can_id, 0x7E0507u);
    EXPECT_EQ(got.data, (Bytes{0x7E, 0x03, 0x02, 0x12, 0x34}));
    EXPECT_EQ(wire_.reads, 4);
    EXPECT_EQ(ms(wire_.sleeps), ms(std::vector<Clock::duration>{1ms, 1ms, 1ms}));
}

// A frame of another hand in the same read is held back for its own exchange; the reply behind
// it is taken without a sleep.
TEST_F(ZqwlReceive, OtherHandsFrameIsHeldBackAndTheReplyTakenAtOnce) {
    LogCapture::install();
    Bytes burst = data_frame(0x200507, {0x20});
    const Bytes reply = data_frame(0x7E0107, {0x7E});  // master 1 answers for the ZQWL firmware
    burst.insert(burst.end(), reply.begin(), reply.end());
    wire_.script = {{burst, {}}};
    EXPECT_EQ(receive().can_id, 0x7E0107u);
    EXPECT_TRUE(wire_.sleeps.empty());
    for (const char* line :
         {"ZQWL CANFD RX: waiting for response, slave_id=0x7E, expected_can_id=0x007E0508, "
          "expected_slave=0x7E, expected_master=0x05, is_dfu=false",
          "ZQWL CANFD RX: received frame - can_id=0x007E0107, slave_id=0x7E, master_id=0x01, "
          "payload_len=7, data=[7E]",
          "ZQWL CANFD RX: matched response for slave_id=0x7E"}) {
        EXPECT_TRUE(LogCapture::contains(Level::Debug, kTarget, line)) << line;
    }
    auto other = adapter_.receive(0, 0x20, 0x200508, 1);
    ASSERT_TRUE(other.ok());
    EXPECT_EQ(other->data, Bytes{0x20});
    EXPECT_EQ(wire_.reads, 1);
}

TEST_F(ZqwlReceive, ReadErrorEndsTheReceiveAtOnce) {
    LogCapture::install();
    wire_.script = {{{}, std::string("Input/output error")}, {data_frame(0x7E0507, {1}), {}}};
    EXPECT_EQ(receive().can_id, 0u);
    EXPECT_EQ(wire_.reads, 1);
    EXPECT_TRUE(wire_.sleeps.empty());
    EXPECT_TRUE(LogCapture::contains(Level::Warn, kTarget,
                                     "ZQWL CANFD receive error: IO error: Input/output error"));
}

// Random streams cut at random places. Whatever arrives, a receive ends within its attempts and
// back-off and hands out nothing but a frame the ZQWL rule accepts as the reply; a reply among
// bytes that can begin no frame is always found.
TEST_F(ZqwlReceive, RandomStreamsNeverYieldAForeignFrame) {
    std::mt19937 rng(20240611);
    const Bytes reply = data_frame(0x7E0509, {0x7E, 0x03, 0x04, 1, 2, 3, 4});
    for (int round = 0; round < 400; ++round) {
        SCOPED_TRACE(round);
        const bool clean_noise = round % 2 == 0;
        Bytes stream;
        const int noise = static_cast<int>(rng() % 120);
        for (int i = 0; i < noise; ++i) {
            auto b = static_cast<std::uint8_t>(rng());
            if (clean_noise && (b == 0x5A || b == 'I')) b = 0x00;
            stream.push_back(b);
        }
        const bool with_reply = clean_noise || rng() % 2 == 0;
        if (with_reply) {
            const auto at = static_cast<std::ptrdiff_t>(rng() % (stream.size() + 1));
            stream.insert(stream.begin() + at, reply.begin(), reply.end());
        }
        // Each round on a freshly opened adapter: bytes left unparsed by the round before (the
        // start of a frame that never ended) would take this round's first bytes as their rest.
        adapter_.close();
        wire_.script.clear();
        ASSERT_TRUE(adapter_.open({"scripted", 0}, 1'000'000, 5'000'000).ok());
        for (std::size_t at = 0; at < stream.size();) {
            const std::size_t n = std::min<std::size_t>(1 + rng() % 40, stream.size() - at);
            if (rng() % 3 == 0) wire_.script.push_back({});
            wire_.script.push_back({Bytes(stream.begin() + static_cast<std::ptrdiff_t>(at),
                                          stream.begin() + static_cast<std::ptrdiff_t>(at + n)),
                                    {}});
            at += n;
        }
        const std::size_t steps = wire_.script.size();

        wire_.sleeps.clear();
        wire_.reads = 0;

        const auto got = receive();
        EXPECT_LE(wire_.reads, 20);
        EXPECT_LE(ms(wire_.slept()), ms(45ms));
        if (got.can_id != 0) {
            EXPECT_TRUE(kx::can::zqwl_reply_match(kRequestId, got.can_id)) << got.can_id;
        }
        if (clean_noise && steps <= 20) {
            EXPECT_EQ(got.can_id, 0x7E0509u);
            EXPECT_EQ(got.data, (Bytes{0x7E, 0x03, 0x04, 1, 2, 3, 4}));
        }
        LogCapture::clear();
    }
}

}  // namespace
