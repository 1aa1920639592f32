// The exchange state machine on its own, driven the way an event loop would: no stream, no
// waiting, bytes handed in as they "arrive".
#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <string>
#include <utility>
#include <variant>

#include "modbus/rtu_exchange.hpp"
#include "modbus_fake_wire.hpp"

namespace {

using kx::modbus::RtuExchange;
using kx::modbus::RtuOutcome;
using namespace kx::test;
using Kind = RtuOutcome::Kind;

const auto kNoDeadline = kx::rt::Clock::time_point::max();

// Feeds `line` into the exchange in pieces of at most `piece` bytes, each no larger than the room
// the exchange offers; returns the outcome and how many bytes of the line it took.
std::pair<std::optional<RtuOutcome>, std::size_t> feed(RtuExchange& exchange, const Bytes& line,
                                                       std::size_t piece) {
    std::size_t taken = 0;
    while (taken < line.size()) {
        const auto room = exchange.reply_space();
        const std::size_t n = std::min({piece, room.size(), line.size() - taken});
        std::copy_n(line.begin() + static_cast<std::ptrdiff_t>(taken), n, room.begin());
        taken += n;
        if (auto out = exchange.received(n)) return {std::move(out), taken};
    }
    return {std::nullopt, taken};
}

TEST(RtuExchange, RequestGoesOutInPiecesAsTheLineTakesThem) {
    RtuExchange exchange(kx::modbus::WriteMultipleRegisters{1000, {5, 0, 100}}, 1, kNoDeadline);
    const Bytes frame = exchange.request_frame();
    ASSERT_EQ(frame.size(), 15u);
    exchange.sent(4);
    EXPECT_EQ(Bytes(exchange.unsent().begin(), exchange.unsent().end()),
              Bytes(frame.begin() + 4, frame.end()));
    exchange.sent(100);
    EXPECT_TRUE(exchange.unsent().empty());
}

// Whatever follows the reply on the line (the start of another frame) stays there, for every
// way the bytes may be split.
TEST(RtuExchange, TakesExactlyTheReplyWhateverThePieces) {
    const Bytes reply = read_reply(1, 3, {0x1234, 0x0001});
    Bytes line = reply;
    line.insert(line.end(), {1, 3, 2, 0, 9});
    for (std::size_t piece : {1u, 2u, 3u, 64u}) {
        SCOPED_TRACE(piece);
        RtuExchange exchange(kx::modbus::ReadHoldingRegisters{108, 2}, 1, kNoDeadline);
        auto [out, taken] = feed(exchange, line, piece);
        ASSERT_TRUE(out.has_value());
        ASSERT_EQ(out->kind, Kind::Reply);
        EXPECT_EQ(out->words, (std::vector<std::uint16_t>{0x1234, 0x0001}));
        EXPECT_EQ(taken, reply.size());
    }
}

// Every frame is read whole by its own length. One that answers another request (another slave,
// another function code, another count, another echo) is skipped when its CRC holds, and the
// exchange takes its own reply after it; one broken on the line, or whose header no reply has,
// ends the exchange.
TEST(RtuExchange, FramesOfOtherRequestsAreSkippedWholeAndUnreadableOnesRefused) {
    const kx::modbus::Request read = kx::modbus::ReadHoldingRegisters{0, 1};
    const kx::modbus::Request write = kx::modbus::WriteSingleRegister{1000, 1};
    const Bytes read_answer = read_reply(1, 3, {7});
    const Bytes write_answer = with_crc({1, 6, 0x03, 0xE8, 0, 1});
    Bytes others_broken = read_reply(2, 3, {9});
    others_broken.back() ^= 0xFF;
    Bytes own_count_broken = read_reply(1, 3, {7, 8});
    own_count_broken.back() ^= 0xFF;
    struct Case {
        const char* name;
        kx::modbus::Request request;
        Bytes first;          // on the line before the answer
        const char* refusal;  // none: skipped, and the answer after it taken
        std::size_t taken;    // by a refusal
    };
    const Case cases[] = {
        {"another slave's read reply", read, read_reply(2, 3, {9}), nullptr, 0},
        {"another slave's exception reply", read, exception_reply(2, 3, 4), nullptr, 0},
        {"another slave's write echo", read, with_crc({2, 16, 0, 1, 0, 2}), nullptr, 0},
        {"own slave, another function", read, read_reply(1, 4, {7}), nullptr, 0},
        {"own slave, another function's exception", read, exception_reply(1, 4, 2), nullptr, 0},
        {"own slave, another count", read, read_reply(1, 3, {7, 8, 9}), nullptr, 0},
        {"own slave, an odd count", read, with_crc({1, 3, 3, 0, 7, 0}), nullptr, 0},
        {"own slave, a read reply to a write", write, read_reply(1, 3, {7}), nullptr, 0},
        {"echo of another value", write, with_crc({1, 6, 0x03, 0xE8, 0, 2}), nullptr, 0},
        {"echo of another address", write, with_crc({1, 6, 0x03, 0xE9, 0, 1}), nullptr, 0},
        {"another slave, a header no reply has", read, with_crc({2, 0x2B, 1, 2}),
         "Invalid slave id in reply: expected 1, got 2", 2},
        {"own slave, a header no reply has", read, with_crc({1, 0x2B, 1, 2}),
         "Invalid function code in reply: expected 0x03, got 0x2B", 2},
        {"another slave's frame, broken", read, others_broken,
         "Invalid slave id in reply: expected 1, got 2", others_broken.size()},
        {"own slave, another count, broken", read, own_count_broken, "Invalid CRC",
         own_count_broken.size()},
    };
    for (const Case& c : cases) {
        const bool reads = std::holds_alternative<kx::modbus::ReadHoldingRegisters>(c.request);
        const Bytes& answer = reads ? read_answer : write_answer;
        Bytes line = c.first;
        line.insert(line.end(), answer.begin(), answer.end());
        for (std::size_t piece : {1u, 3u, 64u}) {
            SCOPED_TRACE(std::string(c.name) + ", pieces of " + std::to_string(piece));
            RtuExchange exchange(c.request, 1, kNoDeadline);
            auto [out, taken] = feed(exchange, line, piece);
            ASSERT_TRUE(out.has_value());
            if (c.refusal) {
                EXPECT_EQ(taken, c.taken);
                EXPECT_EQ(out->kind, Kind::Transport);
                EXPECT_EQ(out->error.detail.rfind(c.refusal, 0), 0u) << out->error.detail;
                EXPECT_FALSE(out->answered());
            } else {
                EXPECT_EQ(taken, line.size());
                ASSERT_EQ(out->kind, Kind::Reply);
                EXPECT_EQ(out->words,
                          reads ? std::vector<std::uint16_t>{7} : std::vector<std::uint16_t>{});
            }
        }
    }
}

// An exchange owes its own reply, from its slave; once it ends within a frame that it neither
// took nor skipped whole, the rest of that frame may follow, from any address.
TEST(RtuExchange, AnExchangeGivenUpWithinAFrameTellsSo) {
    using kx::serial::Question;
    RtuExchange exchange(kx::modbus::ReadHoldingRegisters{0, 1}, 1, kNoDeadline,
                         Question::Presence);
    const kx::serial::LateReply own = exchange.own_reply();
    EXPECT_EQ(std::pair(own.from, own.question),
              std::pair(kx::serial::ReplyAddress{1}, Question::Presence));
    EXPECT_FALSE(exchange.within_a_frame());
    const Bytes others = read_reply(2, 3, {9});
    EXPECT_FALSE(feed(exchange, others, 64).first.has_value());
    EXPECT_FALSE(exchange.within_a_frame()) << "skipped whole";
    EXPECT_FALSE(feed(exchange, Bytes(others.begin(), others.begin() + 3), 64).first.has_value());
    EXPECT_TRUE(exchange.within_a_frame());
}

TEST(RtuExchange, OutcomesOfWholeReplies) {
    struct Case {
        const char* name;
        kx::modbus::Request request;
        Bytes reply;
        Kind kind;
    };
    const kx::modbus::Request write = kx::modbus::WriteSingleRegister{1000, 1};
    Bytes bad_crc = exception_reply(1, 6, 2);
    bad_crc.back() ^= 0x01;
    const Case cases[] = {
        {"write echo", write, write_echo(kx::modbus::encode_rtu_request(write, 1)), Kind::Reply},
        {"exception reply", write, exception_reply(1, 6, 2), Kind::Exception},
        {"exception reply with a bad CRC", write, bad_crc, Kind::Transport},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        RtuExchange exchange(c.request, 1, kNoDeadline);
        auto [out, taken] = feed(exchange, c.reply, 3);
        ASSERT_TRUE(out.has_value());
        EXPECT_EQ(out->kind, c.kind);
        EXPECT_EQ(taken, c.reply.size());
    }
}

}  // namespace
