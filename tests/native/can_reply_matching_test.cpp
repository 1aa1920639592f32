// The receive machinery the three CAN FD adapters share: reply matching, the loop's attempt
// and sleep rules with its log lines, held-back frame queues and the redaction of frame dumps.
#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "can/adapter_registry.hpp"
#include "can/canfd_adapter.hpp"
#include "can/frame_buffer.hpp"
#include "can/reply_matching.hpp"
#include "log_capture.hpp"
#include "modbus/op_text.hpp"
#include "readable_spans.hpp"

namespace {

using kx::Error;
using kx::Result;
using kx::Status;
using kx::can::CanFdChannel;
using kx::can::RxFrame;
using kx::log::Level;
using kx::test::LogCapture;
using kx::test::ms;
using namespace std::chrono_literals;

// Slave in bits 16 to 23, master in bits 8 to 15, length in the low byte: id(0x7E, 0x05) is
// 0x007E0508.
constexpr std::uint32_t id(std::uint8_t slave, std::uint8_t master, std::uint8_t len = 8) {
    return (std::uint32_t{slave} << 16) | (std::uint32_t{master} << 8) | len;
}

// Both rules need the expected slave and ignore the length. They part on the master byte: the
// exact rule takes only the expected one, the ZQWL rule also takes 1 and the slave's own id.
TEST(CanReplyMatching, RulesPerAdapter) {
    struct Case {
        std::uint32_t got;
        bool exact;
        bool zqwl;
    };
    const std::uint32_t expected = id(0x7E, 0x05);
    const Case cases[] = {
        {id(0x7E, 0x05, 9), true, true},            // same pair, other length
        {id(0x7E, 0x01), false, true},              // master 1: ZQWL only
        {id(0x7E, 0x7E), false, true},              // master = slave: ZQWL only
        {id(0x7E, 0x02), false, false},             // another master
        {id(0x7F, 0x05), false, false},             // another slave
        {0x1F000000 | id(0x7E, 0x05), true, true},  // high bits are not looked at
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.got);
        EXPECT_EQ(kx::can::exact_reply_match(expected, c.got), c.exact);
        EXPECT_EQ(kx::can::zqwl_reply_match(expected, c.got), c.zqwl);
    }
}

TEST(CanReplyMatching, AttemptsAndBackoff) {
    EXPECT_EQ(kx::can::rx_attempts(false, 20), 20);
    EXPECT_EQ(kx::can::rx_attempts(false, 8), 8);
    // With the flag true, the adapter's own count of 8 gives way to 200.
    EXPECT_EQ(kx::can::rx_attempts(true, 8), 200);
    // The three totals fit sleeps of 1 ms for attempts 0 to 4, 2 ms for 5 to 9 and 3 ms from 10
    // on. Twenty attempts give 5 + 10 + 30 = 45, eight give 5 + 6 = 11, and two hundred give 5 +
    // 10 + 570 = 585.
    std::chrono::milliseconds total{0};
    for (int k = 0; k < 20; ++k) total += kx::can::rx_backoff(k);
    EXPECT_EQ(ms(total), ms(45ms));
    total = {};
    for (int k = 0; k < 8; ++k) total += kx::can::rx_backoff(k);
    EXPECT_EQ(ms(total), ms(11ms));
    total = {};
    for (int k = 0; k < 200; ++k) total += kx::can::rx_backoff(k);
    EXPECT_EQ(ms(total), ms(585ms));
}

TEST(CanReplyMatching, DfuFlagsMoveTogether) {
    ASSERT_EQ(kx::can::canfd_adapters().size(), 3u);
    kx::can::set_all_dfu_modes(true);
    for (const auto* adapter : kx::can::canfd_adapters()) {
        EXPECT_TRUE(adapter->dfu_mode()) << adapter->kind_name();
    }
    // The flags belong to the registered adapters, which outlive this test, so a flag left true
    // would carry over into later tests of the same process.
    kx::can::set_all_dfu_modes(false);
    for (const auto* adapter : kx::can::canfd_adapters()) {
        EXPECT_FALSE(adapter->dfu_mode()) << adapter->kind_name();
    }
}

constexpr const char* kScriptedTarget = "kx_tavi3_sdk::can::scripted";

// A kind whose reads come from a script of attempts, on the system's time. Its log lines name
// every field a receive text may name.
class ScriptedAdapter final : public kx::can::PollingCanFdAdapter {
public:
    ScriptedAdapter(std::vector<Result<std::optional<RxFrame>>> script, int attempts)
        : PollingCanFdAdapter(kx::can::system_adapter_time(), rules(attempts)),
          script_(std::move(script)) {}

    int fetches = 0;
    // Set through forget_held_frames, which the loop calls when its attempts run out, but not
    // after a reply or a read error.
    bool forgot_held_frames = false;

