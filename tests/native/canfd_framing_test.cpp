/*
 * Runs Modbus requests over CAN FD against scripted replies and checks the frames that go out, the
 * words or error messages that come back, and the log lines. CanFdTest puts the far side behind
 * the transmit and receive hooks, so each frame lands in `sent` and a queued answer or the
 * register bank replies. HostCanLink uses the host's callable slots instead, with a bus that can
 * hold an answer back for some receive calls. Much of the code is about replies that arrive late:
 * a request that ends without its own answer leaves a mark, and the next one with the same
 * identifier must wait for a quiet link first. Hooks and slots are global, so the fixtures clear
 * them before installing their own and again at the end.
 */
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "log_capture.hpp"
#include "made_again.hpp"
#include "modbus/can_hooks.hpp"
#include "modbus/canfd_ctx.hpp"
#include "modbus/canfd_link.hpp"
#include "modbus/device_ctx.hpp"
#include "modbus/host_slots.hpp"
#include "modbus/rtu_frame.hpp"
#include "modbus_fake_wire.hpp"
#include "readable_spans.hpp"
#include "rules.hpp"
#include "transport_slots.hpp"
#include "utils/runtime/stop_token.hpp"

namespace {

using kx::log::Level;
using kx::modbus::CanFrame;
using namespace kx::test;
using Words = std::vector<std::uint16_t>;

constexpr const char* kFramingTarget = "kx_tavi3_sdk::modbus::canfd_ctx";
constexpr const char* kCallbackTarget = "kx_tavi3_sdk::callback::callback_rs";

// One frame as the transmit hook saw it, padding included. `at` stays at the clock's epoch unless
// the hook fills it in, so only frames recorded by the SetUp hook can be used for timing.
struct SentFrame {
    std::uint8_t slave;
    std::uint32_t can_id;
    Bytes data;
    kx::rt::Clock::time_point at{};
};

// Part of the bound from which an owed reply is counted: a transmit that returns at t leaves its
// reply owed until at least t + 10 ms.
constexpr auto kReceiveLimit = std::chrono::milliseconds(10);

// The reply side of the fixture's link: its own marks, a receive limit of 10 ms, and looks of the
// wait for a quiet link that bring nothing (or a scripted error) and are recorded.
class RecordingLink final : public kx::modbus::CanReplyLink {
public:
    explicit RecordingLink(std::function<void(std::uint32_t)> look) : look_(std::move(look)) {}
    kx::modbus::ReplyMarks& marks() override { return marks_; }
    // A look never touches the scripted answers, so a reply queued for an exchange is still there
    // after the wait that precedes its request. The look is recorded before the result is chosen,
    // so a failing one counts too.
    kx::Result<std::vector<kx::modbus::CanFrame>> drop_reply_frames(
        std::uint8_t, std::uint32_t id, kx::rt::Clock::time_point) override {
        look_(id);
        if (!look_result.ok()) return look_result.error();
        return std::vector<kx::modbus::CanFrame>{};
    }
    kx::rt::Clock::duration receive_limit() const override { return kReceiveLimit; }
    kx::Status look_result;

private:
    kx::modbus::ReplyMarks marks_;
    std::function<void(std::uint32_t)> look_;
};

// Reads a big-endian word, the order of Modbus addresses, counts and values: {0x03, 0xE8} gives
// 1000. The caller must make sure that at + 1 is inside the data.
std::uint16_t be16(const Bytes& d, std::size_t at) {
    return static_cast<std::uint16_t>((d[at] << 8) | d[at + 1]);
}

// The answer of a hand whose holding register n holds n + 0x100 and input register n holds
// n + 0x200: the words of a read, the echo of a write.
Bytes bank_answer(const Bytes& req) {
    // A request starts with slave, function, a two-byte address and a two-byte count, which is
    // where the offsets 1, 2 and 4 come from.
    const std::uint8_t fc = req[1];
    if (fc == 3 || fc == 4) {
        Words words;
        for (std::uint16_t i = 0; i < be16(req, 4); ++i) {
            // The sum is made as int and cut to 16 bits, so addresses near 65535 wrap. A holding
            // read at 108 for 2 registers gives 0x16C and 0x16D.
            words.push_back(
                static_cast<std::uint16_t>(be16(req, 2) + i + (fc == 3 ? 0x100 : 0x200)));
        }
        return read_reply(req[0], fc, words);
    }
    // Any function other than 3 and 4 is taken for a write.
    return write_echo(req);
}

// The hand of bank_answer behind the adapter hooks, unless a scripted answer for the exchange is
// queued; the reply guard records what it is told.
class CanFdTest : public ::testing::Test {
protected:
    // The clearing has to come before the hooks are set, because it removes hooks as well as host
    // callables.
    void SetUp() override {
        ASSERT_TRUE(LogCapture::install());
        LogCapture::clear();
        clear_transport_slots();
        // The frame is recorded before the failure is decided, so a failed transmit is also in
        // `sent`. The time is taken inside the hook, shortly before it returns.
        kx::modbus::set_can_tx_hook([this](std::uint8_t slave, std::uint32_t id, Bytes data) {
            std::lock_guard lock(mu);
            sent.push_back({slave, id, data, kx::rt::Clock::now()});
            if (fail_tx_at && sent.size() == *fail_tx_at)
                return kx::Status(kx::Error::runtime("tx broke"));
            return kx::Status{};
        });
        // Stores how many frames had gone out at the time of the look, which lets a test prove
        // that the look came before its request and not after it.
        link = std::make_shared<RecordingLink>([this](std::uint32_t id) {
            std::lock_guard lock(mu);
            looks.push_back({id, sent.size()});
        });
        // The link is handed over together with the receive hook, and that is how exchanges come
        // to use this fixture's marks and its 10 ms limit.
        kx::modbus::set_can_rx_hook(
            [this](std::uint8_t, std::uint32_t id, std::uint32_t flag) -> kx::Result<CanFrame> {
                std::lock_guard lock(mu);
                flags.push_back(flag);
                // A scripted answer goes first, whatever was sent. Without one the last request is
                // answered under the identifier that the receive asks for, and it would be
                // answered again on a further call.
                if (!scripted.empty()) {
                    CanFrame f = scripted.front();
                    scripted.pop_front();
                    return f;
                }
                // A frame with identifier 0 and no data stands for silence, so a hook that records
                // nothing ends in "No response from slave".
                if (sent.empty()) return CanFrame{};
                return CanFrame{id, answer(sent.back().data)};
            },
            link);
    }
    // The hooks capture this fixture, so they must be gone before it is destroyed.
    void TearDown() override { clear_transport_slots(); }

