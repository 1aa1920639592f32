// The command writer carries the collision guard: a command kind that the motor commands do not
// know yet is refused on a held joint before its block is even built, and only a command that
// applies no force or the kit's own motion passes.
#include "zelko/api/motor/command_writer.hpp"

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <string>

#include "register_bank_fixture.hpp"

namespace {

using namespace kx::zelko;
using kx::Status;

constexpr std::uint8_t kSlave = 3;
constexpr std::uint16_t kNewBlockRegister = 1600;
const kx::rt::StopToken kToken;

class CommandWriterTest : public kx::test::RegisterBankTest {
protected:
    void hold(std::uint16_t joint) {
        SlaveState* s = state.slaves.mut(kSlave);
        s->collision_config.enable = true;
        s->collision_state.collision_active[joint] = true;
        s->collision_state.collision_activated_at[joint] = kx::rt::Clock::now();
    }
    // A made-up command on the middle finger's joints.
    std::string write(const DrivenJoints& driven) {
        const Status status = kx::modbus::send_command(
            state.bus,
            command_call(state, kSlave, driven, CommandBlock::once(kNewBlockRegister),
                         [this] {
                             ++builds;
                             return std::array<std::uint16_t, 2>{7, 8};
                         }),
            kToken);
        return status.ok() ? "" : status.error().message;
    }
    std::size_t writes() const {
        std::size_t n = 0;
        for (const auto& r : bank->requests()) n += r.kind == 'w' ? 1 : 0;
        return n;
    }

    int builds = 0;
};

TEST_F(CommandWriterTest, NewCommandKindIsRefusedOnAHeldJointBeforeItsBuild) {
    hold(9);
    EXPECT_EQ(write(DrivenJoints::joints(JointRange{8, 12})),
              "collision protection is active on slave 3 joint 9; reset collision state before "
              "sending regular control commands");
    EXPECT_EQ(builds, 0);
    EXPECT_EQ(writes(), 0u);

    EXPECT_EQ(write(DrivenJoints::joints(JointRange{12, 16})), "");  // another finger
    EXPECT_EQ(write(DrivenJoints::joints(JointRange{8, 12}, /*applies_force=*/false)), "");
    EXPECT_EQ(write(DrivenJoints::joint(9, /*applies_force=*/false)), "");
    EXPECT_EQ(write(DrivenJoints::kit_motion()), "");
    EXPECT_EQ(write(DrivenJoints::of(CommandOrigin::KitMotion, JointRange{8, 12}, true)), "");
    EXPECT_NE(write(DrivenJoints::of(CommandOrigin::Host, std::uint16_t{9}, true)), "");
    EXPECT_EQ(builds, 5);
    EXPECT_EQ(writes(), 5u);
    EXPECT_EQ(bank->requests().back().address, kNewBlockRegister);
}

}  // namespace
