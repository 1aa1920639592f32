// The marks of a CAN FD link whose frames are held back by identifier (an adapter's buffer, or a
// host's receive that keeps other identifiers' frames for later calls): a look sees only the
// identifiers its request takes, so it lets a mark go only for those; and a frame read away
// settles only the mark of the request it answers.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "can/reply_matching.hpp"
#include "modbus/reply_marks.hpp"
#include "modbus/rtu_frame.hpp"
#include "modbus_fake_wire.hpp"
#include "rules.hpp"
#include "utils/runtime/stop_token.hpp"

namespace {

using kx::modbus::CanFrame;
using kx::modbus::MasterBytes;
using kx::modbus::ReplyMarks;
using kx::rt::Clock;
using kx::rt::StopToken;
using kx::serial::Question;
using kx::test::Bytes;
using ms = std::chrono::milliseconds;

constexpr std::uint32_t id(std::uint8_t slave, std::uint8_t master, std::size_t length) {
    return (std::uint32_t{slave} << 16) | (std::uint32_t{master} << 8) |
           static_cast<std::uint32_t>(length);
}

// Frames on their way to the link and held there until a look or a receive that takes their
// identifier reads them; every other frame stays.
class HeldFrames {
public:
    explicit HeldFrames(MasterBytes masters) : masters_(masters) {}

    void put(std::uint8_t slave, std::uint8_t master, Bytes reply, Clock::time_point at) {
        std::lock_guard lock(mu_);
        frames_.push_back({at, CanFrame{id(slave, master, reply.size()), std::move(reply)}});
    }

    // One look: the frames that came and that `expected` takes, dropped; an empty look waits
    // until `until` first, as a bounded read does.
    kx::Result<std::vector<CanFrame>> look(std::uint32_t expected, Clock::time_point until) {
        for (;;) {
            std::vector<CanFrame> taken = take(expected);
            if (!taken.empty() || Clock::now() >= until) return taken;
            std::this_thread::sleep_for(ms(1));
        }
    }

    // The frames still held or on their way under `slave` and `master`.
    std::size_t pending(std::uint8_t slave, std::uint8_t master) {
        std::lock_guard lock(mu_);
        std::size_t n = 0;
        for (const auto& f : frames_) {
            if (kx::can::slave_of(f.second.can_id) == slave &&
                kx::can::master_of(f.second.can_id) == master) {
                ++n;
            }
        }
        return n;
    }

private:
    std::vector<CanFrame> take(std::uint32_t expected) {
        std::lock_guard lock(mu_);
        std::vector<CanFrame> out;
        const Clock::time_point now = Clock::now();
        for (auto it = frames_.begin(); it != frames_.end();) {
            const bool takes = masters_ == MasterBytes::Any
                                   ? kx::can::zqwl_reply_match(expected, it->second.can_id)
                                   : kx::can::exact_reply_match(expected, it->second.can_id);
            if (it->first <= now && takes) {
                out.push_back(std::move(it->second));
                it = frames_.erase(it);
            } else {
                ++it;
            }
        }
        return out;
    }