    static Bytes answer(const Bytes& req) { return bank_answer(req); }

    // Queues the reply first, because the exchange asks for it before it returns. The slave is the
    // request's first byte, so the request must not be empty.
    kx::Result<Words> exchange_with(CanFrame reply, Bytes request) {
        scripted.push_back(std::move(reply));
        return kx::modbus::canfd_exchange(0, request[0], request, {});
    }

    // Guards what the hooks and looks write. It is not recursive, so a hook must not start another
    // exchange while holding it.
    std::mutex mu;
    std::vector<SentFrame> sent;
    // The third argument of each receive call, in order; its length is also the number of
    // receives.
    std::vector<std::uint32_t> flags;
    std::deque<CanFrame> scripted;
    // Counts from one over everything in `sent`: the value 1 fails the first frame after a clear.
    std::optional<std::size_t> fail_tx_at;
    // The moment from which a request expecting `id` would count its quiet time.
    std::optional<kx::rt::Clock::time_point> owed(std::uint32_t id) const {
        // The slave sits in bits 16 to 23 of the identifier, so 0x10008 asks for the marks of
        // slave 1.
        return link->marks().owed(static_cast<std::uint8_t>(id >> 16), id,
                                  kx::serial::Question::Other);
    }
    std::shared_ptr<RecordingLink> link;
    // Each look of a wait for a quiet link: the identifier, and the frames sent before it.
    std::vector<std::pair<std::uint32_t, std::size_t>> looks;
};

// Up to 8 bytes a length is kept; above that it is rounded up to the next size a CAN FD frame can
// have. The table holds each size together with the length one above it, where the result jumps:
// 32 stays 32 and 33 becomes 48.
TEST(CanFdFrame, PaddedLengths) {
    const std::pair<std::size_t, std::size_t> cases[] = {
        {1, 1},   {8, 8},   {9, 12},  {12, 12}, {13, 16}, {16, 16}, {17, 20}, {20, 20}, {21, 24},
        {24, 24}, {25, 32}, {32, 32}, {33, 48}, {48, 48}, {49, 64}, {63, 64}, {64, 64}};
    for (auto [len, padded] : cases) EXPECT_EQ(kx::modbus::canfd_padded_length(len), padded) << len;
}

// The identifier is slave << 16 | master << 8 | length: slave 0x7F, master 1 and 63 bytes give
// 0x7F013F. With slave and master both 0xFF neither byte spills into its neighbour.
TEST(CanFdFrame, Identifiers) {
    EXPECT_EQ(kx::modbus::canfd_request_id(0x7E, 0, 8), 0x007E0008u);
    EXPECT_EQ(kx::modbus::canfd_request_id(0x7F, 1, 63), 0x007F013Fu);
    EXPECT_EQ(kx::modbus::canfd_request_id(0xFF, 0xFF, 9), 0x00FFFF09u);
}

TEST_F(CanFdTest, ReadRequestIsSentUnpaddedWithItsIdentifier) {
    auto words = kx::modbus::canfd_read_holding_registers(0, 0x7E, 108, 2, {});
    ASSERT_TRUE(words.ok()) << words.error().message;
    // The bank answers register n with n + 0x100, so the values prove the address as well as the
    // count.
    EXPECT_EQ(*words, (Words{108 + 0x100, 109 + 0x100}));
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].slave, 0x7E);
    EXPECT_EQ(sent[0].can_id, 0x007E0008u);
    EXPECT_EQ(sent[0].data,
              kx::modbus::encode_rtu_request(kx::modbus::ReadHoldingRegisters{108, 2}, 0x7E));
    // One receive call is enough for an answered request, and it carries the flag 1.
    EXPECT_EQ(flags, std::vector<std::uint32_t>{1});

    // 108 is 0x6C. The last two bytes are the CRC, taken from the sent frame so that the text does
    // not depend on a checksum worked out by hand.
    const std::string hex = "[7E, 03, 00, 6C, 00, 02, " +
                            fmt::format("{:02X}, {:02X}]", sent[0].data[6], sent[0].data[7]);
    EXPECT_TRUE(
        LogCapture::contains(Level::Debug, kFramingTarget,
                             "canfd send, can_id: 0x7E0008, data: " + hex + ", len: 8, dlc: 8"));
    EXPECT_TRUE(LogCapture::contains(Level::Debug, kCallbackTarget,
                                     "CAN write: slave_id=0x7E, can_id=0x7E0008, data=" + hex));
    EXPECT_TRUE(LogCapture::contains(
        Level::Debug, kFramingTarget,
        "slave_id: 0x7E, resp_can_id: 0x7E0008, master_id: 0, device_id: 126"));
}

