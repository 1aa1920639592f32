// The detection step against a scripted world: statuses handed out by a stand-in for the bulk
// read (filed in the status cache at the test clock's instant), a clock the test moves, and a
// link that records the protection command and can be slow, fail or ignore its token.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "log_capture.hpp"
#include "made_again.hpp"
#include "modbus/register_link.hpp"
#include "transport_slots.hpp"
#include "utils/runtime/sleep.hpp"
#include "zelko/api/collision/tavi3_collision.hpp"
#include "zelko/api/collision/tavi3_collision_detection.hpp"
#include "zelko/device.hpp"
#include "zelko/state/motor_status_cache.hpp"

namespace {

using namespace kx::zelko;
using namespace std::chrono_literals;
using kx::Error;
using kx::Result;
using kx::log::Level;
using kx::rt::Clock;
using kx::rt::StopToken;
using kx::test::LogCapture;

constexpr const char* kTarget = "kx_tavi3_sdk::zelko::api::tavi3_trajectory";
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
// The one status bit these tests use as the stall flag; a status of 0x0001 must not count as a
// stall.
constexpr std::uint16_t kStall = 0x0100;

// What the protection command meets on the bus.
struct LinkScript {
    // Guards the fields below. A transfer holds it only to record the write and copy its orders,
    // and again to answer, never while it waits.
    std::mutex mutex;
    std::vector<kx::modbus::WriteMultipleRegisters> writes;
    Clock::duration delay{};
    bool honours_token = true;  // a Modbus RTU attempt does; a host callable does not
    std::optional<Error> failure;
    bool stopped_by_token = false;  // the last write's wait was ended by its token

    std::vector<kx::modbus::WriteMultipleRegisters> taken() {
        std::lock_guard lock(mutex);
        return writes;
    }
};

// Plays a bus that follows its script. It keeps the script by shared pointer, so the test can
// still change the orders and read the writes after the link has been moved into the device state.
class ScriptedLink : public kx::modbus::RegisterLink {
public:
    explicit ScriptedLink(std::shared_ptr<LinkScript> script) : script_(std::move(script)) {}

    Result<std::vector<std::uint16_t>> transfer(const kx::modbus::RegisterCall& call,
                                                const StopToken& token) override {
        Clock::duration delay;
        bool honours;
        {
            std::lock_guard lock(script_->mutex);
            // A write is recorded before the wait, so it shows up in the script even when the
            // transfer later fails or is stopped. Requests of other kinds are answered but not
            // recorded.
            if (const auto* w = std::get_if<kx::modbus::WriteMultipleRegisters>(&call.request)) {
                script_->writes.push_back(*w);
            }
            delay = script_->delay;
            honours = script_->honours_token;
        }
        // With the token honoured, a stop ends the wait early and the transfer reports a
        // cancellation. Without it the full delay passes whatever the token says, and the scripted
        // answer comes late.
        if (honours) {
            if (kx::rt::sleep_for(delay, token) == kx::rt::WaitOutcome::Interrupted) {
                std::lock_guard lock(script_->mutex);
                script_->stopped_by_token = true;
                return Error::cancelled();
            }
        } else {
            std::this_thread::sleep_for(delay);
        }
        std::lock_guard lock(script_->mutex);
        // A scripted failure is handed back only after the delay, so a case can combine the two.
        if (script_->failure) return *script_->failure;
        return std::vector<std::uint16_t>{};
    }

private:
    std::shared_ptr<LinkScript> script_;
};

// A status of all joints at `position` degrees with no current and no flag.
Tavi3MotorStatusData quiet_status(float position = 0.0f) {
    Tavi3MotorStatusData s;
    s.statuses.assign(kJointCount, 0);
    s.errors.assign(kJointCount, 0);
    s.velocities.assign(kJointCount, 0.0f);
    s.positions.assign(kJointCount, position);
    s.currents.assign(kJointCount, 0.0f);
    return s;
}

Tavi3MotorStatusData stalled(std::uint16_t joint, bool stall = true) {
    Tavi3MotorStatusData s = quiet_status();
    // The status without a stall is 0x0001 rather than 0, so a check for any nonzero status
    // instead of the stall bit would fail the tests.
    s.statuses[joint] = stall ? kStall : 0x0001;
    return s;
}

// Each test drives the detection step through two replaced services, the status read and the
// clock. The step sees time pass only when a test moves `now`, while the delays of the link are
// spent in real time.
class CollisionDetectionTest : public ::testing::Test {
protected:
    void SetUp() override {
        kx::test::clear_transport_slots();
        ASSERT_TRUE(LogCapture::install());
        LogCapture::clear();
        // The state must exist before configure() runs, because the configuration is stored in it.
        // The two lambdas refer to the fixture, so later changes to `now` or `next_status` take
        // effect without setting the services again.
        new_state();
        services.read_motor_status = [this](DeviceState& s, std::uint8_t slave,
                                            const StopToken& token) {
            return read_status(s, slave, token);
        };
        services.now = [this] { return now; };
        configure([](CollisionProtectionConfig&) {});
    }

