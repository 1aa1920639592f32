// A slave's collision state under the context's lock (activation, auto-clear, reset, the
// configuration setter) and the lock-free snapshot queries that mirror it.
#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <cstdint>

#include "zelko/api/collision/tavi3_collision.hpp"
#include "zelko/api/collision/tavi3_collision_snapshot.hpp"
#include "zelko/device.hpp"

namespace {

using namespace kx::zelko;
using namespace std::chrono_literals;
using kx::rt::Clock;

// Drives one context through the state functions and the snapshot queries. Time is passed in as t0
// plus an offset, so the tests cross expiry boundaries without sleeping.
class CollisionStateTest : public ::testing::Test {
protected:
    // Looked up on each call because a test may replace the state, and the new context brings its
    // own snapshot.
    CollisionSnapshot& snapshot() { return *state.shared.collision_snapshot; }
    // The pointer from mut is null for slave ids above 247, so call this only for ids that have an
    // entry.
    CollisionState& row(std::uint8_t slave) { return state.slaves.mut(slave)->collision_state; }
    // Uses nothing but the two shared handles, as a caller without the context's lock would. The
    // answer can therefore differ from the state row's.
    bool query(std::uint8_t slave, std::uint16_t joint, Instant now) {
        return snapshot_collision_active(snapshot(), *state.shared.auto_clear_times, slave, joint,
                                         now);
    }
    std::array<bool, kJointCount> query_all(std::uint8_t slave, Instant now) {
        return snapshot_all_collision_active(snapshot(), *state.shared.auto_clear_times, slave,
                                             now);
    }
    // Protection must be enabled here, since setting a disabled configuration resets the slave and
    // would drop activations already marked.
    void set_auto_clear(std::uint8_t slave, std::uint32_t ms) {
        CollisionProtectionConfig c;
        c.enable = true;
        c.auto_clear_time_ms = ms;
        set_collision_protection_config(state, slave, c);
    }

    DeviceState state = default_device_state();
    const Instant t0 = Clock::now();
};

TEST_F(CollisionStateTest, AutoClearWindowOfTheStateRow) {
    struct Case {
        std::uint32_t auto_clear_ms;
        Clock::duration after;
        bool active;
    };
    const Case cases[] = {
        {1000, 999ms, true},   {1000, 1000ms, false},
        {1000, 1200ms, false}, {1000, -1s, true},  // the clock reads earlier than the activation
        {0, 24h, true},                            // held until reset
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message()
                     << c.auto_clear_ms << " ms after " << (c.after / 1ms) << " ms");
        // A fresh context for each row keeps an activation or its expiry from carrying over into
        // the next one.
        state = default_device_state();
        set_auto_clear(1, c.auto_clear_ms);
        mark_collision_active(state, 1, 4, t0);
        // Values other than the defaults show what an expiry erases: the sequence must fall back
        // to 0, while the history must keep 0b101.
        row(1).last_examined_sequence[4] = 9;
        row(1).violation_history[4] = 0b101;

        // This call does the clearing as well as the asking, so the checks of the row and the
        // snapshot have to come after it.
        EXPECT_EQ(is_joint_collision_active(state, 1, 4, t0 + c.after), c.active);
        EXPECT_EQ(row(1).collision_active[4], c.active);
        EXPECT_EQ(row(1).collision_activated_at[4].has_value(), c.active);
        EXPECT_EQ(row(1).last_examined_sequence[4], c.active ? 9u : 0u);
        EXPECT_EQ(row(1).violation_history[4], 0b101u) << "the history outlives an expiry";
        const SnapshotEntry entry = snapshot().get(1, 4);
        EXPECT_EQ(entry.collision_active, c.active);
        EXPECT_EQ(entry.activated_at.has_value(), c.active);
    }
}

TEST_F(CollisionStateTest, IdsWithoutAnEntryAreNeverActive) {
    // Marks for a slave above 247 or a joint above 20 are dropped. The reads below must then
    // report inactive instead of reaching past the tables.
    mark_collision_active(state, 250, 3, t0);
    mark_collision_active(state, 1, 21, t0);
    EXPECT_FALSE(is_joint_collision_active(state, 250, 3, t0));
    EXPECT_FALSE(is_joint_collision_active(state, 1, 21, t0));
    EXPECT_FALSE(is_joint_collision_active(state, 1, 65535, t0));
    EXPECT_EQ(state.slaves.at(250).collision_state.collision_active[3], false);
    reset_collision_state(state, 250);  // nothing to reset, nothing fails
    EXPECT_FALSE(query(250, 3, t0));
    EXPECT_FALSE(query(1, 21, t0));
    EXPECT_EQ(query_all(255, t0), (std::array<bool, kJointCount>{}));
}