// A write of n registers takes 9 + 2n bytes: seven before the values and two of CRC. The
// identifier must carry this length, since the receiver cannot tell padding from data by the frame
// size.
TEST_F(CanFdTest, WriteFramesArePaddedAndCarryTheUnpaddedLength) {
    const Words one{7};
    ASSERT_TRUE(kx::modbus::canfd_write_multiple_registers(2, 1, 1000, one, {}).ok());
    // 9 + 2 = 11 = 0x0B, under master 2 and slave 1; the frame itself grows to 12.
    EXPECT_EQ(sent[0].can_id, 0x0001020Bu);  // 11 bytes
    EXPECT_EQ(sent[0].data.size(), 12u);
    EXPECT_EQ(sent[0].data.back(), 0);

    // 27 registers are the most that fit: 9 + 54 = 63, padded with a single zero to 64. One more
    // would need 65.
    const Words full(27, 0xFFFF);
    ASSERT_TRUE(kx::modbus::canfd_write_multiple_registers(2, 1, 1000, full, {}).ok());
    EXPECT_EQ(sent[1].can_id & 0xFF, 63u);
    EXPECT_EQ(sent[1].data.size(), 64u);
    EXPECT_EQ(sent[1].data[63], 0);

    // An empty write is not skipped: it goes out as a frame of 9 bytes, padded to 12.
    ASSERT_TRUE(kx::modbus::canfd_write_multiple_registers(2, 1, 1000, {}, {}).ok());
    EXPECT_EQ(sent[2].can_id & 0xFF, 9u);
    EXPECT_EQ(sent[2].data.size(), 12u);
}

// The split is 27 + 1, and the second frame's address moves on by the 27 registers already
// written.
TEST_F(CanFdTest, WriteOf28RegistersIsTwoFramesAndStopsAtTheFirstFailure) {
    Words values(28);
    for (std::size_t i = 0; i < values.size(); ++i) values[i] = static_cast<std::uint16_t>(i);
    ASSERT_TRUE(kx::modbus::canfd_write_multiple_registers(0, 1, 1000, values, {}).ok());
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(be16(sent[0].data, 2), 1000);
    EXPECT_EQ(be16(sent[0].data, 4), 27);
    EXPECT_EQ(be16(sent[1].data, 2), 1027);
    EXPECT_EQ(be16(sent[1].data, 4), 1);
    // The values begin at byte 7, after slave, function, address, count and byte count. Values
    // equal their index here, so 27 is the 28th.
    EXPECT_EQ(be16(sent[1].data, 7), 27) << "the 28th value goes in the second frame";

    // `fail_tx_at` is compared with the size of `sent`, so the list must be empty for 1 to mean
    // the next frame.
    sent.clear();
    fail_tx_at = 1;
    // 60 registers would be three frames of 27, 27 and 6. Only the failed first one may be
    // recorded.
    Words many(60, 1);
    const kx::Status s = kx::modbus::canfd_write_multiple_registers(0, 1, 1000, many, {});
    ASSERT_FALSE(s.ok());
    EXPECT_EQ(s.error().message, "tx broke");
    EXPECT_EQ(sent.size(), 1u);
}

// Here the reply sets the limit: 29 registers make 3 + 58 + 2 = 63 bytes and 30 would make 65. So
// 30 registers are read as 29 + 1.
TEST_F(CanFdTest, ReadOf30RegistersIsTwoFramesInOrder) {
    kx::modbus::RegisterBus can{kx::modbus::canfd_link(0)};
    for (bool holding : {true, false}) {
        SCOPED_TRACE(holding);
        sent.clear();
        auto words = holding ? kx::modbus::read_holding_registers(can, 1, 1000, 30, {})
                             : kx::modbus::read_input_registers(can, 1, 1000, 30, {});
        ASSERT_TRUE(words.ok()) << words.error().message;
        ASSERT_EQ(words->size(), 30u);
        for (std::size_t i = 0; i < 30; ++i) {
            // Checks across the seam: index 29 comes from the second frame and must carry on from
            // 1028 to 1029.
            EXPECT_EQ((*words)[i], 1000 + i + (holding ? 0x100 : 0x200));
        }
        ASSERT_EQ(sent.size(), 2u);
        EXPECT_EQ(sent[0].data[1], holding ? 3 : 4);
        EXPECT_EQ(be16(sent[0].data, 2), 1000);
        EXPECT_EQ(be16(sent[0].data, 4), 29);
        EXPECT_EQ(be16(sent[1].data, 2), 1029);
        EXPECT_EQ(be16(sent[1].data, 4), 1);
    }
}

TEST_F(CanFdTest, ChunkAddressesWrapAt16Bits) {
    auto words = kx::modbus::canfd_read_holding_registers(0, 1, 65530, 30, {});
    ASSERT_TRUE(words.ok());
    // The second chunk starts at 65530 + 29 = 65559, which is 23 after taking off 65536.
    EXPECT_EQ(be16(sent[1].data, 2), 23);
}

// The first chunk succeeds with 29 words and the second gets silence. The caller must see the
// error and not a short list that looks like a complete read.
TEST_F(CanFdTest, FailedSecondReadChunkDropsEverything) {
    scripted.push_back(CanFrame{0x00010008, read_reply(1, 3, Words(29, 5))});
    scripted.push_back(CanFrame{0, {}});
    auto words = kx::modbus::canfd_read_holding_registers(0, 1, 1000, 30, {});
    ASSERT_FALSE(words.ok());
    EXPECT_EQ(words.error().message, "No response from slave");
}