    // A context as new, its bus the scripted link.
    void new_state() {
        // Collision histories, the cached status and the configuration all go with the old state,
        // so a test that calls this must configure again afterwards. The script is shared and
        // keeps the writes recorded so far.
        state = default_device_state();
        state.bus.link = std::make_unique<ScriptedLink>(link);
    }

    // Enabled protection on slave 1, changed by `edit`.
    template <class F>
    void configure(F edit) {
        // Starts from the defaults at each call, so settings from an earlier configure() do not
        // carry over.
        CollisionProtectionConfig c;
        c.enable = true;
        edit(c);
        set_collision_protection_config(state, kSlave, c);
    }

    // The stand-in for the bulk read: hands out `next_status`, files it like the real read does.
    Result<Tavi3MotorStatusData> read_status(DeviceState& s, std::uint8_t slave,
                                             const StopToken& token) {
        // Counts attempts, including cancelled and failed ones, so a count of 0 proves that the
        // step never asked for a status.
        ++reads;
        if (token.stop_requested()) return Error::cancelled();
        if (read_failure) return *read_failure;
        if (!files_its_read) return next_status;
        store_motor_status(s, slave, next_status);
        // The read time is overwritten with the test's clock so that the age of the sample is
        // measured in the same time as `now`. Left on another clock, the reuse limits could not be
        // tested to the nanosecond.
        if (SlaveState* entry = s.slaves.mut(slave)) entry->motor_status_cache->read_at = now;
        return next_status;
    }

    // A new sample in the cache now, as if the bulk read had just run.
    void file_sample(const Tavi3MotorStatusData& status) {
        store_motor_status(state, kSlave, status);
        // Sets the read time without a null check, which holds because kSlave has an entry in the
        // default state.
        state.slaves.mut(kSlave)->motor_status_cache->read_at = now;
    }

    Result<bool> step(std::vector<std::uint16_t> joints, std::vector<float> planned,
                      std::vector<float> kp = {}, std::vector<float> kd = {},
                      std::uint8_t slave = kSlave) {
        // Empty gains are replaced by 1.0 and 0.1 for each joint, so a case about mismatched gain
        // lengths cannot go through this helper and has to call the detection step itself.
        if (kp.empty()) kp.assign(joints.size(), 1.0f);
        if (kd.empty()) kd.assign(joints.size(), 0.1f);
        return collision_detection_step(state, slave, joints, kp, kd, planned, services, token);
    }

    // The step's records, in order. A command the link answers at once may still take the time
    // of the slow or the timed-out record on a loaded machine: such a record says nothing of the
    // case, and is left out unless the case asks for it.
    std::vector<std::string> records(bool with_timing = false) const {
        bool prompt_link = false;
        {
            std::lock_guard lock(link->mutex);
            prompt_link = link->delay == Clock::duration::zero();
        }
        std::vector<std::string> out;
        // The level is checked here for each record, left out or not, so the tests that compare
        // only texts still notice a message that is no longer a warning.
        for (const auto& r : LogCapture::records_for(kTarget)) {
            EXPECT_EQ(r.level, Level::Warn) << r.message;
            const bool timing = r.message.find(" completed slowly in ") != std::string::npos ||
                                r.message.find(" timed out after ") != std::string::npos;
            if (timing && prompt_link && !with_timing) continue;
            out.push_back(r.message);
        }
        return out;
    }

    // The reference points into the current state; do not hold it across new_state(), which
    // replaces that state.
    CollisionState& cs() { return state.slaves.mut(kSlave)->collision_state; }

