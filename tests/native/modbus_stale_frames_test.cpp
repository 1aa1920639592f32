// Stale bytes read away before a request: whole, checked replies that the line owes settle their
// marks; anything else (a head still missing its rest, a broken frame, a frame nobody owes, a
// reply that a broadcast's could be) leaves the marks standing.
#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <vector>

#include "modbus/stale_frames.hpp"
#include "modbus_fake_wire.hpp"
#include "serial/late_replies.hpp"

namespace {

using kx::modbus::StaleFrames;
using kx::rt::Clock;
using kx::serial::LateReplies;
using kx::serial::Question;
using namespace kx::test;

TEST(StaleFrames, OnlyWholeOwedRepliesSettleTheirMarks) {
    const Bytes own = read_reply(0x7E, 3, {0x17E});
    Bytes broken = own;
    broken.back() ^= 0xFF;
    Bytes two = own;
    two.insert(two.end(), own.begin(), own.end());
    struct Case {
        const char* name;
        int owed;                   // replies owed from 0x7E
        bool broadcast_owed;        // a broadcast's replies may still come
        std::vector<Bytes> reads;   // in turn
        std::vector<bool> settled;  // what each read gives
        bool marked_after;          // whether 0x7E's mark still stands
    };
    const Case cases[] = {
        {"a whole owed reply", 1, false, {own}, {true}, false},
        {"two owed replies in one read", 2, false, {two}, {true}, false},
        {"one of two owed replies", 2, false, {own}, {true}, true},
        {"a reply in two reads",
         1,
         false,
         {Bytes(own.begin(), own.begin() + 3), Bytes(own.begin() + 3, own.end())},
         {false, true},
         false},
        {"a broken reply", 1, false, {broken}, {false}, true},
        {"another hand's reply", 1, false, {read_reply(0x7F, 3, {1})}, {false}, true},
        {"a reply a broadcast's could be", 1, true, {own}, {false}, true},
        {"noise", 1, false, {Bytes{0x00, 0x00}}, {false}, true},
        {"a whole reply and the head of more",
         1,
         false,
         {Bytes(two.begin(), two.end() - 2)},
         {false},
         false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto now = Clock::now();
        LateReplies marks;
        for (int i = 0; i < c.owed; ++i) marks.expect({0x7E, Question::Presence}, now + 100ms);
        if (c.broadcast_owed) marks.expect({{}, Question::Presence}, now + 100ms);
        StaleFrames frames;
        for (std::size_t i = 0; i < c.reads.size(); ++i) {
            EXPECT_EQ(frames.settle(c.reads[i], marks, now), c.settled[i]) << "read " << i;
        }
        EXPECT_EQ(marks.owed(0x7E, Question::Other).has_value(),
                  c.marked_after || c.broadcast_owed);
    }
}

// An answer that was surely a request's own, or an earlier reply owed from its slave, leaves no
// more owed than before: the earliest is settled, its own stays in its place until its bound. A
// broadcast's replies stay owed whatever answer came.
TEST(StaleFrames, AnAnswerSettlesTheEarliestOwedReplyInPlaceOfItsOwn) {
    const auto now = Clock::now();
    LateReplies marks;
    marks.answered({0x7E, Question::Presence}, now + 100ms);
    EXPECT_FALSE(marks.any()) << "its own answer, on a line that owed nothing";
    marks.expect({0x7E, Question::Presence}, now + 50ms);
    marks.answered({0x7E, Question::Presence}, now + 100ms);
    EXPECT_EQ(marks.owed(0x7E, Question::Other), now + 100ms);
    EXPECT_TRUE(marks.arrived(0x7E, now + 20ms)) << "its own reply, come late";
    EXPECT_FALSE(marks.any());
    marks.answered({{}, Question::Other}, now + 100ms);
    EXPECT_EQ(marks.owed(0x7F, Question::Other), now + 100ms);
    EXPECT_TRUE(marks.any_address_owed(now + 199ms));
    EXPECT_FALSE(marks.any_address_owed(now + 200ms));
}

}  // namespace