TEST_F(CanFdTest, AnswerChecksInOrderWithTheirMessages) {
    const Bytes read_req =
        kx::modbus::encode_rtu_request(kx::modbus::ReadHoldingRegisters{0, 2}, 1);
    const Bytes write_req =
        kx::modbus::encode_rtu_request(kx::modbus::WriteSingleRegister{0, 2}, 1);
    Bytes good = read_reply(1, 3, {0x0102, 0x0304});  // 9 bytes
    Bytes bad_crc = good;
    // Byte 7 is the low CRC byte of this reply: three bytes of header and four of data come before
    // it. One flipped bit spoils the checksum and leaves every earlier check satisfied.
    bad_crc[7] ^= 0x01;
    // The CRC travels low byte first. The message calls the value in the frame "expected" and the
    // one worked out from the data "calculated".
    const std::uint16_t received = static_cast<std::uint16_t>(bad_crc[7] | (bad_crc[8] << 8));
    const std::uint16_t computed = static_cast<std::uint16_t>(good[7] | (good[8] << 8));
    // At 5 bytes it just meets the minimum length, so the refusal must come from the function code
    // and not from the length.
    Bytes wrong_fc_short_crc = exception_reply(1, 3, 2);  // 5 bytes, function 0x83

    struct Case {
        const char* name;
        CanFrame answer;
        const Bytes* request;
        std::string message;
    };
    // Several answers break more than one rule, and the message shows which check comes first.
    // Four bytes with function 0x83 report the length; an odd byte count is reported although the
    // CRC is wrong too. The count of 254 is even and asks for 3 + 254 + 2 = 259 bytes, so that sum
    // must not be kept in 8 bits. Identifier 0 means no answer even with good data behind it.
    const std::vector<Case> cases = {
        {"no answer", {0, {}}, &read_req, "No response from slave"},
        {"identifier 0", {0, good}, &read_req, "No response from slave"},
        {"empty data", {0x10008, {}}, &read_req, "No response from slave"},
        {"short",
         {0x10008, {1, 3, 4, 0}},
         &read_req,
         "Invalid data length, expected at least 5 bytes, got 4"},
        {"short and wrong function",
         {0x10008, {1, 0x83, 2, 0}},
         &read_req,
         "Invalid data length, expected at least 5 bytes, got 4"},
        {"exception answer", {0x10008, wrong_fc_short_crc}, &read_req, "Invalid function code"},
        {"odd byte count",
         {0x10008, {1, 3, 3, 0, 0, 0, 0, 0}},
         &read_req,
         "Invalid byte count, expected even number, got 3"},
        {"truncated read",
         {0x10008, Bytes(good.begin(), good.end() - 1)},
         &read_req,
         "Invalid response: byte_count=4 requires 9 bytes, but data.len=8"},
        {"byte count 254",
         {0x10008, {1, 3, 254, 0, 0, 0}},
         &read_req,
         "Invalid response: byte_count=254 requires 259 bytes, but data.len=6"},
        {"short write echo",
         {0x10008, Bytes(write_req.begin(), write_req.end() - 1)},
         &write_req,
         "Invalid write response length, expected at least 8 bytes, got 7"},
        {"bad crc",
         {0x10008, bad_crc},
         &read_req,
         fmt::format("crc check failed, expected: 0x{:02X}, calculated: 0x{:02X}", received,
                     computed)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto r = exchange_with(c.answer, *c.request);
        ASSERT_FALSE(r.ok());
        EXPECT_EQ(r.error().message, c.message);
    }
}

// A well-formed answer that is not this request's: a late reply, or one meant for another master.
TEST_F(CanFdTest, AnswersOfOtherRequestsAreRefusedAndMarkTheirIdentifier) {
    using kx::modbus::encode_rtu_request;
    const Bytes read_two = encode_rtu_request(kx::modbus::ReadHoldingRegisters{0, 2}, 1);
    const Bytes write_one = encode_rtu_request(kx::modbus::WriteSingleRegister{0, 2}, 1);
    const Bytes write_many = encode_rtu_request(kx::modbus::WriteMultipleRegisters{7, {1, 2}}, 1);
    // Slave 0 addresses every hand, so the reply's slave id cannot be held against the request.
    const Bytes broadcast = encode_rtu_request(kx::modbus::ReadHoldingRegisters{0, 1}, 0);
    const Bytes key_write = encode_rtu_request(kx::modbus::WriteSingleRegister{90, 0x1234}, 1);
    struct Case {
        const char* name;
        const Bytes* request;
        Bytes answer;
        std::string message;  // empty: accepted
        bool owed = true;     // the request's own reply is owed after it
    };
    // These replies carry a correct CRC, so what refuses them is the comparison with the request.
    // Two registers need 4 data bytes, so a reply with one register reports 2. Without this check
    // its value would pass for the answer.
    const std::vector<Case> cases = {
        {"another slave's reply", &read_two, read_reply(2, 3, {1, 2}),
         "Invalid slave id in reply: expected 1, got 2"},
        {"a reply for another count", &read_two, read_reply(1, 3, {1}),
         "Invalid byte count in reply: expected 4, got 2"},
        {"echo of another value", &write_one, with_crc({1, 6, 0, 0, 0, 3}),
         "Invalid echo in reply: expected [00, 00, 00, 02], got [00, 00, 00, 03]"},
        {"echo of another count", &write_many, with_crc({1, 16, 0, 7, 0, 3}),
         "Invalid echo in reply: expected [00, 07, 00, 02], got [00, 07, 00, 03]"},
        {"echo of another key: its bytes not shown", &key_write,
         with_crc({1, 6, 0, 90, 0x12, 0x35}),
         "Invalid echo in reply: expected <redacted>, got <redacted>"},
        {"a broadcast is answered by any hand", &broadcast, read_reply(0x7E, 3, {5}), ""},
        {"the request's exception reply: its own answer, refused", &read_two,
         exception_reply(1, 3, 2), "Invalid function code", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A mark left by the case before would make this request wait, and would also hide whether
        // this case set one itself.
        link->marks().clear_all();
        // The length is part of the identifier, so it differs between the cases: the write of two
        // registers has 13 bytes and gives 0x1000D.
        const std::uint32_t id =
            kx::modbus::canfd_request_id((*c.request)[0], 0, c.request->size());
        auto r = exchange_with({id, c.answer}, *c.request);
        if (c.message.empty()) {
            EXPECT_TRUE(r.ok()) << r.error().message;
        } else {
            ASSERT_FALSE(r.ok());
            EXPECT_EQ(r.error().message, c.message);
        }
        // A refused answer leaves the request's own reply owed; so does a broadcast's answer,
        // which another hand's may follow.
        EXPECT_EQ(owed(id).has_value(), c.owed);
    }
}

// Whatever ends a request before it took its own answer, its reply stays owed from its bound (its
// transmit's return plus the receive limit, or later), and the next request that could take it
// goes out only once the link was found quiet for an attempt time after that.
TEST_F(CanFdTest, EveryEndBeforeAnOwnAnswerLeavesItsReplyOwedFromItsBound) {
    const Bytes read = kx::modbus::encode_rtu_request(kx::modbus::ReadHoldingRegisters{0, 1}, 1);
    const std::uint32_t id = 0x10008;
    // The baseline: with nothing owed the request goes out without a look, and its own answer
    // leaves no mark.
    ASSERT_TRUE(exchange_with({id, answer(read)}, read).ok());
    EXPECT_TRUE(looks.empty()) << "nothing owed: no wait";
    EXPECT_FALSE(owed(id).has_value());
    struct Case {
        const char* name;
        std::function<kx::Result<Words>()> run;
    };
    const Case cases[] = {
        {"no answer",
         [&] {
             return exchange_with({0, {}}, read);
         }},
        {"a refused answer",
         [&] {
             // The request asks for one register and the reply holds two, so the byte count gives
             // it away.
             return exchange_with({id, read_reply(1, 3, {1, 2})}, read);
         }},
        {"a failed transmit",
         [&] {
             // The hook records the frame and then compares, so the next frame has the number size
             // + 1. Even this failed transmit must leave a reply owed.
             fail_tx_at = sent.size() + 1;
             return kx::modbus::canfd_exchange(0, 1, read, {});
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // An answer left in the queue would be handed to this case's request.
        scripted.clear();
        ASSERT_FALSE(c.run().ok());
        // Taken inside the hook, so slightly before the transmit's return. The distance to the
        // mark can only come out longer, and the check for at least 10 ms holds on a slow machine.
        const kx::rt::Clock::time_point tx = sent.back().at;
        const auto mark = owed(id);
        ASSERT_TRUE(mark.has_value());
        EXPECT_GE(ms(*mark - tx), ms(kReceiveLimit))
            << kOwnAnswer << ": a reply stays owed until its request's bound, the transmit's "
            << "return plus the receive limit or later (ms after the transmit's return)";
        fail_tx_at.reset();
        const std::size_t before = sent.size();
        ASSERT_TRUE(exchange_with({id, answer(read)}, read).ok());
        ASSERT_FALSE(looks.empty());
        // The last look must have happened while only the earlier frames were out; a look after
        // the request would show before + 1.
        EXPECT_EQ(looks.back().second, before) << "the link is looked at before the request";
        EXPECT_GE(ms(sent.back().at - *mark), ms(kx::serial::kLineQuietTime))
            << kOwnAnswer << ": a request that could take an owed reply goes out only a quiet "
            << "time after the reply's bound (ms after the bound)";
        EXPECT_FALSE(owed(id).has_value()) << "its own answer settled what was owed";
    }
    // A wait that fails (here: stopped) ends the exchange before anything is sent.
    ASSERT_FALSE(exchange_with({0, {}}, read).ok());
    scripted.clear();
    // Stopped before the call. The mark left by the unanswered request just above is what gives
    // this exchange a wait to be stopped in.
    const kx::rt::StopToken stopped = kx::rt::StopToken::root();
    stopped.request_stop();
    const std::size_t before = sent.size();
    auto r = kx::modbus::canfd_exchange(0, 1, read, stopped);
    ASSERT_FALSE(r.ok());
    EXPECT_TRUE(r.error().is_cancelled());
    EXPECT_EQ(sent.size(), before);
}

// The host's CAN callables as a bus with the hand of bank_answer on it: every sent frame is
// answered once, `hold` receive calls after it was sent (0: the next receive gets it).
class HostCanBus {
public:
    // Both callables capture this object, so the slots must be cleared or set anew before anything
    // calls them after its end.
    HostCanBus() {
        kx::host::can_send_slot().set(
            [this](std::uint8_t, std::uint32_t id, std::span<const std::uint8_t> frame) {
                std::lock_guard lock(mu_);
                ++sends_;
                // The identifier's low byte is the length without padding, so a padded frame of 12
                // bytes with 0x0B is cut back to its 11 request bytes.
                const Bytes request(frame.begin(), frame.begin() + (id & 0xFF));
                // Without a queued hold the answer is ready for the next receive.
                const int hold = holds_.empty() ? 0 : holds_.front();
                if (!holds_.empty()) holds_.pop_front();
                pending_.push_back({CanFrame{id, bank_answer(request)}, hold});
                return kx::Status{};
            });
        kx::host::can_receive_slot().set(
            [this](std::uint8_t, std::uint32_t, std::uint32_t) -> kx::Result<CanFrame> {
                std::lock_guard lock(mu_);
                ++receives_;
                if (pending_.empty()) return CanFrame{};
                // Only the front answer counts down, so answers keep their order and those behind
                // it wait. A hold of 1 gives one empty receive, then the frame.
                if (pending_.front().hold > 0) {
                    --pending_.front().hold;
                    return CanFrame{};
                }
                CanFrame f = pending_.front().frame;
                pending_.pop_front();
                return f;
            });
    }
    // Holds for the answers of the next requests, in order.
    void hold_next(std::initializer_list<int> holds) {
        std::lock_guard lock(mu_);
        holds_.insert(holds_.end(), holds);
    }
    int sends() {
        std::lock_guard lock(mu_);
        return sends_;
    }
    int receives() {
        std::lock_guard lock(mu_);
        return receives_;
    }

private:
    struct Pending {
        CanFrame frame;
        int hold;
    };
    std::mutex mu_;
    std::deque<Pending> pending_;
    std::deque<int> holds_;
    int sends_ = 0;
    // Counts calls that bring nothing as well, so a wait for a quiet link shows up in it.
    int receives_ = 0;
};

// No adapter hooks are installed here, so exchanges go through the host's slots and look at the
// link by calling the receive callable.
class HostCanLink : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(LogCapture::install());
        LogCapture::clear();
        clear_transport_slots();
        // After the clearing, which would otherwise remove the callables that the bus installs.
        bus.emplace();
    }
    void TearDown() override { clear_transport_slots(); }
    std::optional<HostCanBus> bus;
};

// The identity read's two texts have the same shape; the late first one must not become the
// second.
TEST_F(HostCanLink, LateReplyOfAnAbandonedRequestNeverAnswersTheNext) {
    // The first answer misses the only receive of its request and is ready for whoever asks next.
    // The second answer is not held.
    bus->hold_next({1, 0});
    auto first = kx::modbus::canfd_read_input_registers(0, 1, 3030, 10, {});
    ASSERT_FALSE(first.ok());
    EXPECT_EQ(first.error().message, "No response from slave");

    // Same slave, count and length, so the identifier 0x00010008 and the shape of the reply are
    // the same too. No check of the answer could tell the late one apart; it has to be dropped
    // before this request goes out.
    auto second = kx::modbus::canfd_read_input_registers(0, 1, 3050, 10, {});
    ASSERT_TRUE(second.ok()) << second.error().message;
    EXPECT_EQ(second->front(), 3050 + 0x200);
    EXPECT_TRUE(
        LogCapture::contains(Level::Debug, kFramingTarget,
                             "dropped 1 stale frame(s) for can_id 0x00010008 before the request"));

    // The mark is gone: the next request does not wait for a quiet link, whose receives would
    // come before its answer's.
    const int received = bus->receives();
    ASSERT_TRUE(kx::modbus::canfd_read_input_registers(0, 1, 3050, 10, {}).ok());
    // Exactly the receive that fetches the answer; a wait would have added at least one more.
    EXPECT_EQ(bus->receives() - received, 1);
}

// A mark is never let go by time alone: the late answer that came while nobody read, long after
// its quiet time, is still dropped before the next request.
TEST_F(HostCanLink, ALateReplyThatCameAfterItsQuietTimeIsDroppedAllTheSame) {
    bus->hold_next({1, 0});
    ASSERT_FALSE(kx::modbus::canfd_read_input_registers(0, 1, 3030, 10, {}).ok());
    // Nobody calls receive meanwhile, so the late answer stays on the bus. Were the mark to expire
    // with time, the next request would take it as its own.
    std::this_thread::sleep_for(std::chrono::milliseconds(150));
    auto next = kx::modbus::canfd_read_input_registers(0, 1, 3050, 10, {});
    ASSERT_TRUE(next.ok()) << next.error().message;
    EXPECT_EQ(next->front(), 3050 + 0x200);
}

TEST_F(HostCanLink, AnswerUnderAnotherMastersIdentifierIsRefused) {
    kx::host::can_receive_slot().set(
        [](std::uint8_t, std::uint32_t, std::uint32_t) -> kx::Result<CanFrame> {
            // A valid one-register reply of 7 bytes, but the identifier names master 1 while the
            // request came from master 0. Only the identifier gives it away.
            return CanFrame{0x010107, read_reply(1, 3, {9})};
        });
    auto r = kx::modbus::canfd_read_holding_registers(0, 1, 0, 1, {});
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message,
              "Invalid reply identifier: expected slave 0x01 and master 0x00, got can_id "
              "0x00010107");
}

TEST_F(HostCanLink, TheWaitForAQuietLinkIsAStopPoint) {
    // Late frames keep coming: only the stop ends the wait before its limit of 1 s. A try whose
    // stopper a loaded machine ran near that limit is made again.
    const bool judged = made_again_until_premise_held([&] {
        // Each try needs a new bus: this resets its counters and puts back the receive callable
        // that the previous try replaced.
        bus.emplace();
        // The unanswered request leaves a mark, without which the next one would not wait at all.
        bus->hold_next({1});
        EXPECT_FALSE(kx::modbus::canfd_read_holding_registers(0, 1, 0, 1, {}).ok());
        // Every receive brings a frame, so the link never becomes quiet.
        kx::host::can_receive_slot().set(
            [](std::uint8_t, std::uint32_t, std::uint32_t) -> kx::Result<CanFrame> {
                return CanFrame{0x010008, read_reply(1, 3, {9})};
            });
        const kx::rt::StopToken token = kx::rt::StopToken::root();
        kx::rt::Clock::time_point stopped_at;
        const Bracket read_span;
        std::thread stopper([&] {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
            stopped_at = kx::rt::Clock::now();
            token.request_stop();
        });
        auto r = kx::modbus::canfd_read_holding_registers(0, 1, 0, 1, token);
        // The join comes before `stopped_at` is read, because the other thread writes it without a
        // lock.
        stopper.join();
        // After 900 ms the wait may have reached its own limit of 1 s, and the result would say
        // nothing about the stop. Such a try is not judged.
        if (stopped_at - read_span.from() >= std::chrono::milliseconds(900)) return false;
        EXPECT_FALSE(r.ok());
        EXPECT_TRUE(!r.ok() && r.error().is_cancelled()) << (r.ok() ? "" : r.error().message);
        EXPECT_EQ(bus->sends(), 1) << "nothing is sent before the link is quiet";
        return true;
    });
    EXPECT_TRUE(judged) << "the stopper never came within the wait's limit in " << kTries
                        << " tries";
}

TEST_F(CanFdTest, PaddingAfterTheCrcIsIgnored) {
    const Bytes read_req =
        kx::modbus::encode_rtu_request(kx::modbus::ReadHoldingRegisters{0, 2}, 1);
    Bytes padded = read_reply(1, 3, {0x0102, 0x0304});
    // The reply has 9 bytes. The filler is not zero, which shows that its value does not matter
    // and that the CRC is looked for by the byte count and not at the frame's end.
    padded.resize(12, 0xEE);
    auto r = exchange_with({0x10008, padded}, read_req);
    ASSERT_TRUE(r.ok()) << r.error().message;
    EXPECT_EQ(*r, (Words{0x0102, 0x0304}));

    const Bytes write_req =
        kx::modbus::encode_rtu_request(kx::modbus::WriteSingleRegister{9, 1}, 1);
    auto w = exchange_with({0x10008, write_echo(write_req)}, write_req);
    ASSERT_TRUE(w.ok());
    // An accepted write succeeds with no words, unlike a read.
    EXPECT_TRUE(w->empty());
}

TEST_F(CanFdTest, FramesOutside1To64BytesAreRefusedBeforeSending) {
    EXPECT_EQ(kx::modbus::canfd_exchange(0, 1, Bytes(65, 1), {}).error().message,
              "Data length exceeds 64 bytes");
    EXPECT_EQ(kx::modbus::canfd_exchange(0, 1, Bytes{}, {}).error().message,
              "Invalid can_dlc length, expected 0~64 bytes, got 0");
    // 28 registers make 9 + 56 = 65 bytes. This call does not split as
    // canfd_write_multiple_registers does, so it has to refuse.
    const Words too_many(28, 1);
    EXPECT_EQ(kx::modbus::canfd_write_registers_future(0, 1, 0, too_many, {}).error().message,
              "Data length exceeds 64 bytes");
    EXPECT_TRUE(sent.empty());
}

TEST_F(CanFdTest, HooksBeforeHostCallablesAndTheMessagesWithoutEither) {
    int host_sends = 0;
    kx::host::can_send_slot().set([&](std::uint8_t, std::uint32_t, std::span<const std::uint8_t>) {
        ++host_sends;
        return kx::Status{};
    });
    // The hooks from SetUp are still installed along with the host's callable, and they win.
    ASSERT_TRUE(kx::modbus::canfd_read_holding_registers(0, 1, 0, 1, {}).ok());
    EXPECT_EQ(host_sends, 0);

    clear_transport_slots();
    bool received = false;
    kx::host::can_receive_slot().set(
        [&](std::uint8_t, std::uint32_t, std::uint32_t) -> kx::Result<CanFrame> {
            received = true;
            return CanFrame{};
        });
    // Without a transmit side the exchange ends there, and the receive callable must not be asked.
    EXPECT_EQ(kx::modbus::canfd_read_holding_registers(0, 1, 0, 1, {}).error().message,
              "CAN TX callback not set");
    EXPECT_FALSE(received);

    clear_transport_slots();
    // The host's bus: each sent frame is answered once, and the answer waits for a receive.
    std::vector<std::uint8_t> host_frame;
    std::deque<CanFrame> on_the_bus;
    kx::host::can_send_slot().set(
        [&](std::uint8_t, std::uint32_t id, std::span<const std::uint8_t> f) {
            host_frame.assign(f.begin(), f.end());
            on_the_bus.push_back(CanFrame{id, answer(host_frame)});
            return kx::Status{};
        });
    // The missing receive side is noticed only after the frame went out, as the 8 bytes in
    // `host_frame` show. So an answer is now waiting on the bus.
    EXPECT_EQ(kx::modbus::canfd_read_holding_registers(0, 1, 0, 1, {}).error().message,
              "CAN FD read callback not set");
    EXPECT_EQ(host_frame.size(), 8u);

    std::vector<std::uint32_t> thirds;
    kx::host::can_receive_slot().set(
        [&](std::uint8_t, std::uint32_t, std::uint32_t flag) -> kx::Result<CanFrame> {
            thirds.push_back(flag);
            if (on_the_bus.empty()) return CanFrame{};
            CanFrame f = on_the_bus.front();
            on_the_bus.pop_front();
            return f;
        });
    // The answer to the request nobody could receive is drained before the next goes out.
    auto r = kx::modbus::canfd_read_registers_future(0, 1, 10, 1, {});
    // The waiting answer belongs to a read of holding register 0 under the same identifier
    // 0x10008. Getting 10 + 0x200 proves that it was not taken for this one.
    ASSERT_TRUE(r.ok()) << r.error().message;
    EXPECT_EQ(*r, Words{10 + 0x200});
    // One receive for the old answer, at least one that finds the link quiet, and one for the new
    // answer.
    EXPECT_GT(thirds.size(), 2u);
    for (std::uint32_t third : thirds) EXPECT_EQ(third, 1u);

    // An error from the host's callable must reach the caller with its text unchanged.
    kx::host::can_receive_slot().set(
        [](std::uint8_t, std::uint32_t, std::uint32_t) -> kx::Result<CanFrame> {
            return kx::Error::runtime("TypeError: 'NoneType' object is not callable");
        });
    EXPECT_EQ(kx::modbus::canfd_read_registers_future(0, 1, 10, 1, {}).error().message,
              "TypeError: 'NoneType' object is not callable");
}

TEST_F(CanFdTest, SingleRegisterWriteOverCanFdUsesFunctionCode6) {
    kx::modbus::RegisterBus can{kx::modbus::canfd_link(1)};
    ASSERT_TRUE(kx::modbus::write_single_register(can, 0x7E, 1000, 5, true, {}).ok());
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].data,
              kx::modbus::encode_rtu_request(kx::modbus::WriteSingleRegister{1000, 5}, 0x7E));
    // Master 1 and an unpadded length of 8 make up the low two bytes.
    EXPECT_EQ(sent[0].can_id, 0x007E0108u);

    scripted.push_back(CanFrame{0x7E0108, exception_reply(0x7E, 6, 2)});
    EXPECT_EQ(kx::modbus::write_single_register(can, 0x7E, 1000, 5, true, {}).error().message,
              "Invalid function code");
    // One frame for the accepted write and one for the refused write.
    EXPECT_EQ(sent.size(), 2u) << "no retry over CAN FD";
}