    static constexpr std::uint8_t kSlave = 1;
    DeviceState state;
    std::shared_ptr<LinkScript> link = std::make_shared<LinkScript>();
    DetectionServices services;
    StopToken token = StopToken::root();
    Instant now = Clock::now();
    Tavi3MotorStatusData next_status = quiet_status();
    std::optional<Error> read_failure;
    bool files_its_read = true;
    int reads = 0;
};

void expect_untouched(const CollisionState& cs) {
    // Compares with a default-constructed state instead of written-out numbers, so a new default
    // needs no change here. The sample time and sequence show that the step did not even take note
    // of a sample.
    const CollisionState fresh;
    EXPECT_EQ(cs.collision_active, fresh.collision_active);
    EXPECT_EQ(cs.last_examined_sequence, fresh.last_examined_sequence);
    EXPECT_EQ(cs.violation_history, fresh.violation_history);
    EXPECT_EQ(cs.sampling_period_ms, fresh.sampling_period_ms);
    EXPECT_FALSE(cs.last_sample_time.has_value());
    EXPECT_EQ(cs.last_sample_sequence, 0u);
}

// --- skipped steps -----------------------------------------------------------------------------

TEST_F(CollisionDetectionTest, SkippedStepsReadNothingAndChangeNothing) {
    struct Case {
        const char* name;
        std::uint8_t slave;
        bool enable;
        std::vector<std::uint16_t> joints;
        std::vector<float> kp, kd, planned;
        std::vector<std::string> records;
    };
    const Case cases[] = {
        {"disabled", 1, false, {3}, {1.0f}, {0.1f}, {10.0f}, {}},
        {"no entry",
         248,
         true,
         {3},
         {1.0f},
         {0.1f},
         {10.0f},
         {"Collision detection skipped: invalid slave_id 248"}},
        {"kp longer",
         1,
         true,
         {3},
         {1.0f, 1.0f},
         {0.1f},
         {10.0f},
         {"Collision detection skipped: active_joints length 1 does not match planned_positions "
          "length 1, kp 2, or kd 1"}},
        {"planned shorter",
         1,
         true,
         {3, 4},
         {1.0f, 1.0f},
         {0.1f, 0.1f},
         {10.0f},
         {"Collision detection skipped: active_joints length 2 does not match planned_positions "
          "length 1, kp 2, or kd 2"}},
    };
    // With no debounce, this stalled sample would be confirmed at once, so a step that failed to
    // skip would return true, mark joint 3 and write to the link.
    next_status = stalled(3);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        LogCapture::clear();
        reads = 0;
        configure([&](CollisionProtectionConfig& cfg) {
            cfg.enable = c.enable;
            cfg.debounce_time_ms = 0;
        });
        // Called directly so that the gain vectors reach the step exactly as listed, with their
        // wrong lengths.
        auto hit = collision_detection_step(state, c.slave, c.joints, c.kp, c.kd, c.planned,
                                            services, token);
        ASSERT_TRUE(hit.ok());
        EXPECT_FALSE(*hit);
        EXPECT_EQ(reads, 0);
        EXPECT_EQ(records(), c.records);
        // This looks at slave 1 in each case, so for slave 248 it shows that the step did not fall
        // back on another slave's state.
        expect_untouched(cs());
        EXPECT_TRUE(link->taken().empty());
    }
}

TEST_F(CollisionDetectionTest, NoStatusToLookAt) {
    struct Case {
        const char* name;
        std::optional<Error> failure;
        bool files_its_read;
        std::string record;
    };
    const Case cases[] = {
        {"read fails", Error::runtime("CommError: Failed to perform bulk read for motor status"),
         true,
         "Collision detection: telemetry read failed: CommError: Failed to perform bulk read for "
         "motor status"},
        {"read files nothing", std::nullopt, false,
         "Collision detection: motor status cache missing after fresh read"},
    };
    next_status = stalled(3);
    configure([](CollisionProtectionConfig& c) { c.debounce_time_ms = 0; });
    // Neither case files a sample, so the cache is still empty when the second one starts. Both
    // give a plain false and one warning: a failed read does not end the control loop with an
    // error.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        LogCapture::clear();
        read_failure = c.failure;
        files_its_read = c.files_its_read;
        auto hit = step({3}, {0.0f});
        ASSERT_TRUE(hit.ok());
        EXPECT_FALSE(*hit);
        EXPECT_EQ(records(), std::vector<std::string>{c.record});
        expect_untouched(cs());
    }
}

TEST_F(CollisionDetectionTest, AStatusRecordShortOfJointsIsNotLookedAt) {
    configure([](CollisionProtectionConfig& c) { c.debounce_time_ms = 0; });
    Tavi3MotorStatusData s = stalled(3);
    // Joint 3 still has a position at this length, so the test shows that one short array rules
    // out the whole record and not just the joints beyond its end. The stall on joint 3 would
    // otherwise be confirmed at once.
    s.positions.resize(20);
    file_sample(s);
    auto hit = step({3}, {0.0f});
    ASSERT_TRUE(hit.ok());
    EXPECT_FALSE(*hit);
    EXPECT_EQ(reads, 0);
    expect_untouched(cs());
    EXPECT_TRUE(link->taken().empty());
}

