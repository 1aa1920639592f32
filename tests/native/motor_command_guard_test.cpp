// The motor commands under collision protection: which joints each command guards, when a
// command that applies no force is let through, the order of the guard against the commands'
// own checks, and the refusals of the position clamp. A refused command sends nothing.
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "register_bank_fixture.hpp"
#include "zelko/api/motor/tavi3_motor.hpp"
#include "zelko/api/motor/tavi3_motor_commands.hpp"
#include "zelko/api/motor/tavi3_motor_mit_commands.hpp"

namespace {

using namespace kx::zelko;
using kx::Status;
using kx::test::RegisterBankTest;
using Values = std::vector<float>;
using Command = std::function<kx::modbus::CommandCall(DeviceState&, std::uint8_t)>;

// The refusal texts below spell this number out, so a change here has to be made in refusal() too.
constexpr std::uint8_t kSlave = 3;
constexpr float kNan = std::numeric_limits<float>::quiet_NaN();
const kx::rt::StopToken kToken;

// The whole message is compared, so a case passes only if the guard names the held joint itself,
// not merely some joint of the command.
std::string refusal(int joint) {
    return "collision protection is active on slave 3 joint " + std::to_string(joint) +
           "; reset collision state before sending regular control commands";
}

Values filled(std::size_t n, float v) {
    return Values(n, v);
}
// Takes the list by value, so a shared one such as k21 stays all zeros for the other cases.
Values with_at(Values values, std::size_t at, float v) {
    values[at] = v;
    return values;
}
// Keeps the order kp, kd, position, velocity, torque. Callers pass temporaries, which live until
// the end of the return statement that builds the call.
MitLists lists_of(const Values& kp, const Values& kd, const Values& pos, const Values& vel,
                  const Values& torque) {
    return {kp, kd, pos, vel, torque};
}

// Zeros of the right length; also the storage behind the shorter spans below. Being at namespace
// scope, it outlives the lambdas that point into it.
const Values k21 = filled(21, 0.0f);
// One value short, for the cases where the length check has to show itself.
const Values k20 = filled(20, 0.0f);

// One command, tried while a single joint is held. A case that is not refused must end in exactly
// one write, so its command has to be valid apart from the guard.
struct GuardCase {
    const char* what;
    Command command;
    std::uint16_t held;  // the joint protection holds
    bool refused;
};

std::vector<GuardCase> guard_cases() {
    // The values run joint by joint, five each: index 6 is the second value of finger 4's joint 1,
    // and 14 is the fifth value of the thumb's third joint, 16 + 2 = 18.
    const Values finger_kd = with_at(filled(20, 0.0f), 6, 0.5f);   // kd of the finger's 2nd joint
    const Values thumb_nan = with_at(filled(25, 0.0f), 14, kNan);  // torque of joint 18
    return {
        {"motor position",
         [](auto& s, auto id) { return set_motor_position_call(s, id, 5, 10.0f); }, 5, true},
        {"motor current", [](auto& s, auto id) { return set_motor_current_call(s, id, 5, 10.0f); },
         5, true},
        {"motor velocity", [](auto& s, auto id) { return set_motor_velocity_call(s, id, 5, 1.0f); },
         5, true},
        {"motor past 20", [](auto& s, auto id) { return set_motor_current_call(s, id, 21, 1.0f); },
         5, false},
        {"single joint",
         [](auto& s, auto id) { return single_joint_control_call(s, id, 5, 0, 1.0f); }, 5, true},
        {"other single joint",
         [](auto& s, auto id) { return single_joint_control_call(s, id, 6, 0, 1.0f); }, 5, false},
        {"multi joint", [](auto& s, auto id) { return multi_joint_control_call(s, id, 0, k21); }, 9,
         true},
        {"all positions, short list",
         [](auto& s, auto id) { return set_all_motor_positions_call(s, id, Values{1.0f}); }, 20,
         true},
        {"all velocities, empty list",
         [](auto& s, auto id) { return set_all_motor_velocities_call(s, id, Values{}); }, 20, true},
        {"all currents", [](auto& s, auto id) { return set_all_motor_currents_call(s, id, k21); },
         20, true},
        {"finger 2 on its joint",
         [](auto& s, auto id) {
             // Finger 2 has joints 8 to 11, so 9 is inside. The values are all zero, yet the
             // command is refused: plain commands get no exemption for zeros.
             return finger_control_call(s, id, 2, 0, std::span<const float, 4>(k21.data(), 4));
         },
         9, true},
        {"finger 2 beside it",
         [](auto& s, auto id) {
             // Joint 13 belongs to finger 1, so the same command goes through.
             return finger_control_call(s, id, 2, 0, std::span<const float, 4>(k21.data(), 4));
         },
         13, false},
        {"finger 1 on its joint",
         [](auto& s, auto id) {
             return finger_control_call(s, id, 1, 0, std::span<const float, 4>(k21.data(), 4));
         },
         13, true},
        {"thumb",
         [](auto& s, auto id) {
             // 16 is the thumb's first joint; the next case holds 15, the last joint of finger 1,
             // to pin that edge from the other side.
             return thumb_control_call(s, id, 0, std::span<const float, 5>(k21.data(), 5));
         },
         16, true},
        {"thumb beside it",
         [](auto& s, auto id) {
             return thumb_control_call(s, id, 0, std::span<const float, 5>(k21.data(), 5));
         },
         15, false},
        {"joint MIT with kp",
         [](auto& s, auto id) {
             return joint_mit_command_call(s, id, 5, {0.001f, 0, 0, 0, 0});
         },
         5, true},
        {"joint MIT with NaN kd",
         [](auto& s, auto id) {
             // NaN counts as force, so a value that cannot be judged does not slip past the guard.
             return joint_mit_command_call(s, id, 5, {0, kNan, 0, 0, 0});
         },
         5, true},
        {"joint MIT without force",
         [](auto& s, auto id) {
             // Only kp, kd and torque decide. 1e-7 and negative zero pass as nothing, and the
             // position of 50 and velocity of 3 do not matter without a gain.
             return joint_mit_command_call(s, id, 5, {1e-7f, -0.0f, 50.0f, 3.0f, 0});
         },
         5, false},
        {"joint MIT past 20",
         [](auto& s, auto id) {
             // Joint 25 is outside the guarded range, so full gains are still written;
             // set_joint_mit_params_call, by contrast, refuses such an id.
             return joint_mit_command_call(s, id, 25, {1, 1, 0, 0, 0});
         },
         5, false},
        {"MIT slot with torque",
         [](auto& s, auto id) {
             return set_joint_mit_params_call(s, id, 5, {0, 0, 0, 0, 1.0f});
         },
         5, true},
        {"MIT slot without force",
         [](auto& s, auto id) {
             return set_joint_mit_params_call(s, id, 5, {0, 0, 9.0f, 9.0f, 0});
         },
         5, false},
        {"finger 4 MIT with kd",
         [=](auto& s, auto id) {
             // The list is captured by value because the local ends with guard_cases(); the span
             // then points into the copy that the stored command keeps. The force sits on joint 1
             // while joint 2 is held, so force on one joint guards the whole finger.
             return finger_mit_control_call(s, id, 4,
                                            std::span<const float, 20>(finger_kd.data(), 20));
         },
         2, true},
        {"finger 4 MIT without force",
         [](auto& s, auto id) {
             return finger_mit_control_call(s, id, 4, std::span<const float, 20>(k21.data(), 20));
         },
         2, false},
        {"thumb MIT with NaN torque",
         [=](auto& s, auto id) {
             return thumb_mit_control_call(s, id, std::span<const float, 25>(thumb_nan.data(), 25));
         },
         18, true},
        {"kp array of zeros",
         [](auto& s, auto id) { return set_all_mit_array_call(s, id, MitColumn::Kp, k21); }, 0,
         false},
        {"kp array with 0.001",
         [](auto& s, auto id) {
             // Force on joint 20 alone refuses the array although joint 0 is the one held: the
             // array is guarded as a whole.
             return set_all_mit_array_call(s, id, MitColumn::Kp, with_at(k21, 20, 0.001f));
         },
         0, true},
        {"kd array of zeros",
         [](auto& s, auto id) { return set_all_mit_array_call(s, id, MitColumn::Kd, k21); }, 0,
         false},
        {"torque array of zeros",
         [](auto& s, auto id) { return set_all_mit_array_call(s, id, MitColumn::Torque, k21); }, 0,
         false},
        {"position array of zeros",
         [](auto& s, auto id) { return set_all_mit_array_call(s, id, MitColumn::Position, k21); },
         0, true},
        {"velocity array of zeros",
         [](auto& s, auto id) { return set_all_mit_array_call(s, id, MitColumn::Velocity, k21); },
         0, true},
        {"grouped block without force",
         [](auto& s, auto id) {
             // Positions and velocities without gain or torque apply no force when the block
             // carries all five lists. The position and velocity arrays above are refused even as
             // zeros, since such an array cannot show that the gains are zero.
             return set_all_mit_params_call(
                 s, id, lists_of(k21, k21, filled(21, 40.0f), filled(21, 5.0f), k21), true);
         },
         0, false},
        {"grouped block with kd",
         [](auto& s, auto id) {
             return set_all_mit_params_call(
                 s, id, lists_of(k21, with_at(k21, 7, 0.5f), k21, k21, k21), false);
         },
         0, true},
        {"hand block without force",
         [](auto& s, auto id) {
             return hand_mit_command_call(s, id, lists_of(k21, k21, filled(21, 40.0f), k21, k21),
                                          true);
         },
         0, false},
        {"hand block with kd",
         [](auto& s, auto id) {
             return hand_mit_command_call(
                 s, id, lists_of(k21, with_at(k21, 3, 0.5f), k21, k21, k21), true);
         },
         0, true},
        {"hand block once, with kp",
         [](auto& s, auto id) {
             // 2e-7 already counts as force here, while the single joint case above lets 1e-7
             // pass. The guard refuses with the last argument false as well as true.
             return hand_mit_command_call(
                 s, id, lists_of(with_at(k21, 0, 2e-7f), k21, k21, k21, k21), false);
         },
         0, true},
    };
}

class MotorCommandGuardTest : public RegisterBankTest {
protected:
    // Makes a fresh activation. All three fields matter: without the enable flag nothing is
    // guarded, and an old time stamp would let the activation expire. The slave needs an entry, as
    // the pointer is used unchecked.
    void hold(std::uint16_t joint, std::uint8_t slave = kSlave) {
        SlaveState* s = state.slaves.mut(slave);
        s->collision_config.enable = true;
        s->collision_state.collision_active[joint] = true;
        s->collision_state.collision_activated_at[joint] = kx::rt::Clock::now();
    }
    // Counts only requests of kind 'w', so anything else the bank has recorded does not disturb
    // the totals.
    std::size_t writes() const {
        std::size_t n = 0;
        for (const auto& r : bank->requests()) n += r.kind == 'w' ? 1 : 0;
        return n;
    }
    // Builds the call against the fixture's state and sends it at once. Returns an empty string on
    // success, otherwise the error's message, so one comparison covers both outcomes.
    std::string run(const Command& command, std::uint8_t slave = kSlave) {
        Status status = kx::modbus::send_command(state.bus, command(state, slave), kToken);
        return status.ok() ? "" : status.error().message;
    }
};

TEST_F(MotorCommandGuardTest, EachCommandGuardsItsJointsUnlessItAppliesNoForce) {
    for (const GuardCase& c : guard_cases()) {
        // Each case gets a new bank and state, so holds and write counts do not add up. GoogleTest
        // has already called SetUp once, so the fixture must bear the repeat. The checks are
        // EXPECT because a failing ASSERT would leave the loop before TearDown.
        SetUp();
        hold(c.held);
        EXPECT_EQ(run(c.command), c.refused ? refusal(c.held) : "") << c.what;
        EXPECT_EQ(writes(), c.refused ? 0u : 1u) << c.what;
        TearDown();
    }
}

// For slave 250 only the absence of "collision" is checked: some position commands fail there for
// another reason, the missing limits row.
TEST_F(MotorCommandGuardTest, NoCommandIsRefusedWhereProtectionDoesNotLook) {
    for (const GuardCase& c : guard_cases()) {
        // Protection disabled: an activation left from an enabled period blocks nothing.
        SetUp();
        hold(c.held);
        // Undoes just the enable flag that hold() set; the activation stays, and even the cases
        // marked refused must now succeed.
        state.slaves.mut(kSlave)->collision_config.enable = false;
        EXPECT_EQ(run(c.command), "") << c.what;
        // A slave id without an entry is never guarded; its write goes out like any other.
        EXPECT_EQ(run(c.command, 250).find("collision"), std::string::npos) << c.what;
        TearDown();
    }
}

TEST_F(MotorCommandGuardTest, ExpiredActivationIsReleasedAndTheCommandWritten) {
    hold(5);
    // hold() stamped the present time; moving it back 1500 ms puts it past the hold period. The
    // command must then succeed and leave the active flag cleared, with no separate reset.
    state.slaves.mut(kSlave)->collision_state.collision_activated_at[5] =
        kx::rt::Clock::now() - std::chrono::milliseconds(1500);
    EXPECT_EQ(run([](auto& s, auto id) { return set_motor_current_call(s, id, 5, 1.0f); }), "");
    EXPECT_FALSE(state.slaves.at(kSlave).collision_state.collision_active[5]);
    EXPECT_EQ(writes(), 1u);
}

// Which refusal a command gives when it has more than one reason to refuse.
TEST_F(MotorCommandGuardTest, OrderOfTheGuardAndTheCommandsOwnChecks) {
    // Each command breaks two rules at once where it can, and the message tells which check came
    // first.
    struct OrderCase {
        const char* what;
        Command command;
        std::string message;
    };
    const OrderCase cases[] = {
        {"multi joint: guard, then length",
         [](auto& s, auto id) { return multi_joint_control_call(s, id, 0, k20); }, refusal(3)},
        {"kp array carrying force: guard, then length",
         [](auto& s, auto id) {
             // 22 values are one too many, and the 1.0 at joint 4 is force, so both checks would
             // refuse. With zeros, as in the next case, the guard stands aside and the length
             // error appears.
             return set_all_mit_array_call(s, id, MitColumn::Kp, with_at(filled(22, 0), 4, 1.0f));
         },
         refusal(3)},
        {"kp array of zeros: length only",
         [](auto& s, auto id) { return set_all_mit_array_call(s, id, MitColumn::Kp, k20); },
         "kp must have 21 elements"},
        {"position array: guard, then length",
         [](auto& s, auto id) { return set_all_mit_array_call(s, id, MitColumn::Position, k20); },
         refusal(3)},
        {"grouped block: lengths first",
         [](auto& s, auto id) {
             // The kp of 1 would trip the guard, but the lengths are checked before it. Both kd
             // and torque are short, and the message names kd, the earlier list.
             return set_all_mit_params_call(s, id, lists_of(filled(21, 1), k20, k21, k21, k20),
                                            true);
         },
         "kd must have 21 elements"},
        {"hand block: lengths first",
         [](auto& s, auto id) {
             return hand_mit_command_call(
                 s, id, lists_of(filled(21, 1), k21, k21, k21, filled(22, 0)), true);
         },
         "torques must have 21 elements"},
        {"finger index before the guard",
         [](auto& s, auto id) {
             // An index outside 1..4 has no joints to guard, so it is refused before protection is
             // consulted.
             return finger_control_call(s, id, 0, 0, std::span<const float, 4>(k21.data(), 4));
         },
         "finger_index must be 1..4"},
        {"finger MIT index before the guard",
         [](auto& s, auto id) {
             return finger_mit_control_call(s, id, 5, std::span<const float, 20>(k21.data(), 20));
         },
         "finger_index must be 1..4"},
        {"MIT slot joint range before the guard",
         [](auto& s, auto id) {
             // The gains of 1 are force, yet 21 is refused for its range: the id is checked before
             // the guard.
             return set_joint_mit_params_call(s, id, 21, {1, 1, 0, 0, 0});
         },
         "joint_id must be 0..20"},
    };
    // One hold serves every case, as they share this fixture. Joint 3 lies within the all-joint
    // commands, and the zero write count below covers the whole table.
    hold(3);
    for (const OrderCase& c : cases) EXPECT_EQ(run(c.command), c.message) << c.what;
    EXPECT_EQ(writes(), 0u);
}

TEST_F(MotorCommandGuardTest, PositionClampNeedsAnOrderedLimitsRow) {
    // Makes a command for a given motor. The number is captured by value, since the returned
    // lambda is used after this call ends.
    const auto position = [](std::uint16_t motor) {
        return [motor](DeviceState& s, std::uint8_t id) {
            return set_motor_position_call(s, id, motor, 10.0f);
        };
    };
    // No limits row for slave 250: refused for a joint, written for a motor past 20.
    const std::string kNoRow =
        "slave_id 250 has no joint position limits: joint commands need a slave id in 0..247";
    EXPECT_EQ(run(position(0), 250), kNoRow);
    EXPECT_EQ(
        run([](auto& s, auto id) { return set_all_motor_positions_call(s, id, Values{1.0f}); },
            250),
        kNoRow);
    EXPECT_EQ(writes(), 0u);
    // Motor 21 has no limits to look up, and the empty list below has no joint to clamp, so both
    // are written even for slave 250. They are the two writes counted next.
    EXPECT_EQ(run(position(21), 250), "");
    EXPECT_EQ(
        run([](auto& s, auto id) { return set_all_motor_positions_call(s, id, Values{}); }, 250),
        "");
    EXPECT_EQ(writes(), 2u);

    // A hand may report a pair that cannot clamp.
    state.slaves.mut(kSlave)->joint_position_limits[1] = {50.0f, 10.0f};
    EXPECT_EQ(run(position(1)), "min > max, or either was NaN. min = 50, max = 10");
    // Joint 1 gets a usable pair again, so that the three-value list below gets past it and the
    // refusal comes from joint 2's NaN.
    state.slaves.mut(kSlave)->joint_position_limits[1] = {0.0f, 85.0f};
    state.slaves.mut(kSlave)->joint_position_limits[2] = {0.0f, kNan};
    EXPECT_EQ(run([](auto& s, auto id) {
                  return set_all_motor_positions_call(s, id, Values{0, 0, 0});
              }),
              "min > max, or either was NaN. min = 0, max = NaN");
    // Still the two earlier writes: neither bad limits pair let a command out, not even for the
    // joints whose limits were in order.
    EXPECT_EQ(writes(), 2u);
}

}  // namespace