    Result<std::vector<CanFdChannel>> list(const std::optional<std::string>&) override {
        return std::vector<CanFdChannel>{};
    }
    std::optional<CanFdChannel> channel_named(std::string_view) override { return std::nullopt; }
    void close() override {}
    bool is_open() override { return true; }
    std::string opening_text(const CanFdChannel&, std::uint32_t) const override { return {}; }

protected:
    Status open_device(const CanFdChannel&, std::uint32_t, std::uint32_t) override { return {}; }
    Result<std::vector<kx::modbus::CanFrame>> drop_reply_frames(
        std::uint8_t, std::uint32_t, kx::rt::Clock::time_point) override {
        return std::vector<kx::modbus::CanFrame>{};
    }
    // The script is indexed by the attempt number k and isn't consumed. Past its end an attempt
    // finds no frame and reports no error, so an empty script acts as a silent link.
    Result<std::optional<RxFrame>> fetch_frame(std::uint8_t, std::uint32_t, int k) override {
        ++fetches;
        if (static_cast<std::size_t>(k) < script_.size()) return script_[k];
        return std::optional<RxFrame>();
    }
    Status transmit(std::uint8_t, std::uint32_t, std::vector<std::uint8_t>) override { return {}; }
    void forget_held_frames() override { forgot_held_frames = true; }

private:
    // Static, because its result goes to the base constructor, before the members of this class
    // exist.
    static kx::can::CanFdKindRules rules(int attempts) {
        return {
            .kind_name = "Scripted",
            .log_target = kScriptedTarget,
            .is_reply = kx::can::exact_reply_match,
            .masters = kx::modbus::MasterBytes::Exact,
            .rx_attempts = attempts,
            .read_bound = 10ms,
            .warns_on_read_error = true,
            .waiting_text =
                "waiting {slave_id:02X} {expected_can_id:08X} {expected_slave:02X} "
                "{expected_master:02X} {dfu} {attempts} {ms}",
            .received_text = "received {can_id:08X} {slave:02X} {master:02X} {payload_len} {data}",
            .matched_text = "matched {slave_id:02X}",
            .timeout_text = "timeout {attempts} {ms}",
        };
    }

    std::vector<Result<std::optional<RxFrame>>> script_;
};

// A receive of the scripted kind; what the loop did with each attempt, read from its log lines.
struct ScriptedLoop {
    std::vector<Result<std::optional<RxFrame>>> script;
    int fetches = 0;
    // Frames that were received but not taken as the reply.
    int rejected = 0;
    int errors = 0;
    bool exhausted = false;
    std::vector<std::string> lines;  // the Debug lines

    // Meant for one run per object: fetches and exhausted are overwritten, but rejected, errors
    // and lines add up over runs.
    kx::modbus::CanFrame run(std::uint32_t expected, int attempts) {
        LogCapture::install();
        // Drops the records of earlier runs, which share the log target and would be counted again
        // below.
        LogCapture::clear();
        ScriptedAdapter adapter(script, attempts);
        // The slave id passed is 0x7E whatever `expected` holds, so with id(1, 1) the two differ;
        // the frames are matched against `expected`.
        auto got = adapter.receive(0, 0x7E, expected, 1);
        EXPECT_TRUE(got.ok());  // a receive never fails
        fetches = adapter.fetches;
        exhausted = adapter.forgot_held_frames;
        for (const auto& r : LogCapture::records_for(kScriptedTarget)) {
            if (r.level == Level::Warn) ++errors;
            if (r.level == Level::Debug) lines.push_back(r.message);
            // A frame that arrives is logged as received, and the one taken is logged as matched
            // as well. Adding for the first and subtracting for the second leaves the frames
            // passed over: two received and one matched give 1.
            if (r.message.starts_with("received ")) ++rejected;
            if (r.message.starts_with("matched ")) --rejected;
        }
        return got.ok() ? *got : kx::modbus::CanFrame{};
    }
};

// The three attempts find nothing, then a frame of slave 0x10, then the reply. The loop must go on
// after the first two and stop at the third, although 8 attempts are allowed.
TEST(CanReplyMatching, LoopSkipsOtherFramesAndReturnsTheReply) {
    ScriptedLoop s;
    s.script.push_back(std::optional<RxFrame>());
    s.script.push_back(std::optional<RxFrame>(RxFrame{id(0x10, 0x05), {1}}));
    s.script.push_back(std::optional<RxFrame>(RxFrame{id(0x7E, 0x05), {0x7E, 0x03}}));
    const auto got = s.run(id(0x7E, 0x05), 8);
    EXPECT_EQ(got.can_id, id(0x7E, 0x05));
    EXPECT_EQ(got.data, (std::vector<std::uint8_t>{0x7E, 0x03}));
    EXPECT_EQ(s.fetches, 3);
    EXPECT_EQ(s.rejected, 1);
    EXPECT_FALSE(s.exhausted);
    // The empty first attempt leaves no line of its own, so the waiting line is followed directly
    // by the frame of slave 0x10.
    EXPECT_EQ(s.lines, (std::vector<std::string>{
                           "waiting 7E 007E0508 7E 05 false 8 16",
                           "received 00100508 10 05 8 [01]",
                           "received 007E0508 7E 05 8 [7E, 03]",
                           "matched 7E",
                       }));
}