TEST_F(CollisionDetectionTest, AStoppedReadIsACancellation) {
    token.request_stop();
    // The read sees the stop and returns a cancellation. Unlike other read failures, which are
    // logged and turned into false, this one must reach the caller as an error and leave no
    // record.
    auto hit = step({3}, {0.0f});
    ASSERT_FALSE(hit.ok());
    EXPECT_TRUE(hit.error().is_cancelled());
    EXPECT_TRUE(records().empty());
    expect_untouched(cs());
}

// --- telemetry reuse ---------------------------------------------------------------------------

TEST_F(CollisionDetectionTest, CachedStatusIsReusedWhileYoungEnough) {
    struct Case {
        std::uint32_t max_age_ms;
        Clock::duration age;
        bool reads_afresh;
    };
    // The limit is inclusive: at 50 ms a sample of exactly 50 ms is reused, and one nanosecond
    // more forces a read. A limit of 0 therefore still accepts a sample from the same instant.
    const Case cases[] = {
        {50, 0ms, false},       {50, 50ms, false},
        {50, 50ms + 1ns, true}, {0, 0ms, false},  // stored in the same instant
        {0, 1ns, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.max_age_ms << " ms, age " << c.age.count() << "ns");
        configure(
            [&](CollisionProtectionConfig& cfg) { cfg.max_cached_status_age_ms = c.max_age_ms; });
        // Filed before the clock moves, so the sample's age at the step is exactly the age in the
        // table, whatever the previous case left in the cache.
        file_sample(quiet_status());
        now += c.age;
        reads = 0;
        ASSERT_TRUE(step({3}, {0.0f}).ok());
        EXPECT_EQ(reads, c.reads_afresh ? 1 : 0);
    }
}

TEST_F(CollisionDetectionTest, ASampleIsEvaluatedOncePerJoint) {
    next_status = stalled(3);
    // Joint 3 is listed twice on purpose. Evaluating it twice would count one sample as two
    // violations and shorten the debounce.
    ASSERT_TRUE(step({3, 3, 4}, {0.0f, 0.0f, 0.0f}).ok());
    EXPECT_EQ(reads, 1);
    EXPECT_EQ(cs().violation_history[3], 1u) << "a repeated joint is evaluated once";
    EXPECT_EQ(cs().violation_history[4], 0u);
    const auto sample_time = cs().last_sample_time;
    const float period = cs().sampling_period_ms;

    now += 10ms;  // still within the default 50 ms
    ASSERT_TRUE(step({3, 4}, {0.0f, 0.0f}).ok());
    EXPECT_EQ(reads, 1);
    EXPECT_EQ(cs().violation_history[3], 1u) << "the reused sample is not evaluated again";
    EXPECT_EQ(cs().last_sample_time, sample_time);
    EXPECT_EQ(cs().sampling_period_ms, period);

    // Which sample was last seen is kept for each joint, so joint 5 is still evaluated on the
    // sample that joints 3 and 4 have already used.
    ASSERT_TRUE(step({5}, {0.0f}).ok());
    EXPECT_EQ(cs().last_examined_sequence[5], cs().last_sample_sequence)
        << "a joint that has not seen it yet is evaluated";
}

TEST_F(CollisionDetectionTest, SamplingPeriodFollowsNewSamplesOnly) {
    // With a limit of 0, each step after a move of the clock takes a new sample, and the interval
    // between samples is the distance `now` was moved.
    configure([](CollisionProtectionConfig& c) { c.max_cached_status_age_ms = 0; });
    ASSERT_TRUE(step({3}, {0.0f}).ok());
    EXPECT_EQ(cs().sampling_period_ms, 16.7f) << "the first sample only records its time";
    EXPECT_EQ(cs().last_sample_time, now);

    now += 10ms;
    ASSERT_TRUE(step({3}, {0.0f}).ok());
    // The estimate keeps 0.8 of its old value and takes 0.2 of the new interval: 16.7 * 0.8 + 10 *
    // 0.2 = 15.36 ms. The comparison is exact, so the expression has to follow the step's own
    // float arithmetic.
    EXPECT_EQ(cs().sampling_period_ms, 16.7f * 0.8f + 10.0f * 0.2f);

    const float period = cs().sampling_period_ms;
    now += 1s;
    ASSERT_TRUE(step({3}, {0.0f}).ok());
    // The interval of 1000 ms enters as 500, which gives 15.36 * 0.8 + 100, about 112.3 ms.
    // Without the cap, one long pause would shrink the number of violations needed for a while
    // after it.
    EXPECT_EQ(cs().sampling_period_ms, period * 0.8f + 500.0f * 0.2f) << "held at 500 ms";

    // The reset also forgets the last sample time; otherwise the next step would take the 10 ms
    // since the old sample as an interval and move the estimate away from 16.7.
    reset_collision_state(state, kSlave);
    now += 10ms;
    ASSERT_TRUE(step({3}, {0.0f}).ok());
    EXPECT_EQ(cs().sampling_period_ms, 16.7f) << "after a reset, again only the time";
}