    const MasterBytes masters_;
    std::mutex mu_;
    std::vector<std::pair<Clock::time_point, CanFrame>> frames_;
};

Bytes read_request(std::uint8_t slave, std::uint16_t address) {
    return kx::modbus::encode_rtu_request(kx::modbus::ReadHoldingRegisters{address, 1}, slave);
}

// A request that waits for a quiet link and goes out; `answered` when it takes its own reply,
// else it is given up at once. Returns the moment its wait ended.
Clock::time_point exchange(ReplyMarks& marks, HeldFrames& link, std::uint8_t slave,
                           std::uint8_t master, const Bytes& request, bool answered) {
    const std::uint32_t expected = id(slave, master, request.size());
    auto turn = marks.take(slave, expected, StopToken::root());
    EXPECT_TRUE(turn.ok());
    const auto look = [&](std::uint32_t e, Clock::time_point until) { return link.look(e, until); };
    EXPECT_TRUE(turn->make_ready(request, Question::Other, look, StopToken::root()).ok());
    const Clock::time_point ready = Clock::now();
    turn->handed();
    turn->ended(answered, Clock::now());
    return ready;
}

TEST(CanReplyMarks, ALookLetsABroadcastsMarkGoOnlyForTheIdentifiersItSaw) {
    ReplyMarks marks(MasterBytes::Exact);
    HeldFrames link(MasterBytes::Exact);
    const Bytes broadcast = read_request(0, 200);
    exchange(marks, link, 0, 1, broadcast, false);
    // Hand 0x7E answers the broadcast under slave byte 0 within the premise, after the
    // broadcast's receive gave up; nobody reads it until a look at that identifier.
    link.put(0, 1, kx::test::read_reply(0x7E, 3, {126}), Clock::now() + ms(20));
    // A read of another hand waits for the broadcast's replies, and sees only its own identifier.
    exchange(marks, link, 0x7F, 1, read_request(0x7F, 116), true);
    ASSERT_EQ(link.pending(0, 1), 1u);
    // The broadcast sent again must read the held reply away before it goes out.
    exchange(marks, link, 0, 1, broadcast, false);
    EXPECT_EQ(link.pending(0, 1), 0u)
        << kx::test::kOwnAnswer
        << ": the broadcast went out while the reply to the one before it was held for it";
}

TEST(CanReplyMarks, AFrameReadAwaySettlesOnlyTheMarkOfTheRequestItAnswers) {
    // Under the loose master match a reply may carry master 1 or the slave's id: a request of
    // master 3 takes them as one of master 2 does, but not each other's own master byte.
    ReplyMarks marks(MasterBytes::Any);
    HeldFrames link(MasterBytes::Any);
    // A read of master 3 is given up; its reply comes late, under its own master byte, and is
    // held there.
    exchange(marks, link, 0x7E, 3, read_request(0x7E, 116), false);
    link.put(0x7E, 3, kx::test::read_reply(0x7E, 3, {1116}), Clock::now() + ms(30));
    // A read of master 2 waits for it, sees none of master 3's frames, and is given up too; its
    // reply comes within the premise under master 1.
    const Clock::time_point second = exchange(marks, link, 0x7E, 2, read_request(0x7E, 200), false);
    const Clock::time_point due = Clock::now() + ms(60);
    link.put(0x7E, 1, kx::test::read_reply(0x7E, 3, {1200}), due);
    ASSERT_EQ(link.pending(0x7E, 3), 1u);
    // The next read of master 3 reads the first reply away: it settles the first read's mark
    // only, and the read waits until the second read's reply came and went.
    exchange(marks, link, 0x7E, 3, read_request(0x7E, 200), false);
    EXPECT_EQ(link.pending(0x7E, 1), 0u)
        << kx::test::kOwnAnswer << ": a read went out "
        << std::chrono::duration_cast<ms>(Clock::now() - second).count()
        << " ms after the read before it, whose reply was still owed";
    EXPECT_EQ(link.pending(0x7E, 3), 0u);
}

TEST(CanReplyMarks, AFrameReadAwaySettlesTheNewerRequestItAnswersNotTheOldestOfItsAddress) {
    ReplyMarks marks(MasterBytes::Any);
    HeldFrames link(MasterBytes::Any);
    // A read of master 3 is given up; its reply comes late, within its premise, under its own
    // master byte, and is held there: no look of master 2 sees it.
    exchange(marks, link, 0x7E, 3, read_request(0x7E, 116), false);
    link.put(0x7E, 3, kx::test::read_reply(0x7E, 3, {1116}), Clock::now() + ms(50));
    // A read of master 2 waits out that read's quiet time and is given up too; its reply comes
    // under master 1, which master 2 sees.
    exchange(marks, link, 0x7E, 2, read_request(0x7E, 200), false);
    link.put(0x7E, 1, kx::test::read_reply(0x7E, 3, {1200}), Clock::now() + ms(20));
    // The next read of master 2 reads that reply away, goes out and takes its own answer. The
    // reply it read away answers the second read, so the first read's reply, still held, stays
    // owed.
    exchange(marks, link, 0x7E, 2, read_request(0x7E, 300), true);
    ASSERT_EQ(link.pending(0x7E, 1), 0u);
    ASSERT_EQ(link.pending(0x7E, 3), 1u);
    // A read of master 3 must read the held reply away before it goes out.
    exchange(marks, link, 0x7E, 3, read_request(0x7E, 400), false);
    EXPECT_EQ(link.pending(0x7E, 3), 0u)
        << kx::test::kOwnAnswer
        << ": a read went out while the reply of the read before it of its master was held for "
           "it; a frame that answered a newer request settled that older request's mark";
}

}  // namespace