TEST_F(CollisionStateTest, ResetForgetsEverythingButTheConfiguration) {
    // A window of 0 differs from the default of 1000, so finding it again after the reset proves
    // that the configuration was left alone.
    set_auto_clear(2, 0);
    mark_collision_active(state, 2, 0, t0);
    mark_collision_active(state, 2, 20, t0);
    mark_collision_active(state, 3, 7, t0);
    CollisionState& cs = row(2);
    // Every field checked below is first moved off its starting value; otherwise a reset that
    // skipped one would go unnoticed. Joints 0 and 20 cover both ends of the row.
    cs.last_examined_sequence.fill(5);
    cs.violation_history.fill(0xFFu);
    cs.sampling_period_ms = 40.0f;
    cs.last_sample_time = t0;
    cs.last_sample_sequence = 5;

    reset_collision_state(state, 2);

    const CollisionState fresh;
    EXPECT_EQ(cs.collision_active, fresh.collision_active);
    EXPECT_EQ(cs.collision_activated_at, fresh.collision_activated_at);
    EXPECT_EQ(cs.last_examined_sequence, fresh.last_examined_sequence);
    EXPECT_EQ(cs.violation_history, fresh.violation_history);
    EXPECT_EQ(cs.sampling_period_ms, 16.7f);
    EXPECT_FALSE(cs.last_sample_time.has_value());
    EXPECT_EQ(cs.last_sample_sequence, 0u);
    // The reset has to reach the snapshot too. With auto-clear off, a leftover entry there would
    // keep the lock-free queries reporting a collision.
    EXPECT_EQ(query_all(2, t0), (std::array<bool, kJointCount>{}));
    EXPECT_TRUE(collision_protection_config(state, 2).enable);
    EXPECT_EQ(collision_protection_config(state, 2).auto_clear_time_ms, 0u);
    EXPECT_TRUE(is_joint_collision_active(state, 3, 7, t0)) << "other slaves keep theirs";
}

TEST_F(CollisionStateTest, ConfigurationSetter) {
    mark_collision_active(state, 1, 5, t0);
    CollisionProtectionConfig c;
    c.enable = true;
    c.source = CollisionDetectionSource::Hybrid;
    c.max_current = 500.0f;
    // With the default window of 1000 ms the activation would have expired long before the check
    // one hour later, so that check also shows that the new window is in force.
    c.auto_clear_time_ms = 0;
    c.strategy = CollisionProtectionStrategy::HoldActual;
    set_collision_protection_config(state, 1, c);
    EXPECT_EQ(collision_protection_config(state, 1).source, CollisionDetectionSource::Hybrid);
    EXPECT_EQ(collision_protection_config(state, 1).max_current, 500.0f);
    EXPECT_EQ(collision_protection_config(state, 1).strategy,
              CollisionProtectionStrategy::HoldActual);
    EXPECT_EQ(state.shared.auto_clear_times->get(1), 0u);
    EXPECT_TRUE(is_joint_collision_active(state, 1, 5, t0 + 1h))
        << "enabling leaves the active joints active under the new settings";

    c.enable = false;
    set_collision_protection_config(state, 1, c);
    EXPECT_FALSE(is_joint_collision_active(state, 1, 5, t0));
    EXPECT_FALSE(query(1, 5, t0)) << "disabling resets the slave";

    // The window in c is 0, so reading back 1000 for slave 248 shows that the write was dropped
    // and the default answered.
    set_collision_protection_config(state, 248, c);
    EXPECT_EQ(state.shared.auto_clear_times->get(248), 1000u);
    EXPECT_FALSE(collision_protection_config(state, 248).enable);
    EXPECT_EQ(collision_protection_config(state, 255).max_position_error, 15.0f);
}

TEST_F(CollisionStateTest, QueryClearsAnExpiredSnapshotEntryBeforeTheStateRow) {
    mark_collision_active(state, 1, 2, t0);
    // The two activations start 700 ms apart under a window of 1000 ms. At 1200 ms joint 2 is 1200
    // ms old and expired, while joint 9 is 500 ms old and active; at 1700 ms joint 9 reaches
    // exactly 1000 ms and expires too.
    mark_collision_active(state, 1, 9, t0 + 700ms);
    EXPECT_TRUE(query(1, 2, t0 + 999ms));
    // Asking is what clears the snapshot entry; the query does not touch the state row, which it
    // could not change without the context's lock.
    EXPECT_FALSE(query(1, 2, t0 + 1200ms));
    EXPECT_FALSE(snapshot().get(1, 2).activated_at.has_value());
    EXPECT_TRUE(row(1).collision_active[2]) << "the state row follows at its own next look";
    EXPECT_FALSE(is_joint_collision_active(state, 1, 2, t0 + 1200ms));
    EXPECT_FALSE(row(1).collision_active[2]);

    std::array<bool, kJointCount> expected{};
    expected[9] = true;
    EXPECT_EQ(query_all(1, t0 + 1200ms), expected);
    EXPECT_EQ(query_all(1, t0 + 1700ms), (std::array<bool, kJointCount>{}));
    EXPECT_FALSE(snapshot().get(1, 9).collision_active);
}

TEST_F(CollisionStateTest, QueriesHoldAnEntryWithoutAutoClear) {
    set_auto_clear(1, 0);
    mark_collision_active(state, 1, 0, t0);
    mark_collision_active(state, 1, 20, t0);
    std::array<bool, kJointCount> expected{};
    expected[0] = expected[20] = true;
    EXPECT_TRUE(query(1, 20, t0 + 24h));
    EXPECT_EQ(query_all(1, t0 + 24h), expected);
    // With a window of 0 no passage of time releases the joints, so a reset is needed to end the
    // activation.
    reset_collision_state(state, 1);
    EXPECT_FALSE(query(1, 20, t0));
}

TEST_F(CollisionStateTest, QueryReadsTheSnapshotsOwnAutoClearCopy) {
    // The copy is what the queries use; here it is longer than the state row's configuration.
    mark_collision_active(state, 1, 3, t0);
    // At 2 s the copy's window of 5000 ms still runs, but the row's default of 1000 ms is over.
    // The look at the row then clears the snapshot entry as well, which is why the same query at
    // the same instant changes its answer.
    state.shared.auto_clear_times->set(1, 5000);
    EXPECT_TRUE(query(1, 3, t0 + 2s));
    EXPECT_FALSE(is_joint_collision_active(state, 1, 3, t0 + 2s));
    EXPECT_FALSE(query(1, 3, t0 + 2s)) << "cleared along with the state row";
}

}  // namespace
