// The collision guard of regular commands: which joints it asks, in which order, when it does not
// ask at all, and the expiry of activations that asking brings about.
#include "zelko/api/collision/collision_guard.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <initializer_list>
#include <optional>

#include "zelko/device.hpp"

namespace {

using kx::zelko::DeviceState;
using kx::zelko::Instant;
using kx::zelko::JointRange;
using std::chrono::milliseconds;

constexpr std::uint8_t kSlave = 4;
const char* const kRefusal5 =
    "collision protection is active on slave 4 joint 5; reset collision state before sending "
    "regular control commands";

class CollisionGuardTest : public ::testing::Test {
protected:
    void SetUp() override {
        state = kx::zelko::default_device_state();
        state.slaves.mut(kSlave)->collision_config.enable = true;
    }

    // Marks the joints active since `since` (none: no recorded instant), in state and snapshot.
    void activate(std::initializer_list<std::uint16_t> joints, std::optional<Instant> since) {
        for (std::uint16_t j : joints) {
            auto& c = state.slaves.mut(kSlave)->collision_state;
            c.collision_active[j] = true;
            c.collision_activated_at[j] = since;
            c.last_examined_sequence[j] = 7;
            c.violation_history[j] = 0b1011;
            state.shared.collision_snapshot->set(kSlave, j, {since, true});
        }
    }
    bool flagged(std::uint16_t joint) const {
        return state.slaves.at(kSlave).collision_state.collision_active[joint];
    }
    std::string guard(JointRange joints, std::uint8_t slave = kSlave) {
        auto status = kx::zelko::ensure_no_active_collision(state, slave, joints);
        return status.ok() ? "" : status.error().message;
    }

    DeviceState state;
    const Instant now = kx::rt::Clock::now();
};

TEST_F(CollisionGuardTest, NamesTheLowestActiveJointAndAsksNoFurther) {
    // Joint 9's activation has long expired: had the guard asked it, it would be cleared.
    activate({5}, now);
    activate({9}, now - milliseconds(5000));
    EXPECT_EQ(guard(kx::zelko::kAllJoints), kRefusal5);
    EXPECT_TRUE(flagged(9));
}

TEST_F(CollisionGuardTest, PassesWithoutAsking) {
    activate({3, 5}, now - milliseconds(5000));
    struct Case {
        const char* what;
        JointRange joints;
        std::uint8_t slave;
    };
    for (const Case& c :
         {Case{"empty range", {7, 7}, kSlave}, Case{"reversed range", {9, 2}, kSlave},
          Case{"slave without entry", {0, 21}, 250}, Case{"joints past 20", {21, 65535}, kSlave}}) {
        EXPECT_EQ(guard(c.joints, c.slave), "") << c.what;
    }
    // Protection disabled: an activation left from an enabled period blocks nothing.
    state.slaves.mut(kSlave)->collision_config.enable = false;
    EXPECT_EQ(guard(kx::zelko::kAllJoints), "");
    // None of these asked a joint, so nothing expired.
    EXPECT_TRUE(flagged(3));
    EXPECT_TRUE(flagged(5));
}

TEST_F(CollisionGuardTest, JointsOutsideTheRangeDoNotMatter) {
    activate({3}, now);
    EXPECT_EQ(guard(kx::zelko::kThumbJoints), "");
    EXPECT_EQ(guard({4, 8}), "");
    EXPECT_NE(guard({3, 4}), "");
}

TEST_F(CollisionGuardTest, ExpiredActivationIsClearedAndLetThrough) {
    activate({5}, now - milliseconds(1500));
    EXPECT_EQ(guard(kx::zelko::kAllJoints), "");
    const auto& c = state.slaves.at(kSlave).collision_state;
    EXPECT_FALSE(c.collision_active[5]);
    EXPECT_FALSE(c.collision_activated_at[5].has_value());
    EXPECT_EQ(c.last_examined_sequence[5], 0u);
    EXPECT_EQ(c.violation_history[5], 0b1011u);  // the history is detection's to keep
    const auto entry = state.shared.collision_snapshot->get(kSlave, 5);
    EXPECT_FALSE(entry.collision_active);
    EXPECT_FALSE(entry.activated_at.has_value());
}

TEST_F(CollisionGuardTest, ActivationWithoutWindowLastsUntilReset) {
    activate({5}, now - milliseconds(100000));
    state.slaves.mut(kSlave)->collision_config.auto_clear_time_ms = 0;
    EXPECT_EQ(guard(kx::zelko::kAllJoints), kRefusal5);
    state.slaves.mut(kSlave)->collision_config.auto_clear_time_ms = 1000;
    activate({5}, std::nullopt);  // active, but no instant to count from
    EXPECT_EQ(guard(kx::zelko::kAllJoints), kRefusal5);
}

TEST_F(CollisionGuardTest, SingleJointGuard) {
    activate({5}, now);
    EXPECT_EQ(kx::zelko::ensure_joint_not_held(state, kSlave, 5).error().message, kRefusal5);
    EXPECT_TRUE(kx::zelko::ensure_joint_not_held(state, kSlave, 6).ok());
    EXPECT_TRUE(kx::zelko::ensure_joint_not_held(state, kSlave, 65535).ok());
}

}  // namespace