TEST_F(CanFdTest, FactoryKeyFramesAreNotDumpedToTheLog) {
    // Each word shows up in a hex dump as "4B, 45", which makes a leak easy to search for.
    const Words key(10, 0x4B45);
    ASSERT_TRUE(kx::modbus::canfd_write_multiple_registers(0, 1, 90, key, {}).ok());
    bool saw_send = false;
    for (const auto& r : LogCapture::records()) {
        // Looks through the records of every target, since the frame passes through more than one
        // logger.
        EXPECT_EQ(r.message.find("4B, 45"), std::string::npos) << r.message;
        // rfind with position 0 tests for a prefix. The write has 9 + 20 = 29 = 0x1D bytes and is
        // padded to 32, so lengths are still logged while the data is not.
        if (r.message.rfind("canfd send, can_id: 0x1001D, data: <redacted>, len: 29, dlc: 32", 0) ==
            0) {
            saw_send = true;
        }
    }
    EXPECT_TRUE(saw_send);
    EXPECT_TRUE(LogCapture::contains(Level::Debug, kCallbackTarget,
                                     "CAN write: slave_id=0x1, can_id=0x1001D, data=<redacted>"));
}

// A single-register write is answered with an echo of its value, so the received frame of a
// write to a key register is as secret as the request.
TEST_F(CanFdTest, FactoryKeyEchoIsNotDumpedToTheLog) {
    kx::modbus::RegisterBus can{kx::modbus::canfd_link(0)};
    ASSERT_TRUE(kx::modbus::write_single_register(can, 1, 95, 0x4B45, false, {}).ok());
    for (const auto& r : LogCapture::records()) {
        EXPECT_EQ(r.message.find("4B, 45"), std::string::npos) << r.message;
    }
    // The echo's values end at byte 6, just before the CRC.
    EXPECT_TRUE(
        LogCapture::contains(Level::Trace, kFramingTarget, "Received values: <redacted>, end: 6"));
}