TEST(CanReplyMatching, LoopEndsAtOnceOnReadErrorAndEmptyOnSilence) {
    ScriptedLoop failing;
    failing.script.push_back(Error::runtime("Device not open"));
    auto got = failing.run(id(1, 1), 20);
    // A read error still yields a successful result; an id of 0 with no data is how the caller
    // learns that no reply came.
    EXPECT_EQ(got.can_id, 0u);
    EXPECT_TRUE(got.data.empty());
    EXPECT_EQ(failing.fetches, 1);
    EXPECT_EQ(failing.errors, 1);
    EXPECT_TRUE(LogCapture::contains(Level::Warn, kScriptedTarget,
                                     "Scripted CANFD receive error: Device not open"));
    // Ending on a read error doesn't count as running out of attempts, so the held frames aren't
    // forgotten.
    EXPECT_FALSE(failing.exhausted);

    ScriptedLoop silent;
    const auto start = std::chrono::steady_clock::now();
    got = silent.run(id(1, 1), 8);
    // Only a lower bound, because sleeps may last longer than asked; 11 ms is the back-off total
    // of 8 attempts.
    EXPECT_GE(ms(std::chrono::steady_clock::now() - start), ms(11ms));
    EXPECT_EQ(got.can_id, 0u);
    EXPECT_EQ(silent.fetches, 8);
    EXPECT_TRUE(silent.exhausted);
    EXPECT_EQ(silent.lines.back(), "timeout 8 16");
}

TEST(CanReplyMatching, FrameBufferQueuesPerKey) {
    kx::can::FrameBuffer<std::uint32_t, int> buf;
    buf.push(2, 20);
    buf.push(1, 10);
    buf.push(2, 21);
    EXPECT_EQ(buf.size(), 3u);
    // Key 2 holds 20 and 21 by now, and the one pushed first must come out.
    auto first = buf.take_first([](std::uint32_t k) { return k == 2; });
    ASSERT_TRUE(first);
    EXPECT_EQ(first->second, 20);
    // Counts 1, not 2, since 20 has already been taken and only 21 is left under key 2.
    EXPECT_EQ(buf.drop_if([](std::uint32_t k) { return k == 2; }), 1u);
    // Without a predicate any key will do; 10 is the last frame left.
    auto rest = buf.take_first();
    ASSERT_TRUE(rest);
    EXPECT_EQ(rest->second, 10);
    EXPECT_TRUE(buf.empty());
    EXPECT_FALSE(buf.take_first());
}

// Frames that nobody asks for (other hands on the bus) must not pile up without end.
TEST(CanReplyMatching, FrameBufferDropsItsOldestFramesBeyondItsBound) {
    using Buffer = kx::can::FrameBuffer<std::uint32_t, int>;
    Buffer buf;
    const int pushed = static_cast<int>(Buffer::kMaxFrames) + 5;
    // Spreading the frames over three keys shows that the bound applies to all queues together: no
    // single key comes near kMaxFrames, yet 5 frames must go.
    for (int i = 0; i < pushed; ++i) buf.push(static_cast<std::uint32_t>(i % 3), i);
    EXPECT_EQ(buf.size(), Buffer::kMaxFrames);
    // frames 0..4 went, whichever queue held them: key 0 lost 0 and 3, key 1 lost 1 and 4,
    // key 2 lost 2
    const int oldest_left[] = {6, 7, 5};
    for (std::uint32_t key = 0; key < 3; ++key) {
        // The oldest frame left under a key tells which ones were dropped: key 0 got 0, 3, 6 and
        // so on, so finding 6 means that 0 and 3 went.
        auto oldest = buf.take_first([key](std::uint32_t k) { return k == key; });
        ASSERT_TRUE(oldest);
        EXPECT_EQ(oldest->second, oldest_left[key]) << key;
    }
}

TEST(CanReplyMatching, FrameDumpsHideFactoryKeyWrites) {
    // write multiple registers at 90 (the factory key), and a plain read at 1000
    const std::vector<std::uint8_t> key_write{0x7E, 0x10, 0x00, 0x5A, 0x00, 0x02, 0x04,
                                              0x12, 0x34, 0x56, 0x78, 0x00, 0x00};
    // Function 0x06 writes a single register, here 0x0063, which is 99. It must be hidden like the
    // multiple write that starts at 0x005A, which is 90.
    const std::vector<std::uint8_t> single_key{0x7E, 0x06, 0x00, 0x63, 0xAB, 0xCD, 0, 0};
    const std::vector<std::uint8_t> read{0x7E, 0x03, 0x03, 0xE8, 0x00, 0x01, 0x00, 0x00};
    // The whole dump gives way to the marker, so not even the slave or the address of a key write
    // reaches the log.
    EXPECT_EQ(kx::modbus::loggable_frame(key_write), "<redacted>");
    EXPECT_EQ(kx::modbus::loggable_frame(single_key), "<redacted>");
    EXPECT_EQ(kx::modbus::loggable_frame(read), "[7E, 03, 03, E8, 00, 01, 00, 00]");
}

}  // namespace