// --- debounce ------------------------------------------------------------------------------------

TEST_F(CollisionDetectionTest, DebounceWindows) {
    struct Case {
        std::uint32_t debounce_ms;
        const char* samples;  // '1': the sample violates
        std::vector<int> confirmed_at;
    };
    // The violations needed are the debounce time over the sampling period, 100 / 16.7 rounded to
    // 6, and the window is twice that. For 10 ms the quotient is below 1, yet two violations in
    // four samples are still needed. A debounce of 0 confirms each violating sample by itself,
    // also right after a confirmation.
    const Case cases[] = {
        // 100 ms at 16.7 ms: six violations among the newest twelve samples.
        {100, "10101010101", {10}},
        {100, "111110000000", {}},
        {100, "1111100000001", {}},  // the first violation has slid out of the window
        {100, "11111100000", {5}},
        // 10 ms: two among four.
        {10, "11", {1}},
        {10, "10001", {}},  // four samples apart: never two in one window
        {10, "101", {2}},
        {10, "11011", {1, 4}},  // the history starts from zero after a confirmation
        // 0 ms: the first violating sample.
        {0, "01", {1}},
        {0, "1101", {0, 1, 3}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.debounce_ms << " ms, samples " << c.samples);
        // A new state for each case, since violations left in the history would count towards the
        // next confirmation.
        new_state();
        configure([&](CollisionProtectionConfig& cfg) {
            cfg.debounce_time_ms = c.debounce_ms;
            cfg.max_cached_status_age_ms = 0;
        });
        std::vector<int> confirmed_at;
        for (int i = 0; c.samples[i] != '\0'; ++i) {
            now += 16700us;  // keeps the period estimate at 16.7 ms
            // Planned and measured positions are both 0 and no current flows, so the stall flag
            // alone decides whether a sample violates.
            next_status = stalled(5, c.samples[i] == '1');
            auto hit = step({5}, {0.0f});
            ASSERT_TRUE(hit.ok());
            if (*hit) {
                confirmed_at.push_back(i);
                if (c.debounce_ms > 0) {
                    EXPECT_EQ(cs().violation_history[5], 0u);
                }
            }
        }
        EXPECT_EQ(confirmed_at, c.confirmed_at);
    }
}

TEST_F(CollisionDetectionTest, ViolationsOfTheSoftwareSources) {
    struct Case {
        CollisionDetectionSource source;
        float planned;
        float position;
        float current;
        std::uint16_t status;
        bool confirmed;
    };
    using S = CollisionDetectionSource;
    // With the default limits an error of 15 degrees is allowed and 15.5 is not, and a current
    // counts by its magnitude, so -801 mA violates. NaN in a plan or measurement is no violation,
    // but it must not hide a stall flag in Hybrid. HardwareOnly ignores even 80 degrees of error
    // and 5000 mA as long as the flag is clear.
    const Case cases[] = {
        {S::SoftwareOnly, 25.0f, 10.0f, 0.0f, 0, false},  // error exactly 15
        {S::SoftwareOnly, 25.5f, 10.0f, 0.0f, 0, true},
        {S::SoftwareOnly, 10.0f, 10.0f, -801.0f, 0, true},
        {S::SoftwareOnly, 10.0f, 10.0f, 0.0f, kStall, false},
        {S::SoftwareOnly, 10.0f, kNaN, kNaN, 0, false},
        {S::SoftwareOnly, kNaN, 10.0f, 0.0f, 0, false},
        {S::Hybrid, 10.0f, kNaN, kNaN, 0, false},
        {S::Hybrid, 10.0f, kNaN, kNaN, kStall, true},
        {S::HardwareOnly, 90.0f, 10.0f, 5000.0f, 0x0001, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << static_cast<int>(c.source) << " planned " << c.planned
                                        << " at " << c.position << ", " << c.current << " mA");
        new_state();
        configure([&](CollisionProtectionConfig& cfg) {
            cfg.source = c.source;
            cfg.debounce_time_ms = 0;
        });
        next_status = quiet_status();
        next_status.positions[2] = c.position;
        next_status.currents[2] = c.current;
        next_status.statuses[2] = c.status;
        auto hit = step({2}, {c.planned});
        ASSERT_TRUE(hit.ok());
        EXPECT_EQ(*hit, c.confirmed);
    }
}

