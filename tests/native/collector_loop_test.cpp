// The collector loop and the collector's thread, with reads scripted in place of a hand: the
// schedule and pacing of a run, the skip of a busy context, the error and statistics records,
// and starting, stopping, joining and releasing a collector.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "eventually.hpp"
#include "log_capture.hpp"
#include "made_again.hpp"
#include "readable_spans.hpp"
#include "utils/runtime/sleep.hpp"
#include "zelko/data_collector.hpp"
#include "zelko/data_collector_thread.hpp"

namespace kx::zelko {
namespace {

using kx::test::ms;
using namespace std::chrono_literals;
using test::LogCapture;
using Level = log::Level;

constexpr const char* kTarget = "kx_tavi3_sdk::zelko::data_collector";

// The reads of a run, scripted: each call is noted ('m' motor, 't' touch) with its slave id and
// answered by the script (a record by default).
struct ScriptedHand {
    std::mutex mutex;
    std::vector<char> calls;
    std::vector<std::uint8_t> slaves;
    std::function<Result<Tavi3MotorStatusData>(std::size_t call, const rt::StopToken&)> motor =
        [](std::size_t call, const rt::StopToken&) -> Result<Tavi3MotorStatusData> {
        Tavi3MotorStatusData d;
        d.statuses = {static_cast<std::uint16_t>(call)};
        return d;
    };
    std::function<Result<Tavi3TouchData>(std::size_t call)> touch =
        [](std::size_t call) -> Result<Tavi3TouchData> {
        return Tavi3TouchData{{static_cast<std::uint16_t>(call)}, {}};
    };
    std::size_t motor_calls = 0;
    std::size_t touch_calls = 0;

    std::string seen() {
        std::lock_guard lock(mutex);
        return std::string(calls.begin(), calls.end());
    }
};

CollectorReads scripted(const std::shared_ptr<ScriptedHand>& hand) {
    return {
        [hand](DeviceState&, std::uint8_t slave, const rt::StopToken& token) {
            std::size_t call = 0;
            {
                std::lock_guard lock(hand->mutex);
                hand->calls.push_back('m');
                hand->slaves.push_back(slave);
                call = hand->motor_calls++;
            }
            return hand->motor(call, token);
        },
        [hand](DeviceState&, std::uint8_t slave, const rt::StopToken&) {
            std::size_t call = 0;
            {
                std::lock_guard lock(hand->mutex);
                hand->calls.push_back('t');
                hand->slaves.push_back(slave);
                call = hand->touch_calls++;
            }
            return hand->touch(call);
        },
    };
}

struct Rig {
    std::shared_ptr<ScriptedHand> hand = std::make_shared<ScriptedHand>();
    std::shared_ptr<DeviceContext> context = default_device_context();
    std::shared_ptr<MotorStatusBuffer> motor_buffer = std::make_shared<MotorStatusBuffer>(10);
    std::shared_ptr<TouchDataBuffer> touch_buffer = std::make_shared<TouchDataBuffer>(10);

    std::shared_ptr<CollectorInner> inner(CollectorSettings settings, bool with_touch = true) {
        return std::make_shared<CollectorInner>(
            context, motor_buffer, with_touch ? touch_buffer : nullptr, settings, scripted(hand));
    }