TEST_F(CanFdTest, SlowHookIsWarnedAbout) {
    // Only the transmit hook is replaced; the receive hook from SetUp still answers from `sent`,
    // so this hook has to record the frame too.
    kx::modbus::set_can_tx_hook([this](std::uint8_t slave, std::uint32_t id, Bytes data) {
        std::this_thread::sleep_for(std::chrono::milliseconds(130));
        std::lock_guard lock(mu);
        sent.push_back({slave, id, data});
        return kx::Status{};
    });
    ASSERT_TRUE(kx::modbus::canfd_read_holding_registers(0, 0x7E, 0, 1, {}).ok());
    bool warned = false;
    for (const auto& r : LogCapture::records_for(kFramingTarget)) {
        // The measured time varies, so the text is checked in two parts, before and after the
        // number.
        if (r.level == Level::Warn && r.message.rfind("CANFD tx callback took ", 0) == 0) {
            EXPECT_NE(r.message.find("ms: slave_id=0x7E, can_id=0x007E0008"), std::string::npos)
                << r.message;
            warned = true;
        }
    }
    EXPECT_TRUE(warned);
}

TEST_F(CanFdTest, ReplacingAHookWaitsForRunningCalls) {
    std::atomic<bool> in_hook{false}, release{false}, replaced{false};
    kx::modbus::set_can_tx_hook([&](std::uint8_t, std::uint32_t, Bytes) {
        // Tells the main thread that the call is running. Clearing the hook before this point
        // would prove nothing.
        in_hook = true;
        while (!release) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        return kx::Status{};
    });
    // This hook records no frame, so the receive hook stays silent and the exchange fails; its
    // result is of no interest here.
    std::thread exchange([] { (void)kx::modbus::canfd_read_holding_registers(0, 1, 0, 1, {}); });
    while (!in_hook) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    std::thread setter([&] {
        kx::modbus::clear_can_tx_hook();
        replaced = true;
    });
    // Gives the setter time to return too early, if it were going to.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_FALSE(replaced) << "the setter returned while the old hook was still running";
    // Has to come before the joins: the hook runs until it is released, and the setter waits for
    // the hook.
    release = true;
    setter.join();
    exchange.join();
    EXPECT_TRUE(replaced);
    EXPECT_FALSE(kx::modbus::can_tx_hook_installed());
}