// --- confirmation and protection ---------------------------------------------------------------

std::vector<std::uint16_t> hand_words(const std::vector<float>& kp, const std::vector<float>& kd,
                                      const std::vector<float>& positions) {
    // Five words for each joint: both gains and the position times 100, then two zeros. A gain of
    // 0.2 becomes 20 and a position of 3.5 becomes 350. The position goes through a signed 16-bit
    // value first because converting a negative float straight to an unsigned type is undefined;
    // -1.0 becomes 65436.
    std::vector<std::uint16_t> words;
    for (std::size_t k = 0; k < kJointCount; ++k) {
        words.push_back(static_cast<std::uint16_t>(kp[k] * 100.0f));
        words.push_back(static_cast<std::uint16_t>(kd[k] * 100.0f));
        words.push_back(
            static_cast<std::uint16_t>(static_cast<std::int16_t>(positions[k] * 100.0f)));
        words.push_back(0);
        words.push_back(0);
    }
    return words;
}

std::vector<float> measured_positions() {
    std::vector<float> p;
    // Each joint gets its own position, so a write that mixes up joints or sends planned values
    // does not match by chance.
    for (std::size_t k = 0; k < kJointCount; ++k) p.push_back(static_cast<float>(k) + 0.5f);
    return p;
}

TEST_F(CollisionDetectionTest, AConfirmedJointIsMarkedAndTheHandHeld) {
    configure([](CollisionProtectionConfig& c) {
        c.source = CollisionDetectionSource::Hybrid;
        c.debounce_time_ms = 0;
    });
    next_status = quiet_status();
    next_status.positions = measured_positions();
    next_status.statuses[3] = kStall;
    // Joint 3 is planned at 13.5 and measured at 3.5, an error of 10 degrees that is within the
    // limit. The violation comes from the stall flag and the current.
    next_status.currents[3] = -801.0f;

    // Joint 7 is exactly where it was planned and must stay unmarked. Joint 30 must leave no trace
    // either: with a plan of 0 and the k + 0.5 pattern it would be 30.5 degrees off and would be
    // confirmed if it were evaluated.
    auto hit = step({3, 7, 30}, {13.5f, 7.5f, 0.0f});
    ASSERT_TRUE(hit.ok());
    EXPECT_TRUE(*hit);

    EXPECT_TRUE(cs().collision_active[3]);
    EXPECT_EQ(cs().collision_activated_at[3], now);
    EXPECT_FALSE(cs().collision_active[7]);
    // The shared snapshot is a second record of the same fact, so it has to carry the same flag
    // and the same time as the slave's own state.
    const SnapshotEntry entry = state.shared.collision_snapshot->get(kSlave, 3);
    EXPECT_TRUE(entry.collision_active);
    EXPECT_EQ(entry.activated_at, now);
    EXPECT_TRUE(is_joint_collision_active(state, kSlave, 3, now));

    const auto writes = link->taken();
    // One write covers the whole hand, including joints that were not part of the step, and holds
    // them at their measured positions. The kd of 0.2 comes from the strategy, as the step was
    // given 0.1.
    ASSERT_EQ(writes.size(), 1u);
    EXPECT_EQ(writes[0].address, 1100);
    EXPECT_EQ(writes[0].values,
              hand_words(std::vector<float>(kJointCount, 1.0f),
                         std::vector<float>(kJointCount, 0.2f), measured_positions()));
    EXPECT_EQ(records(),
              (std::vector<std::string>{
                  "Collision/Stall detected on Slave 1, Joint 3! Error: 10.00 deg, Current: "
                  "-801.00 mA. Stall flag: true",
                  "Collision strategy: SoftStop. Setting low stiffness stabilizing hold on [3]."}));
}