    // The motor script ends the run in its `last`-th call (1-based), which then succeeds.
    void stop_after(CollectorInner& in, std::size_t last) {
        auto inner = &in;
        hand->motor = [inner, last](std::size_t call,
                                    const rt::StopToken&) -> Result<Tavi3MotorStatusData> {
            if (call + 1 == last) inner->running.store(false);
            return Tavi3MotorStatusData{};
        };
    }
};

// Runs one loop on the calling thread until the script clears `running`.
void run(CollectorInner& inner) {
    inner.running.store(true);
    collector_loop(inner, rt::StopToken::root());
}

std::size_t count_records(Level level, const std::string& message) {
    return LogCapture::count(level, kTarget, message);
}

class CollectorLoopTest : public ::testing::Test {
protected:
    void SetUp() override {
        LogCapture::install();
        LogCapture::clear();
    }
};

TEST_F(CollectorLoopTest, MotorEveryCycleTouchOnScheduleAtThePace) {
    Rig rig;
    auto inner = rig.inner({7, 200, 50, false});  // 5 ms cycles, touch every 4th
    rig.stop_after(*inner, 9);
    const auto start = rt::Clock::now();
    run(*inner);
    const auto elapsed = rt::Clock::now() - start;

    // Cycle 8 would read touch data too, but its motor read saw the stop.
    EXPECT_EQ(rig.hand->seen(), "mtmmmmtmmmm");
    EXPECT_EQ(rig.hand->slaves, std::vector<std::uint8_t>(11, 7));
    // Eight records; the ninth read came after the stop and was discarded.
    EXPECT_EQ(rig.motor_buffer->len(), 8u);
    EXPECT_EQ(rig.touch_buffer->len(), 2u);
    // Nine cycles of 5 ms: a stop seen inside a cycle still sleeps out its period.
    EXPECT_GE(ms(elapsed), ms(45ms));
    EXPECT_LT(ms(elapsed), ms(2s));
    EXPECT_EQ(count_records(Level::Info,
                            "data collector started: slave_id=7, motor_frequency=200Hz, "
                            "touch_frequency=50Hz"),
              1u);
    EXPECT_EQ(count_records(Level::Info, "Tavi3 data collector stopped"), 1u);
}

TEST_F(CollectorLoopTest, FrequenciesAreReadAfreshEveryCycle) {
    Rig rig;
    auto inner = rig.inner({1, 1000, 0, false});
    // From the third cycle on the motor reads stop and the touch reads run every cycle.
    rig.hand->motor = [&](std::size_t call, const rt::StopToken&) -> Result<Tavi3MotorStatusData> {
        if (call == 1) {
            inner->motor_frequency.store(0);
            inner->touch_frequency.store(1000);
        }
        return Tavi3MotorStatusData{};
    };
    rig.hand->touch = [&](std::size_t call) -> Result<Tavi3TouchData> {
        if (call == 2) inner->running.store(false);
        return Tavi3TouchData{};
    };
    run(*inner);
    EXPECT_EQ(rig.hand->seen(), "mmttt");
    // The start log shows the frequencies the collector was made with.
    EXPECT_EQ(count_records(Level::Info,
                            "data collector started: slave_id=1, motor_frequency=1000Hz, "
                            "touch_frequency=0Hz"),
              1u);
}

TEST_F(CollectorLoopTest, WithoutTouchBufferOnlyMotorStatusIsRead) {
    Rig rig;
    auto inner = rig.inner({1, 1000, 1000, false}, /*with_touch=*/false);
    rig.stop_after(*inner, 3);
    run(*inner);
    EXPECT_EQ(rig.hand->seen(), "mmm");
}

TEST_F(CollectorLoopTest, BusyContextSkipsTheReadUncountedAndUnlogged) {
    Rig rig;
    auto inner = rig.inner({1, 1'000'000, 1'000'000, true});  // 1 µs cycles
    inner->running.store(true);
    std::thread loop;
    {
        auto held = rig.context->lock(rt::StopToken());
        ASSERT_TRUE(held.ok());
        loop = std::thread([&] { collector_loop(*inner, rt::StopToken::root()); });
        // A thousand cycles, every read skipped and none counted as an error.
        EXPECT_TRUE(test::eventually([] {
            return count_records(Level::Debug,
                                 "Tavi3 collector stats: motor ok/errors=0/0, touch "
                                 "ok/errors=0/0") >= 1;
        }));
        EXPECT_EQ(rig.hand->seen(), "");
    }
    // Both reads come back once the context is free (a cycle's touch read follows its motor read).
    EXPECT_TRUE(test::eventually(
        [&] { return rig.motor_buffer->len() >= 3 && rig.touch_buffer->len() >= 3; }));
    inner->running.store(false);
    loop.join();
    for (const test::LogRecord& r : LogCapture::records_for(kTarget)) {
        EXPECT_GT(r.level, Level::Warn) << r.message;
    }
}

TEST_F(CollectorLoopTest, ErrorsAreCountedAndLoggedAtTheFirstAndEveryHundredth) {
    Rig rig;
    auto inner = rig.inner({1, 1'000'000, 0, true});  // 1 µs cycles
    std::size_t touch_errors = 0;
    rig.hand->motor = [&](std::size_t call, const rt::StopToken&) -> Result<Tavi3MotorStatusData> {
        if (call + 1 == 150) inner->running.store(false);  // still counted: it is no stop error
        return Error::runtime("CommError: Failed to perform bulk read for motor status");
    };
    rig.hand->touch = [&](std::size_t) -> Result<Tavi3TouchData> {
        ++touch_errors;
        return Error::runtime("touch down");
    };
    inner->touch_frequency.store(1'000'000);
    run(*inner);
    EXPECT_EQ(count_records(Level::Warn,
                            "Tavi3 motor collection error: CommError: Failed to perform bulk read "
                            "for motor status"),
              2u);
    // The touch step ran 149 times before the stop was seen: logged at its 1st and 101st error.
    EXPECT_EQ(touch_errors, 149u);
    EXPECT_EQ(count_records(Level::Warn, "Tavi3 touch collection error: touch down"), 2u);
    EXPECT_TRUE(rig.motor_buffer->is_empty());

    // A new run counts from 0 again.
    LogCapture::clear();
    inner->motor_frequency.store(0);
    rig.hand->touch = [&](std::size_t) -> Result<Tavi3TouchData> {
        inner->running.store(false);
        return Error::runtime("touch down");
    };
    run(*inner);
    EXPECT_EQ(count_records(Level::Warn, "Tavi3 touch collection error: touch down"), 1u);
}

TEST_F(CollectorLoopTest, StatisticsEveryThousandCyclesWhenEnabled) {
    for (const bool enable_stats : {true, false}) {
        LogCapture::clear();
        Rig rig;
        auto inner = rig.inner({1, 1'000'000, 0, enable_stats});
        rig.stop_after(*inner, 2000);
        run(*inner);
        const std::size_t expected = enable_stats ? 1 : 0;
        EXPECT_EQ(count_records(Level::Debug,
                                "Tavi3 collector stats: motor ok/errors=1000/0, touch "
                                "ok/errors=0/0"),
                  expected);
        // The 2000th record came after the stop: discarded, uncounted.
        EXPECT_EQ(count_records(Level::Debug,
                                "Tavi3 collector stats: motor ok/errors=1999/0, touch "
                                "ok/errors=0/0"),
                  expected);
        EXPECT_EQ(rig.motor_buffer->len(), 1000u);
        EXPECT_EQ(rig.motor_buffer->sequence(), 1999u);
    }
}

TEST_F(CollectorLoopTest, TryAcquireContextSaysWhyItHasNoLock) {
    Rig rig;
    auto inner = rig.inner({});
    auto stopped = try_acquire_context(*inner);
    ASSERT_FALSE(stopped.ok());
    EXPECT_EQ(stopped.error().message, "Collector stopped");

    inner->running.store(true);
    {
        auto held = rig.context->lock(rt::StopToken());
        ASSERT_TRUE(held.ok());
        auto busy = try_acquire_context(*inner);
        ASSERT_FALSE(busy.ok());
        EXPECT_EQ(busy.error().message, "Collector skipped: context busy");
    }
    auto guard = try_acquire_context(*inner);
    ASSERT_TRUE(guard.ok());
    EXPECT_FALSE(rig.context->try_lock().has_value());
}

// --- the collector's thread ------------------------------------------------------------------

class DataCollectorTest : public CollectorLoopTest {};

TEST_F(DataCollectorTest, StartStopWaitAndStartAgain) {
    Rig rig;
    DataCollector collector(rig.inner({1, 500, 0, false}));
    ASSERT_EQ(collector.wait().value(), CollectorJoin::NoThread);  // never started

    EXPECT_TRUE(collector.start());
    EXPECT_TRUE(collector.is_running());
    EXPECT_FALSE(collector.start());  // a thread runs: no log
    ASSERT_TRUE(test::eventually([&] { return rig.motor_buffer->len() >= 2; }));

    collector.stop();
    EXPECT_FALSE(collector.is_running());
    EXPECT_FALSE(collector.start());  // the ended thread's handle is still held
    EXPECT_EQ(collector.wait().value(), CollectorJoin::Ended);
    EXPECT_EQ(collector.wait().value(), CollectorJoin::NoThread);
    collector.stop();  // not running: nothing to say

    EXPECT_TRUE(collector.start());
    ASSERT_TRUE(test::eventually([&] {
        return count_records(Level::Info,
                             "data collector started: slave_id=1, "
                             "motor_frequency=500Hz, touch_frequency=0Hz") == 2;
    }));
    collector.stop();
    EXPECT_EQ(collector.wait().value(), CollectorJoin::Ended);

    EXPECT_EQ(count_records(Level::Debug, "Data collector stop signal sent"), 2u);
    EXPECT_EQ(count_records(Level::Warn, "Data collector is already running"), 0u);
    EXPECT_EQ(count_records(Level::Info, "Tavi3 data collector stopped"), 2u);
}

TEST_F(DataCollectorTest, AWaitWhoseDeadlineComesFirstKeepsTheHandle) {
    Rig rig;
    DataCollector collector(rig.inner({1, 500, 0, false}));
    EXPECT_EQ(collector.wait(rt::Clock::now()).value(), CollectorJoin::NoThread);
    ASSERT_TRUE(collector.start());
    const auto began = rt::Clock::now();
    EXPECT_EQ(collector.wait(began + 30ms).value(), CollectorJoin::StillRunning);
    EXPECT_GE(ms(rt::Clock::now() - began), ms(30ms));
    EXPECT_TRUE(collector.is_running());
    EXPECT_FALSE(collector.start());  // the handle is still held

    // Two waiters for one run: one takes the handle and reports the end, the other none.
    std::atomic<int> ended{0};
    std::thread other([&] {
        if (collector.wait().value() == CollectorJoin::Ended) ended.fetch_add(1);
    });
    collector.stop();
    if (collector.wait(rt::Clock::now() + 5s).value() == CollectorJoin::Ended) ended.fetch_add(1);
    other.join();
    EXPECT_EQ(ended.load(), 1);
    EXPECT_EQ(collector.wait().value(), CollectorJoin::NoThread);
}

TEST_F(DataCollectorTest, StopEndsAReadStuckAtAStopPoint) {
    Rig rig;
    std::atomic<bool> reading{false};
    rig.hand->motor = [&](std::size_t, const rt::StopToken& token) -> Result<Tavi3MotorStatusData> {
        reading.store(true);
        if (rt::sleep_for(10s, token) == rt::WaitOutcome::Interrupted) return Error::cancelled();
        return Tavi3MotorStatusData{};
    };
    DataCollector collector(rig.inner({1, 1, 0, false}));
    ASSERT_TRUE(collector.start());
    ASSERT_TRUE(test::eventually([&] { return reading.load(); }));
    const auto stop_at = rt::Clock::now();
    collector.stop();
    EXPECT_EQ(collector.wait().value(), CollectorJoin::Ended);
    EXPECT_LT(ms(rt::Clock::now() - stop_at), ms(5s));
    EXPECT_TRUE(rig.motor_buffer->is_empty());
    // The interrupted read is no collection error.
    EXPECT_EQ(count_records(Level::Warn, "Tavi3 motor collection error: cancelled"), 0u);
}

TEST_F(DataCollectorTest, StopEndsThePacingSleep) {
    // Nothing is read and a cycle lasts a second: a run that ends within a second of its start
    // was ended by the stop in its first pacing sleep. A try that a loaded machine held up for
    // that second says nothing and is made again.
    const bool judged = test::made_again_until_premise_held([&] {
        LogCapture::clear();
        Rig rig;
        DataCollector collector(rig.inner({1, 0, 0, false}));
        test::Bracket run;
        EXPECT_TRUE(collector.start());
        EXPECT_TRUE(test::eventually([&] {
            return count_records(Level::Info,
                                 "data collector started: slave_id=1, "
                                 "motor_frequency=0Hz, touch_frequency=0Hz") == 1;
        }));
        collector.stop();
        EXPECT_EQ(collector.wait().value(), CollectorJoin::Ended);
        run.close();
        return run.span() < 1s;
    });
    EXPECT_TRUE(judged) << "no run ended within its first cycle in " << test::kTries << " tries";
}

TEST_F(DataCollectorTest, AbnormalEndClearsRunningAndAllowsAnotherStart) {
    Rig rig;
    rig.hand->motor = [](std::size_t call, const rt::StopToken&) -> Result<Tavi3MotorStatusData> {
        if (call == 0) throw std::runtime_error("broken read");
        return Tavi3MotorStatusData{};
    };
    DataCollector collector(rig.inner({1, 500, 0, false}));
    ASSERT_TRUE(collector.start());
    ASSERT_TRUE(test::eventually([&] { return !collector.is_running(); }));
    EXPECT_EQ(collector.wait().value(), CollectorJoin::Failed);
    EXPECT_EQ(count_records(Level::Error, "Data collector thread failed: broken read"), 1u);

    EXPECT_TRUE(collector.start());  // the second read succeeds
    ASSERT_TRUE(test::eventually([&] { return rig.motor_buffer->len() >= 1; }));
    collector.stop();
    EXPECT_EQ(collector.wait().value(), CollectorJoin::Ended);
}

TEST_F(DataCollectorTest, FrequencyUpdatesLogOnlyAChange) {
    Rig rig;
    DataCollector collector(rig.inner({1, 60, 5, false}));
    collector.update_motor_frequency(60);
    collector.update_motor_frequency(100);
    collector.update_touch_frequency(0);
    EXPECT_EQ(collector.motor_frequency(), 100u);
    EXPECT_EQ(collector.touch_frequency(), 0u);
    EXPECT_EQ(count_records(Level::Info, "Motor frequency updated: 60Hz -> 100Hz"), 1u);
    EXPECT_EQ(count_records(Level::Info, "Touch frequency updated: 5Hz -> 0Hz"), 1u);
    EXPECT_EQ(LogCapture::records_for(kTarget).size(), 2u);
}

TEST_F(DataCollectorTest, ReleaseStopsTheRunWithoutWaiting) {
    Rig rig;
    auto inner = rig.inner({1, 500, 0, false});
    {
        DataCollector collector(inner);
        ASSERT_TRUE(collector.start());
        ASSERT_TRUE(test::eventually([&] { return rig.motor_buffer->len() >= 1; }));
    }
    EXPECT_FALSE(inner->running.load());
    EXPECT_EQ(count_records(Level::Debug, "Data collector stop signal sent"), 1u);
    // The detached thread ends on its own and lets go of the shared state.
    ASSERT_TRUE(test::eventually([&] { return inner.use_count() == 1; }));
    EXPECT_EQ(count_records(Level::Info, "Tavi3 data collector stopped"), 1u);
}

TEST_F(DataCollectorTest, WaitOnTheCollectorsOwnThreadIsRefused) {
    Rig rig;
    std::shared_ptr<DataCollector> collector;
    std::atomic<int> refused{0};
    rig.hand->motor = [&](std::size_t, const rt::StopToken&) -> Result<Tavi3MotorStatusData> {
        Result<CollectorJoin> joined = collector->wait();
        if (!joined.ok()) refused.fetch_add(1);
        return Tavi3MotorStatusData{};
    };
    collector = std::make_shared<DataCollector>(rig.inner({1, 500, 0, false}));
    ASSERT_TRUE(collector->start());
    ASSERT_TRUE(test::eventually([&] { return refused.load() >= 1; }));
    collector->stop();
    EXPECT_EQ(collector->wait().value(), CollectorJoin::Ended);
}

TEST_F(DataCollectorTest, WaitFromAThreadMadeAfterTheRunEndedIsNoWaitOnItself) {
    // A thread made after the collector's thread ended may get that thread's id.
    Rig rig;
    DataCollector collector(rig.inner({1, 0, 0, false}));
    for (int round = 0; round < 20; ++round) {
        ASSERT_TRUE(collector.start());
        collector.stop();
        ASSERT_TRUE(test::eventually([&] {
            return count_records(Level::Info, "Tavi3 data collector stopped") ==
                   static_cast<std::size_t>(round + 1);
        }));
        std::this_thread::sleep_for(1ms);
        std::thread([&] {
            Result<CollectorJoin> joined = collector.wait();
            ASSERT_TRUE(joined.ok()) << joined.error().message;
            EXPECT_EQ(joined.value(), CollectorJoin::Ended);
        }).join();
    }
}

}  // namespace
}  // namespace kx::zelko