// A slot that waited for running calls, as the hooks do, would here wait for the very call that is
// replacing it.
TEST(HostSlots, CallableThatReplacesItsOwnSlotDoesNotHang) {
    kx::host::modbus_write_slot().clear();
    int second = 0;
    kx::host::modbus_write_slot().set(
        [&](std::uint8_t, std::uint16_t, std::span<const std::uint16_t>) -> kx::Status {
            kx::host::modbus_write_slot().set(
                [&](std::uint8_t, std::uint16_t, std::span<const std::uint16_t>) -> kx::Status {
                    ++second;
                    return {};
                });
            return {};
        });
    const Words v{1};
    // The first call runs the outer callable, which only installs the inner one; the second call
    // reaches the inner one, so `second` ends at 1.
    EXPECT_TRUE(kx::host::call_modbus_write_callback(1, 0, v).ok());
    EXPECT_TRUE(kx::host::call_modbus_write_callback(1, 0, v).ok());
    EXPECT_EQ(second, 1);
    // The installed callable refers to a local variable, so it must not outlive the test.
    kx::host::modbus_write_slot().clear();
    EXPECT_EQ(kx::host::call_modbus_write_callback(1, 0, v).error().message,
              "Modbus write callback not set");
    EXPECT_EQ(kx::host::call_modbus_read_input_callback(1, 0, 1).error().message,
              "Modbus read input callback not set");
    EXPECT_EQ(kx::host::call_modbus_read_holding_callback(1, 0, 1).error().message,
              "Modbus read holding callback not set");
}

}  // namespace