TEST_F(CollisionDetectionTest, DragFormAnnouncesTheLock) {
    configure(
        [](CollisionProtectionConfig& c) { c.strategy = CollisionProtectionStrategy::ZeroForce; });
    cs().sampling_period_ms = 50.0f;  // 100 ms: n = 2, a window of four
    const std::vector<std::uint16_t> joints = {6};
    const std::vector<float> kp = {1.0f}, kd = {0.1f}, planned = {0.0f};
    for (int i = 0; i < 2; ++i) {
        now += 50ms;
        // The sample is filed by hand at the current instant, so the step finds it in the cache
        // with an age of 0.
        file_sample(stalled(6));
        // Pins the period again before each step, so the count stays at 100 / 50 = 2 and the
        // second stalled sample is the one that confirms.
        cs().sampling_period_ms = 50.0f;
        auto hit =
            drag_collision_detection_step(state, kSlave, joints, kp, kd, planned, services, token);
        ASSERT_TRUE(hit.ok());
        EXPECT_EQ(*hit, i == 1);
    }
    // The density gives the window size of 4 although only two samples have been taken. The drag
    // form adds the middle record, and it has to come before the one about the strategy.
    EXPECT_EQ(records(),
              (std::vector<std::string>{
                  "Collision/Stall detected on Slave 1, Joint 6! Error: 0.00 deg, Current: 0.00 "
                  "mA. Stall flag: true. Density: 2/4 samples in sliding window",
                  "Collision/Stall marked active for drag joints [6]; executing protection "
                  "command ZeroForce to lock at stall position.",
                  "Collision strategy: ZeroForce. Relaxing joints after collision on [6]."}));
    // The zero gains go to all joints, not only to the stalled joint 6.
    ASSERT_EQ(link->taken().size(), 1u);
    EXPECT_EQ(link->taken()[0].values, hand_words(std::vector<float>(kJointCount, 0.0f),
                                                  std::vector<float>(kJointCount, 0.0f),
                                                  std::vector<float>(kJointCount, 0.0f)));
}

TEST_F(CollisionDetectionTest, HoldActualKeepsTheGainsOfEveryDrivenJoint) {
    configure([](CollisionProtectionConfig& c) {
        c.strategy = CollisionProtectionStrategy::HoldActual;
        c.debounce_time_ms = 0;
    });
    next_status = stalled(13);
    next_status.positions = measured_positions();
    // All four joints are planned where they are measured, so only the stall on joint 13 can be
    // confirmed.
    auto hit = step({12, 13, 14, 15}, {12.5f, 13.5f, 14.5f, 15.5f}, {2.0f, 2.0f, 2.0f, 2.0f},
                    {0.3f, 0.3f, 0.3f, 0.3f});
    ASSERT_TRUE(hit.ok());
    EXPECT_TRUE(*hit);
    // Joints outside the step are held with 1.0 and 0.1, while the four driven ones keep the gains
    // given to the step, including the three that did not collide.
    std::vector<float> kp(kJointCount, 1.0f), kd(kJointCount, 0.1f);
    for (int j = 12; j <= 15; ++j) {
        kp[j] = 2.0f;
        kd[j] = 0.3f;
    }
    ASSERT_EQ(link->taken().size(), 1u);
    EXPECT_EQ(link->taken()[0].values, hand_words(kp, kd, measured_positions()));
    EXPECT_FALSE(cs().collision_active[12]) << "only the confirmed joint is marked";
    EXPECT_EQ(records().back(),
              "Collision strategy: HoldActual. Holding current positions after collision on "
              "[13].");
}

