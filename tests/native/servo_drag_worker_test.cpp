// The servo-drag worker against a register bank behind the host slots, from several threads at
// once: hosts that start, update, stop and cancel streams while the worker serves them. What
// must hold: every command goes to a joint that had a stream, a target entry exists exactly
// while its stream does, and the worker ends once the last stream is gone.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <future>
#include <memory>
#include <thread>
#include <vector>

#include "eventually.hpp"
#include "identity_register_bank.hpp"
#include "utils/runtime/runtimes.hpp"
#include "zelko/api/motor/tavi3_block_addresses.hpp"
#include "zelko/api/servo/tavi3_servo_drag.hpp"
#include "zelko/device.hpp"

namespace {

using namespace kx;
using namespace kx::zelko;

class ServoDragWorkerTest : public ::testing::Test {
protected:
    // The bank is attached to the host slots before the context exists, so requests made through
    // this context find it there. Each test gets its own bank and device state, which keeps
    // recorded commands from leaking between tests.
    void SetUp() override {
        bank = std::make_shared<test::RegisterBank>();
        test::RegisterBank::attach(bank);
        context = make_device_context(default_device_state());
    }
    // The wait is an EXPECT and not an ASSERT, so a worker that fails to end still lets the detach
    // below run.
    void TearDown() override {
        // The worker must be gone before the bank's slots are.
        EXPECT_TRUE(test::eventually([&] { return !worker_running(); }));
        test::RegisterBank::detach();
    }

    // Reads the flag under the device lock. A lock that fails also reads as "not running".
    bool worker_running() {
        auto guard = context->lock(token);
        return guard.ok() && (*guard)->servo.servo_drag_worker_running;
    }

    // Turns the callback-style start into a blocking call. The promise lives on this stack frame
    // and the callback holds it by reference, so the function must not return before the outcome
    // has arrived. The default interval of 1 ms keeps the worker busy.
    Status start(std::uint16_t joint, float target, std::uint64_t interval_ms = 1) {
        std::promise<Status> started;
        start_servo_drag(context,
                         {.slave_id = 1,
                          .joint_id = joint,
                          .target_pos = target,
                          .kp = 1.0f,
                          .kd = 0.1f,
                          .interval_ms = interval_ms,
                          .idle_timeout_ms = 0},
                         token, rt::main_runtime(),
                         [&started](Status outcome) { started.set_value(std::move(outcome)); });
        return started.get_future().get();
    }

    // Holds the device lock for the whole cancel and gives it back on return; a failed lock is
    // reported as the cancel's own error.
    Status cancel(std::uint16_t joint) {
        auto guard = context->lock(token);
        if (!guard.ok()) return std::move(guard).error();
        return cancel_servo_drag(**guard, 1, joint);
    }

    // The joint of each command, in the order the bank lists its requests: the first value written
    // to the command register is the joint id. Other writes and reads are passed over.
    std::vector<std::uint16_t> commanded_joints() {
        std::vector<std::uint16_t> joints;
        for (const auto& r : bank->requests()) {
            if (r.kind == 'w' && r.address == kJointMitCommandRegister) {
                joints.push_back(r.values.at(0));
            }
        }
        return joints;
    }

    std::shared_ptr<test::RegisterBank> bank;
    std::shared_ptr<DeviceContext> context;
    rt::StopToken token;
};

TEST_F(ServoDragWorkerTest, StreamsComeAndGoWhileHostsUpdateThem) {
    constexpr std::uint16_t kJoints[] = {2, 5, 9};
    std::atomic<bool> done{false};
    std::vector<std::thread> updaters;
    for (std::uint16_t joint : kJoints) {
        updaters.emplace_back([&, joint] {
            float target = 0.0f;
            while (!done.load()) {
                // Refused while the pair has no stream; never blocks on the bus.
                (void)update_servo_drag(*context->servo_drag_targets(), 1, joint, target);
                // Sweeps 0, 0.5 and so on up to 40.5, then starts again at 0.
                target = target > 40.0f ? 0.0f : target + 0.5f;
                std::this_thread::yield();
            }
        });
    }
    // Each round starts all three joints, cancels one and stops the next, leaving the third
    // streaming. Round 0 cancels 2, stops 5 and leaves 9, so round 1 starts joint 9 while its
    // stream is still there.
    for (int round = 0; round < 40; ++round) {
        for (std::uint16_t joint : kJoints) ASSERT_TRUE(start(joint, 10.0f).ok());
        std::this_thread::sleep_for(std::chrono::milliseconds(3));
        ASSERT_TRUE(cancel(kJoints[round % 3]).ok());
        {
            auto guard = context->lock(token);
            ASSERT_TRUE(guard.ok());
            ASSERT_TRUE(stop_servo_drag(**guard, 1, kJoints[(round + 1) % 3], 1.0f, token).ok());
        }
    }
    // Round 39 cancelled joint 2 already, so this also requires that cancelling a pair without a
    // stream succeeds.
    for (std::uint16_t joint : kJoints) ASSERT_TRUE(cancel(joint).ok());
    done = true;
    for (auto& t : updaters) t.join();

    // Once the worker has ended, no further command can join the list read next.
    ASSERT_TRUE(test::eventually([&] { return !worker_running(); }));
    const std::vector<std::uint16_t> joints = commanded_joints();
    // A loose floor of about one command per round, so that a slow machine does not fail the test.
    EXPECT_GT(joints.size(), 40u);
    for (std::uint16_t j : joints) EXPECT_TRUE(j == 2 || j == 5 || j == 9) << j;
    for (std::uint16_t joint : kJoints) {
        EXPECT_FALSE(update_servo_drag(*context->servo_drag_targets(), 1, joint, 0.0f).ok())
            << "no stream, no cached target";
    }
    auto guard = context->lock(token);
    ASSERT_TRUE(guard.ok());
    EXPECT_TRUE((*guard)->servo.servo_drag_streams.empty());
}

TEST_F(ServoDragWorkerTest, ALongIntervalDoesNotKeepTheWorkerFromANewStreamOrFromEnding) {
    // With the largest interval there is one command at once and then none for the rest of the
    // test, so a count of exactly one shows that the worker has served the stream.
    ASSERT_TRUE(start(3, 10.0f, UINT64_MAX).ok());
    ASSERT_TRUE(test::eventually([&] { return commanded_joints().size() == 1; }));
    ASSERT_TRUE(start(4, 20.0f, 2).ok());  // wakes the worker asleep for good
    ASSERT_TRUE(test::eventually([&] {
        std::size_t fours = 0;
        for (std::uint16_t j : commanded_joints()) fours += j == 4;
        // Five commands show that joint 4 keeps its own 2 ms pace; one alone could come from the
        // wake-up itself.
        return fours >= 5;
    }));
    ASSERT_TRUE(cancel(4).ok());
    // Cancelled last on purpose: with joint 4 gone, only the stream with the endless interval is
    // left, and the worker must still notice its removal and end.
    ASSERT_TRUE(cancel(3).ok());
    EXPECT_TRUE(test::eventually([&] { return !worker_running(); }));
}

}  // namespace
