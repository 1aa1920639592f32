/*
 * Exercises the record ring on its own, then the shared buffer on top of the same ideas: arrival
 * order, what is dropped, and what moves the change counter. The ring tests steer records across
 * the end of the slots, where order is easiest to lose. The buffer tests append with the record
 * limit given on each call and then compare contents, length and counter. As pops change the very
 * state being checked, the order of the checks matters. The last test repeats the limit and
 * counter checks with several threads writing at once.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <thread>
#include <vector>

#include "zelko/record_ring.hpp"
#include "zelko/shared_buffer.hpp"

namespace kx::zelko {
namespace {

// Asking for as many records as the ring holds takes them all, oldest first, and leaves the ring
// empty.
std::vector<int> drain(RecordRing<int>& ring) {
    return ring.take_back(ring.size());
}

TEST(RecordRingTest, KeepsArrivalOrderAcrossWrapsAndGrowth) {
    RecordRing<int> ring(3);
    for (int i = 1; i <= 3; ++i) ring.push_back(i);
    ring.pop_front();
    ring.pop_front();
    ring.push_back(4);  // wraps around the end of the slots
    ring.push_back(5);
    // Three pushes less two pops leave one record, so 4 and 5 just fill the three slots and no
    // growth is due yet.
    EXPECT_EQ(ring.capacity(), 3u);
    ring.push_back(6);  // full: grows, the wrapped records keep their order
    EXPECT_EQ(ring.back(), 6);
    EXPECT_EQ(drain(ring), (std::vector<int>{3, 4, 5, 6}));
    EXPECT_TRUE(ring.empty());
}

// A capacity of zero needs its own case, because growth that only multiplies the old capacity
// would stay at zero.
TEST(RecordRingTest, WithoutRoomGrowsOnTheFirstRecord) {
    RecordRing<int> ring(0);
    ring.push_back(7);
    EXPECT_EQ(ring.back(), 7);
    EXPECT_EQ(ring.size(), 1u);
}

TEST(RecordRingTest, TakeBackLeavesTheOlderRecordsAcrossAWrap) {
    RecordRing<int> ring(4);
    for (int i = 0; i < 4; ++i) ring.push_back(i);
    ring.pop_front();
    ring.push_back(4);  // slots now hold 4 | 1 2 3
    // The two newest records lie on both sides of the wrap, 3 in the last slot and 4 in the first,
    // yet come out in arrival order.
    EXPECT_EQ(ring.take_back(2), (std::vector<int>{3, 4}));
    EXPECT_EQ(ring.take_back(0), std::vector<int>{});
    EXPECT_EQ(ring.back(), 2);
    // Asking for more than is held gives what is there, here the two records left by the first
    // take.
    EXPECT_EQ(ring.take_back(9), (std::vector<int>{1, 2}));
}

// --- the shared buffer -----------------------------------------------------------------------

using IntBuffer = SharedBuffer<int>;

// Appends both ends of the range, so 1 to 5 gives five records. The limit goes with each append;
// the buffer is not built with it.
void fill(IntBuffer& buffer, int from, int to) {
    for (int i = from; i <= to; ++i) buffer.append(i, kSampleRecordLimit);
}

TEST(SharedBufferTest, NewBufferIsEmpty) {
    IntBuffer buffer(10);
    EXPECT_EQ(buffer.len(), 0u);
    EXPECT_TRUE(buffer.is_empty());
    EXPECT_EQ(buffer.sequence(), 0u);
    EXPECT_EQ(buffer.peek_latest(), std::nullopt);
    EXPECT_EQ(buffer.max_size(), 10u);
}

// What each operation returns and does to the records and the change counter, from r1..r5.
struct OperationCase {
    const char* name;
    std::vector<int> (*op)(IntBuffer&);
    std::vector<int> returned;
    std::vector<int> left;
    // How far the operation alone moves the counter: one step however many records it takes, and
    // none for a pop of zero records.
    std::uint64_t counter_rise;
};

TEST(SharedBufferTest, OperationsByTable) {
    const OperationCase cases[] = {
        {"pop_all", [](IntBuffer& b) { return b.pop_all(); }, {1, 2, 3, 4, 5}, {}, 1},
        {"pop_latest 2", [](IntBuffer& b) { return b.pop_latest(2); }, {4, 5}, {1, 2, 3}, 1},
        {"pop_latest 9", [](IntBuffer& b) { return b.pop_latest(9); }, {1, 2, 3, 4, 5}, {}, 1},
        {"pop_latest 0", [](IntBuffer& b) { return b.pop_latest(0); }, {}, {1, 2, 3, 4, 5}, 0},
        {"clear",
         [](IntBuffer& b) {
             b.clear();
             return std::vector<int>{};
         },
         {},
         {},
         1},
    };
    for (const OperationCase& c : cases) {
        // Five records go into a buffer with a max_size of 3 and all are expected back, so
        // max_size does not evict.
        IntBuffer buffer(3);
        fill(buffer, 1, 5);
        // Read after the fill, whose five appends have already moved the counter.
        const std::uint64_t before = buffer.sequence();
        EXPECT_EQ(c.op(buffer), c.returned) << c.name;
        EXPECT_EQ(buffer.sequence() - before, c.counter_rise) << c.name;
        // Must come after the counter check, since pop_all itself raises the counter by one.
        EXPECT_EQ(buffer.pop_all(), c.left) << c.name;
    }
}

// pop_all and clear count as a change even with nothing to remove, while pop_latest on an empty
// buffer leaves the counter at 2.
TEST(SharedBufferTest, ClearAndPopAllCountAlsoWhenEmpty) {
    IntBuffer buffer(0);
    EXPECT_TRUE(buffer.pop_all().empty());
    EXPECT_EQ(buffer.sequence(), 1u);
    buffer.clear();
    EXPECT_EQ(buffer.sequence(), 2u);
    EXPECT_TRUE(buffer.pop_latest(5).empty());
    EXPECT_EQ(buffer.sequence(), 2u);
}

TEST(SharedBufferTest, LimitDropsTheOldestAndCountsOnePerAppend) {
    IntBuffer buffer(0);  // max_size bounds nothing
    fill(buffer, 1, 1500);
    EXPECT_EQ(buffer.len(), kSampleRecordLimit);
    // The 500 records dropped to stay within the limit add nothing to the counter: 1500 appends,
    // 1500 steps.
    EXPECT_EQ(buffer.sequence(), 1500u);
    const std::vector<int> all = buffer.pop_all();
    ASSERT_EQ(all.size(), kSampleRecordLimit);
    EXPECT_EQ(all.front(), 501);
    EXPECT_EQ(all.back(), 1500);
}

TEST(SharedBufferTest, LargeMaxSizeHoldsNoMoreAndReservesNoMore) {
    // Room for this many would be far beyond any memory: only the limit's worth is reserved.
    IntBuffer huge(std::numeric_limits<std::uint64_t>::max());
    fill(huge, 1, 1200);
    EXPECT_EQ(huge.len(), kSampleRecordLimit);
    EXPECT_EQ(huge.peek_latest(), 1200);
}

TEST(SharedBufferTest, PeekLatestCopiesTheNewestRecord) {
    SharedBuffer<Tavi3TouchData> buffer(2);
    buffer.append({{1, 2}, {{3}}}, kSampleRecordLimit);
    buffer.append({{4, 5}, {{6}}}, kSampleRecordLimit);
    std::optional<Tavi3TouchData> first = buffer.peek_latest();
    ASSERT_TRUE(first);
    // Writes to the returned copy only; the next peek must still show 4 and 5, and neither peek
    // removes a record.
    first->summary[0] = 99;
    EXPECT_EQ(buffer.peek_latest()->summary, (std::vector<std::uint16_t>{4, 5}));
    EXPECT_EQ(buffer.len(), 2u);
}

TEST(SharedBufferTest, CollectorsSharingOneBufferKeepItWithinTheLimit) {
    IntBuffer buffer(16);
    std::vector<std::thread> writers;
    for (int w = 0; w < 3; ++w) {
        writers.emplace_back([&buffer] {
            for (int i = 0; i < 2000; ++i) {
                buffer.append(i, kSampleRecordLimit);
                // Checked while the other writers run, so an append that let the length pass the
                // limit even for a moment could be caught here.
                EXPECT_LE(buffer.len(), kSampleRecordLimit);
            }
        });
    }
    for (std::thread& t : writers) t.join();
    EXPECT_EQ(buffer.len(), kSampleRecordLimit);
    // Three writers of 2000 appends each; a lower count would mean that concurrent appends lost an
    // update.
    EXPECT_EQ(buffer.sequence(), 6000u);
}

}  // namespace
}  // namespace kx::zelko