TEST_F(CollisionDetectionTest, OutcomesOfTheProtectionCommand) {
    // `within`: the longest the kit's own measure of the command may have been for the case's
    // record to follow from the delay alone (past it a loaded machine chose the record).
    struct Case {
        const char* name;
        Clock::duration delay;
        bool honours_token;
        std::optional<Error> failure;
        std::string record_prefix;  // empty: no record about the command
        Clock::duration within;
    };
    constexpr Clock::duration kAny = Clock::duration::max();
    // The 75 ms delay lies between the slow limit and the bound of 120 ms. The 10 s wait is cut
    // short through the token. The 200 ms callable ignores the token and succeeds, but it is still
    // reported as timed out because it came back after the bound.
    const Case cases[] = {
        {"prompt", 0ms, true, std::nullopt, "", kProtectionCommandSlow},
        {"slow", 75ms, true, std::nullopt,
         "Collision protection command SoftStop completed slowly in ", kProtectionCommandBound},
        {"failed", 0ms, true, Error::runtime("slave[1] write_multiple_registers failed"),
         "Collision protection command SoftStop failed after marking collision_active: slave[1] "
         "write_multiple_registers failed",
         kProtectionCommandBound},
        {"ended by its bound", 10s, true, std::nullopt,
         "Collision protection command SoftStop timed out after 120ms; collision_active remains "
         "set and control loop will handle transition",
         kAny},
        {"a callable that returns late", 200ms, false, std::nullopt,
         "Collision protection command SoftStop timed out after 120ms; collision_active remains "
         "set and control loop will handle transition",
         kAny},
    };
    configure([](CollisionProtectionConfig& c) { c.debounce_time_ms = 0; });
    next_status = stalled(4);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const bool judged = kx::test::made_again_until_premise_held([&] {
            // The previous case or try left joint 4 active and a sample filed. The reset clears
            // the first, and moving the clock by a second makes the sample too old, so the step
            // reads the stall afresh.
            reset_collision_state(state, kSlave);
            {
                // The lock is released before the step runs, because the transfer takes the same
                // mutex.
                std::lock_guard lock(link->mutex);
                link->delay = c.delay;
                link->honours_token = c.honours_token;
                link->failure = c.failure;
                link->stopped_by_token = false;
            }
            now += 1s;
            LogCapture::clear();
            kx::test::Bracket step_span;
            auto hit = step({4}, {0.0f});
            step_span.close();
            // Must come before the first check: a try that ran too long is thrown away, and a
            // failure already reported could not be taken back.
            if (step_span.span() >= c.within) return false;
            // Checks in here are EXPECT and not ASSERT, since a failed ASSERT returns nothing and
            // this lambda has to return a bool.
            EXPECT_TRUE(hit.ok());
            EXPECT_TRUE(hit.ok() && *hit) << "issued, whatever became of it";
            EXPECT_TRUE(cs().collision_active[4]);
            EXPECT_TRUE(state.shared.collision_snapshot->get(kSlave, 4).collision_active);
            if (c.delay > 1s) {
                std::lock_guard lock(link->mutex);
                EXPECT_TRUE(link->stopped_by_token) << "the bound ends a write that honours its "
                                                       "token";
            }
            const auto recs = records(/*with_timing=*/true);
            // The first two records are the detection and the strategy; the outcome of the
            // command, if there is one to report, is the third.
            EXPECT_GE(recs.size(), 2u);
            if (c.record_prefix.empty()) {
                EXPECT_EQ(recs.size(), 2u) << recs.back();
            } else if (recs.size() != 3u) {
                ADD_FAILURE() << "records: " << recs.size();
            } else {
                // Compares only the beginning, because the slow record ends with a measured time
                // that differs between runs.
                EXPECT_EQ(recs[2].rfind(c.record_prefix, 0), 0u) << recs[2];
            }
            return true;
        });
        EXPECT_TRUE(judged)
            << "the machine never ran the step within "
            << std::chrono::duration_cast<std::chrono::milliseconds>(c.within).count() << " ms in "
            << kx::test::kTries << " tries";
    }
}

TEST_F(CollisionDetectionTest, AStopDuringTheCommandLeavesTheJointActive) {
    configure([](CollisionProtectionConfig& c) { c.debounce_time_ms = 0; });
    next_status = stalled(4);
    link->delay = 10s;
    // The stop must come before the command's own bound, or the bound ends it first.
    const bool judged = kx::test::made_again_until_premise_held([&] {
        reset_collision_state(state, kSlave);
        // A stopped token stays stopped, so a repeated try needs a new one or its step would be
        // cancelled at the read.
        token = StopToken::root();
        now += 1s;
        LogCapture::clear();
        {
            std::lock_guard lock(link->mutex);
            link->stopped_by_token = false;
        }
        Clock::time_point stopped_at;
        kx::test::Bracket step_span;
        std::thread stopper([&] {
            std::this_thread::sleep_for(20ms);
            // Written by the stopper thread and read only after join(), which orders the two
            // accesses without a lock.
            stopped_at = Clock::now();
            token.request_stop();
        });
        auto hit = step({4}, {0.0f});
        stopper.join();
        // If the stop came as late as the bound, the bound may have ended the write instead, and
        // the try says nothing about a stop.
        if (stopped_at - step_span.from() >= kProtectionCommandBound) return false;
        {
            // A loaded machine may hold the step up until the stop has come before its command.
            std::lock_guard lock(link->mutex);
            if (!link->stopped_by_token) return false;
        }
        // A stop from the caller comes out as a cancellation, unlike the bound, after which the
        // step still returns true. The joint was marked before the command went out, so the stop
        // does not undo the mark.
        EXPECT_FALSE(hit.ok());
        EXPECT_TRUE(!hit.ok() && hit.error().is_cancelled());
        EXPECT_TRUE(cs().collision_active[4]);
        // The link has a delay here, so records() leaves nothing out, and a count of 2 rules out a
        // slow or timed-out record as well.
        EXPECT_EQ(records().size(), 2u) << "no record about an interrupted command";
        return true;
    });
    EXPECT_TRUE(judged) << "the stopper never came while the command was on the link in "
                        << kx::test::kTries << " tries";
}

}  // namespace
