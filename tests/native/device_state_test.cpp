/*
 * Exercises the per-device context from its default values to a probe on the line. Per-slave
 * entries live in the context itself and are reached under its lock, while the collision snapshot,
 * auto-clear times and drag targets sit behind shared handles that work without it. Cached motor
 * statuses take their sequence numbers from one counter per context, and slave locks come from a
 * registry shared by the whole process. The probe tests script a fake wire, or store a host read
 * callable that takes its place, and inspect the requests that went out.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <limits>
#include <memory>
#include <thread>
#include <vector>

#include "fake_wire_device.hpp"
#include "modbus/device_ctx.hpp"
#include "modbus/host_slots.hpp"
#include "modbus_fake_wire.hpp"
#include "readable_spans.hpp"
#include "zelko/api/device_info/device_info.hpp"
#include "zelko/device.hpp"
#include "zelko/slave_lock_registry.hpp"

namespace {

using kx::proto::ZelkoHardwareType;
using kx::proto::ZelkoProtocolType;
using kx::rt::Clock;
using kx::rt::StopToken;
using namespace kx::zelko;
using namespace kx::test;

// Only the positions are filled; the value passed in serves as a mark that tells one stored status
// from another.
Tavi3MotorStatusData status_with_position(float p) {
    Tavi3MotorStatusData s;
    s.positions.assign(kJointCount, p);
    return s;
}

TEST(DeviceState, NewContextHasTheConstructionValues) {
    const DeviceState s = default_device_state();
    EXPECT_EQ(s.protocol_type, ZelkoProtocolType::Auto);
    EXPECT_EQ(s.bus.link, nullptr);
    EXPECT_EQ(s.bus.slave_id, 0);
    EXPECT_EQ(s.baudrate, 0u);
    EXPECT_TRUE(s.port_name.empty());
    EXPECT_EQ(s.motion.motion_session, 0u);
    EXPECT_EQ(s.status_sequence, 0u);
    EXPECT_EQ(s.servo.servo_lpf_alpha, 1.0f);
    EXPECT_EQ(s.servo.servo_damping_omega, 20.0f);
    EXPECT_EQ(s.servo.servo_filter_mode, 0);
    EXPECT_FALSE(s.servo.servo_drag_worker_running);
    EXPECT_TRUE(s.servo.servo_drag_streams.empty());

    const JointLimitRow& row = default_joint_position_limits();
    EXPECT_EQ(row[0], (JointLimit{-15.0f, 15.0f}));
    EXPECT_EQ(row[12], (JointLimit{-15.0f, 15.0f}));
    EXPECT_EQ(row[15], (JointLimit{0.0f, 85.0f}));
    EXPECT_EQ(row[16], (JointLimit{0.0f, 50.0f}));
    EXPECT_EQ(row[18], (JointLimit{0.0f, 85.0f}));
    EXPECT_EQ(row[19], (JointLimit{0.0f, 110.0f}));
    EXPECT_EQ(row[20], (JointLimit{0.0f, 115.0f}));

    // The first four ids have entries of their own, with 247 the last. Ids 248 and 255 have none
    // and must read as the same defaults.
    for (int slave : {0, 1, 126, 247, 248, 255}) {
        SCOPED_TRACE(slave);
        const auto id = static_cast<std::uint8_t>(slave);
        const SlaveState& entry = s.slaves.at(id);
        const SlaveSettings& ss = entry.slave_settings;
        EXPECT_EQ(ss.hw_type, ZelkoHardwareType::Tavi3Vexar);
        EXPECT_EQ(ss.touch_vendor, kx::proto::TouchVendor::Unknown);
        EXPECT_FALSE(entry.touch.touch_data_mode.has_value()) << "not read yet";
        EXPECT_FALSE(entry.touch.matrix_point_counts.has_value());
        EXPECT_FALSE(entry.touch.matrix_enabled_mask.has_value());
        EXPECT_EQ(entry.joint_position_limits, row);
        const CollisionProtectionConfig& c = entry.collision_config;
        EXPECT_FALSE(c.enable);
        EXPECT_EQ(c.source, CollisionDetectionSource::HardwareOnly);
        EXPECT_EQ(c.max_position_error, 15.0f);
        EXPECT_EQ(c.max_current, 800.0f);
        EXPECT_EQ(c.debounce_time_ms, 100u);
        EXPECT_EQ(c.max_cached_status_age_ms, 50u);
        EXPECT_EQ(c.strategy, CollisionProtectionStrategy::SoftStop);
        EXPECT_EQ(c.auto_clear_time_ms, 1000u);
        EXPECT_EQ(entry.collision_state.sampling_period_ms, 16.7f);
        EXPECT_EQ(s.shared.auto_clear_times->get(id), 1000u);
        EXPECT_FALSE(s.shared.collision_snapshot->get(id, 20).collision_active);
        EXPECT_FALSE(entry.motor_status_cache.has_value());
    }
}

TEST(DeviceState, SlaveIdsAbove247HaveNoEntryWritesDropReadsGiveDefaults) {
    DeviceState s = default_device_state();
    for (int slave = 0; slave < 256; ++slave) {
        const auto id = static_cast<std::uint8_t>(slave);
        // For ids above 247 mut returns null and the block is skipped, whereas the two shared
        // setters below are called with all 256 ids and must drop the surplus ones themselves.
        if (SlaveState* entry = s.slaves.mut(id)) {
            entry->slave_settings.hw_type = ZelkoHardwareType::Tavi3TolinTouch;
            entry->collision_state.sampling_period_ms = 5.0f;
        }
        s.shared.auto_clear_times->set(id, 7);
        s.shared.collision_snapshot->set(id, 3, {Clock::now(), true});
    }
    EXPECT_EQ(s.slaves.at(247).slave_settings.hw_type, ZelkoHardwareType::Tavi3TolinTouch);
    // The addresses are compared, not the contents: the function has to hand out the slave's own
    // row, so that changed limits take effect.
    EXPECT_EQ(joint_limit_row(s, 247), &s.slaves.at(247).joint_position_limits);
    for (int slave = 248; slave < 256; ++slave) {
        const auto id = static_cast<std::uint8_t>(slave);
        EXPECT_EQ(s.slaves.mut(id), nullptr);
        // at() answers an unknown id with defaults, but this lookup returns null. The difference
        // lets a caller tell a slave without an entry from one that still has its default limits.
        EXPECT_EQ(joint_limit_row(s, id), nullptr) << "the motor operations refuse it";
        EXPECT_EQ(s.slaves.at(id).slave_settings.hw_type, ZelkoHardwareType::Tavi3Vexar);
        // The real entries were all set to 5.0 above, so 16.7 here shows that the fallback entry
        // was not written along with them.
        EXPECT_EQ(s.slaves.at(id).collision_state.sampling_period_ms, 16.7f);
        EXPECT_EQ(snapshot_auto_clear_time_ms(*s.shared.auto_clear_times, id), 1000u);
        EXPECT_FALSE(s.shared.collision_snapshot->get(id, 3).collision_active);
    }
    EXPECT_EQ(s.shared.collision_snapshot->get(0, 21).collision_active, false) << "joint past 20";
}

TEST(DeviceState, TwoContextsShareNothing) {
    DeviceState a = default_device_state();
    DeviceState b = default_device_state();
    // One change is made in the context itself and two behind shared handles. The handles are
    // pointers, so two contexts could end up with the same object; the last check compares them
    // directly.
    a.slaves.mut(3)->joint_position_limits.at(0) = {-1.0f, 1.0f};
    a.shared.auto_clear_times->set(3, 5);
    a.shared.collision_snapshot->set(3, 0, {Clock::now(), true});
    EXPECT_EQ(b.slaves.at(3).joint_position_limits, default_joint_position_limits());
    EXPECT_EQ(b.shared.auto_clear_times->get(3), 1000u);
    EXPECT_FALSE(b.shared.collision_snapshot->get(3, 0).collision_active);
    EXPECT_NE(a.shared.servo_drag_targets, b.shared.servo_drag_targets);
}

TEST(MotorStatusCache, SequenceCountsPerContextAndSkipsZero) {
    DeviceState s = default_device_state();
    store_motor_status(s, 1, status_with_position(1.0f));
    // The counter belongs to the context, not to the slave, so the first status of slave 2 gets
    // number 2.
    store_motor_status(s, 2, status_with_position(2.0f));
    EXPECT_EQ(s.slaves.at(1).motor_status_cache->sequence, 1u);
    EXPECT_EQ(s.slaves.at(2).motor_status_cache->sequence, 2u);

    // A status for a slave without an entry is dropped before it uses up a number, so the counter
    // stays at 2.
    store_motor_status(s, 248, status_with_position(3.0f));
    EXPECT_EQ(s.status_sequence, 2u);
    EXPECT_FALSE(cached_motor_status(s, 248, Clock::duration::max()).has_value());

    // The next increment wraps the counter to 0. That number must be passed over, because a reset
    // collision state holds 0 as its last sequence and a status numbered 0 would look already
    // seen; the store therefore gets 1.
    s.status_sequence = std::numeric_limits<std::uint64_t>::max();
    store_motor_status(s, 1, status_with_position(4.0f));
    EXPECT_EQ(s.slaves.at(1).motor_status_cache->sequence, 1u);
    EXPECT_EQ(s.slaves.at(1).motor_status_cache->status.positions[0], 4.0f);
}

TEST(MotorStatusCache, FreshnessBoundaryCountsAsFresh) {
    DeviceState s = default_device_state();
    EXPECT_FALSE(cached_motor_status(s, 1, Clock::duration::max()).has_value());
    store_motor_status(s, 1, status_with_position(1.0f));
    // The instant is read back from the entry instead of taken from the clock, which makes the
    // ages of 50 and 51 ms below exact.
    const Instant stored = s.slaves.at(1).motor_status_cache->read_at;
    using std::chrono::milliseconds;
    EXPECT_TRUE(cached_motor_status(s, 1, milliseconds(50), stored + milliseconds(50)).has_value());
    EXPECT_FALSE(
        cached_motor_status(s, 1, milliseconds(50), stored + milliseconds(51)).has_value());
    // The largest duration stands for no age limit. It has to be compared with the age, since
    // adding it to read_at would overflow.
    EXPECT_TRUE(cached_motor_status(s, 1, Clock::duration::max(), stored + std::chrono::hours(24))
                    .has_value());
    EXPECT_TRUE(cached_motor_status(s, 1, milliseconds(0), stored - milliseconds(5)).has_value())
        << "a clock reading before read_at counts as age zero";
    EXPECT_TRUE(s.slaves.at(1).motor_status_cache.has_value()) << "a stale entry stays";
}

TEST(SharedState, SnapshotClearAndAutoClearTimes) {
    auto snapshot = std::make_shared<CollisionSnapshot>();
    snapshot->set(5, 7, {Clock::now(), true});
    // Clearing has to remove the instant together with the flag, so that no entry is left inactive
    // but still dated.
    clear_snapshot_collision(*snapshot, 5, 7);
    const SnapshotEntry e = snapshot->get(5, 7);
    EXPECT_FALSE(e.collision_active);
    EXPECT_FALSE(e.activated_at.has_value());

    AutoClearTimes times;
    times.set(4, 250);
    EXPECT_EQ(snapshot_auto_clear_time_ms(times, 4), 250u);
    // Id 255 has no slot and gives the default of 1000 ms, which keeps auto-clear working; a
    // fallback of 0 would mean held until reset.
    EXPECT_EQ(snapshot_auto_clear_time_ms(times, 255), 1000u);
}

TEST(DeviceContext, LockTryLockAndSharedHandles) {
    auto ctx = default_device_context();
    auto guard = ctx->lock(StopToken{});
    // Stops the test on failure, since the lines below dereference the guard.
    ASSERT_TRUE(guard.ok());
    // The context hands out the same objects that the locked state holds. If they were copies, a
    // query made without the lock would never see what the lock holder writes.
    EXPECT_EQ((*guard)->shared.collision_snapshot, ctx->collision_snapshot());
    EXPECT_EQ((*guard)->shared.auto_clear_times, ctx->auto_clear_times());
    EXPECT_EQ((*guard)->shared.servo_drag_targets, ctx->servo_drag_targets());
    EXPECT_FALSE(ctx->try_lock().has_value());
    // The shared handles work while the context is locked.
    ctx->auto_clear_times()->set(1, 3);
    EXPECT_EQ((*guard)->shared.auto_clear_times->get(1), 3u);
    // Released by hand so that the next try_lock can succeed while the guard object is still in
    // scope.
    guard->unlock();
    EXPECT_TRUE(ctx->try_lock().has_value());
}

TEST(DeviceContext, ModbusStateCarriesItsTransport) {
    auto wire = std::make_unique<FakeWire>();
    // Taken before the wire moves into the client, which then owns it. The pointer is good only as
    // long as the state holding that client lives.
    FakeWire* line = wire.get();
    // The client is built for slave 1 while the state is made for 0x7E, so the request below shows
    // which of the two ids is used.
    auto client = std::make_unique<kx::modbus::ModbusRtuClient>(std::move(wire), 1);
    DeviceState s = modbus_device_state("/dev/ttyUSB0", 5000000, 0x7E, std::move(client));
    EXPECT_EQ(s.port_name, "/dev/ttyUSB0");
    EXPECT_EQ(s.baudrate, 5000000u);
    EXPECT_EQ(s.protocol_type, ZelkoProtocolType::Modbus);
    EXPECT_EQ(s.bus.slave_id, 0x7E);
    // The client addresses the active slave: a call for it selects nothing and reaches it.
    line->script({Answer{read_reply(0x7E, 3, {1})}});
    EXPECT_TRUE(kx::modbus::read_holding_registers(s.bus, 0x7E, 0, 1, StopToken{}).ok());
    // The first byte of an RTU frame is the slave address.
    EXPECT_EQ(line->requests().at(0)[0], 0x7E);
}

TEST(SlaveLockRegistry, OneEntryPerSlaveIdForTheWholeProcess) {
    auto first = acquire_slave_lock(5, StopToken{});
    ASSERT_TRUE(first.ok());
    std::shared_ptr<SlaveLockEntry> from_thread;
    // The thread is joined within the same statement, so its result is complete and visible before
    // the comparison.
    std::thread([&] { from_thread = *acquire_slave_lock(5, StopToken{}); }).join();
    EXPECT_EQ(*first, from_thread);
    EXPECT_NE(*first, *acquire_slave_lock(6, StopToken{}));

    auto entry = (*first)->lock(StopToken{});
    ASSERT_TRUE(entry.ok());
    // There are two levels of locking: the registry entry's lock gives access to the shared
    // control, and the control's own mutex guards its state and callbacks. Copying the handle
    // keeps the control alive, and as it is declared before the lock_guard, the mutex is released
    // before the handle goes.
    std::shared_ptr<DfuControl> control = **entry;
    std::lock_guard lock(control->mutex);
    EXPECT_EQ(control->state, kx::proto::DfuState::Idle);
    EXPECT_EQ(control->state_callback, nullptr);
    EXPECT_EQ(control->progress_callback, nullptr);
}

TEST(SlaveLockRegistry, StoppedTokenGivesCancelledOnlyWhenItMustWait) {
    // The token is stopped before the call, so success shows that a free mutex is taken without
    // looking at the token first.
    const StopToken stopped = StopToken::root();
    stopped.request_stop();
    // The registry mutex is free: the immediate path wins.
    EXPECT_TRUE(acquire_slave_lock(9, stopped).ok());
}

// ---- presence probe
// ------------------------------------------------------------------------------

class ProbeTest : public ::testing::Test {
protected:
    // The callable slot is global to the process. One left over from another test would divert the
    // probe away from the fake wire, so it is emptied before and after each test.
    void SetUp() override {
        kx::host::modbus_read_holding_slot().clear();
        state = fake_wire_device_state(wire);
    }
    void TearDown() override { kx::host::modbus_read_holding_slot().clear(); }
    DeviceState state;
    FakeWire* wire = nullptr;
};

TEST_F(ProbeTest, NonZeroRegister108MeansAHand) {
    struct Case {
        const char* name;
        std::optional<Answer> answer;
        std::optional<std::uint16_t> expected;
    };
    // The probe has three outcomes: a word, no value, or an error. Zero, an empty reply, an
    // exception and silence all count as no value, so a scan over ids can go on; the word itself
    // is returned unchanged.
    const std::vector<Case> cases = {
        {"answers 0x7E", Answer{read_reply(0x7E, 3, {0x7E})}, 0x7E},
        {"answers 0", Answer{read_reply(0x7E, 3, {0})}, std::nullopt},
        {"answers no words", Answer{read_reply(0x7E, 3, {})}, std::nullopt},
        {"exception", Answer{exception_reply(0x7E, 3, 2)}, std::nullopt},
        {"silence", std::nullopt, std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The second answer would satisfy a retry with the value 1. A probe that tried again after
        // a failure would show up both in its result and in the request count.
        wire->script({c.answer, Answer{read_reply(0x7E, 3, {1})}});
        // The wire keeps its requests across the rows, so the count is taken as a difference.
        const std::size_t before = wire->requests().size();
        auto r = probe_slave_id(state, 0x7E, std::chrono::seconds(2), StopToken{});
        ASSERT_TRUE(r.ok()) << r.error().message;
        EXPECT_EQ(*r, c.expected);
        ASSERT_EQ(wire->requests().size() - before, 1u) << "one attempt";
        // The whole frame is compared, which fixes the address 108, the count of one word and the
        // slave id together.
        const Bytes req = wire->requests().back();
        EXPECT_EQ(req,
                  kx::modbus::encode_rtu_request(kx::modbus::ReadHoldingRegisters{108, 1}, 0x7E));
    }
}

TEST_F(ProbeTest, DeadlineDuringTheAttemptIsATimeOut) {
    // Running out of time is reported as an error, unlike a silent slave within a longer limit,
    // which gives an empty success.
    auto r = probe_slave_id(state, 0x7E, std::chrono::milliseconds(30), StopToken{});
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().kind, kx::ErrorKind::TimedOut);
    // The deadline, set before the request went out, bounds the wait for the answer; the
    // attempt's own bound of 100 ms would reach past it.
    ASSERT_EQ(wire->request_times().size(), 1u);
    // Compares the deadline handed to the wire, not the time that passed, so a slow machine does
    // not make the test fail.
    EXPECT_LE(ms(wire->latest_read_deadline() - wire->request_times().front()), 30.0)
        << "ended before the 100 ms bound (ms after the request)";

    const StopToken stopped = StopToken::root();
    stopped.request_stop();
    // A stop comes back as an error as well, so the caller does not mistake a cancelled probe for
    // an empty address.
    auto c = probe_slave_id(state, 0x7E, std::chrono::seconds(1), stopped);
    ASSERT_FALSE(c.ok());
    EXPECT_TRUE(c.error().is_cancelled());
}

TEST_F(ProbeTest, GoesThroughTheHostReadCallableWhenOneIsStored) {
    kx::host::modbus_read_holding_slot().set(
        [](std::uint8_t slave, std::uint16_t address,
           std::uint16_t count) -> kx::Result<std::vector<std::uint16_t>> {
            if (address != 108 || count != 1) return kx::Error::runtime("unexpected");
            // The word returned is the slave id received, so the result 0x7F proves that the id
            // reached the callable. The stub's error for a wrong address or count would surface as
            // an empty result and fail the comparison.
            return std::vector<std::uint16_t>{slave};
        });
    auto r = probe_slave_id(state, 0x7F, StopToken{});
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(*r, std::optional<std::uint16_t>{0x7F});
    kx::host::modbus_read_holding_slot().set(
        [](std::uint8_t, std::uint16_t, std::uint16_t) -> kx::Result<std::vector<std::uint16_t>> {
            return kx::Error::runtime("ValueError: boom");
        });
    auto failed = probe_slave_id(state, 0x7F, StopToken{});
    ASSERT_TRUE(failed.ok()) << "a failed read is no answer, not an error";
    EXPECT_FALSE(failed->has_value());
    // Covers both probes: even after the callable failed, the probe must not fall back to the
    // device's own line.
    EXPECT_TRUE(wire->requests().empty());
}

}  // namespace
