// DataCollector: made by its two static methods from a DeviceContext and buffer objects, then
// started, stopped and joined from any Python thread.
#include "python/py_collector.hpp"

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <type_traits>
#include <utility>

#include "python/binding/class_method_frame.hpp"
#include "python/binding/function_frame.hpp"
#include "python/binding/gil.hpp"
#include "python/binding/native_object.hpp"
#include "python/logging/python_bridge.hpp"
#include "python/py_connection.hpp"
#include "python/records/record_glue.hpp"
#include "utils/logging/log.hpp"
#include "utils/runtime/clock.hpp"
#include "zelko/data_collector.hpp"
#include "zelko/data_collector_thread.hpp"

namespace kx::py {

namespace {

using zelko::CollectorInner;
using zelko::CollectorSettings;
using zelko::DataCollector;

constexpr const char* kLogTarget = "kx_tavi3_sdk::python::py_collector";

ClassCell& collector_cell();

}  // namespace

template <>
struct ToPy<DataCollector> {
    static PyObject* convert(DataCollector collector) {
        return into_py<Instance<DataCollector>>(collector_cell(), std::move(collector));
    }
};

template <>
struct StubClassName<DataCollector> {
    static constexpr const char* kName = "DataCollector";
};

namespace {

DataCollector make_collector(ContextArg ctx, std::shared_ptr<zelko::MotorStatusBuffer> motor,
                             std::shared_ptr<zelko::TouchDataBuffer> touch,
                             CollectorSettings settings) {
    return DataCollector(std::make_shared<CollectorInner>(
        std::move(ctx.context), std::move(motor), std::move(touch), settings, zelko::hand_reads()));
}

// The class's one block: the static constructors, then the methods.
constexpr RowBlock kCollectorRows{.label = "src/python/py_collector", .owner = &collector_cell};

// --- the static constructors -----------------------------------------------------------------

// A parameter left out takes the value a collector is made with unless told otherwise; the touch
// frequency, which only the full collector has, is its own.
constexpr CollectorSettings kSettingDefaults{};
template <auto Member>
using SettingDefault =
    Default<std::remove_cvref_t<decltype(kSettingDefaults.*Member)>, kSettingDefaults.*Member>;

using SlaveId = SettingDefault<&CollectorSettings::slave_id>;
using MotorFrequency = SettingDefault<&CollectorSettings::motor_frequency>;
using TouchFrequency = Default<std::uint32_t, 5>;
using EnableStats = SettingDefault<&CollectorSettings::enable_stats>;

DataCollector new_tavi3_basic(ContextArg ctx, MotorBufferArg motor_buffer, SlaveId slave_id,
                              MotorFrequency motor_frequency, EnableStats enable_stats) {
    return make_collector(std::move(ctx), std::move(motor_buffer.buffer), nullptr,
                          {slave_id, motor_frequency, 0, enable_stats});
}

DataCollector new_tavi3_full(ContextArg ctx, MotorBufferArg motor_buffer,
                             TouchBufferArg touch_buffer, SlaveId slave_id,
                             MotorFrequency motor_frequency, TouchFrequency touch_frequency,
                             EnableStats enable_stats) {
    return make_collector(std::move(ctx), std::move(motor_buffer.buffer),
                          std::move(touch_buffer.buffer),
                          {slave_id, motor_frequency, touch_frequency, enable_stats});
}

KX_ROW(kNewBasic, kCollectorRows,
       module_function<&new_tavi3_basic>("new_tavi3_basic",
                                         {"ctx", "motor_buffer", "slave_id", "motor_frequency",
                                          "enable_stats"},
                                         ""));

KX_ROW(kNewFull, kCollectorRows,
       module_function<&new_tavi3_full>("new_tavi3_full",
                                        {"ctx", "motor_buffer", "touch_buffer", "slave_id",
                                         "motor_frequency", "touch_frequency", "enable_stats"},
                                        ""));

// --- the methods -----------------------------------------------------------------------------

bool collector_start(const DataCollector& c) {
    return c.start();
}

Status collector_stop(const DataCollector& c) {
    c.stop();
    return {};
}

// How long a wait sleeps between two looks at the process's signals.
constexpr auto kWaitSlice = std::chrono::milliseconds(50);

// Joins with the interpreter lock released: the thread's log records and host callables need
// it, and another Python thread may have to call stop meanwhile. The wait goes in slices, with
// the signal handlers run in between, so that Ctrl-C ends it within a slice: the exception a
// handler raised (KeyboardInterrupt) propagates, the run goes on and a later wait still joins it.
Result<NoneOrRaised> collector_wait(const DataCollector& c) {
    for (;;) {
        std::optional<Result<zelko::CollectorJoin>> joined;
        rt::TallyRef run_records;
        {
            GilRelease release;
            joined.emplace(c.wait(rt::Clock::now() + kWaitSlice, &run_records));
        }
        if (!joined->ok()) return std::move(*joined).error();
        // The run's records reach their handlers before the wait returns, as a joined thread's.
        {
            log::HandOverPoint joined_here;
            if (!log::hand_over_call_records(run_records)) return NoneOrRaised{.raised = true};
        }
        switch (**joined) {
            case zelko::CollectorJoin::StillRunning:
                if (PyErr_CheckSignals() != 0) return NoneOrRaised{.raised = true};
                continue;
            case zelko::CollectorJoin::Failed:
                KX_ERROR(kLogTarget, "Data collector thread join failed: {}", "Any { .. }");
                return NoneOrRaised{};
            case zelko::CollectorJoin::NoThread:
            case zelko::CollectorJoin::Ended:
                return NoneOrRaised{};
        }
    }
}

bool collector_is_running(const DataCollector& c) {
    return c.is_running();
}

std::uint32_t collector_motor_frequency(const DataCollector& c) {
    return c.motor_frequency();
}

std::uint32_t collector_touch_frequency(const DataCollector& c) {
    return c.touch_frequency();
}

Status collector_update_motor_frequency(const DataCollector& c, std::uint32_t freq) {
    c.update_motor_frequency(freq);
    return {};
}

Status collector_update_touch_frequency(const DataCollector& c, std::uint32_t freq) {
    c.update_touch_frequency(freq);
    return {};
}

// Each doc string is the method's text signature alone.
KX_ROW(kStart, kCollectorRows, class_method<&collector_start>("start", ""));
KX_ROW(kStop, kCollectorRows, class_method<&collector_stop>("stop", ""));
KX_ROW(kWait, kCollectorRows, class_method<&collector_wait>("wait", ""));
KX_ROW(kIsRunning, kCollectorRows, class_method<&collector_is_running>("is_running", ""));
KX_ROW(kGetMotorFrequency, kCollectorRows,
       class_method<&collector_motor_frequency>("get_motor_frequency", ""));
KX_ROW(kGetTouchFrequency, kCollectorRows,
       class_method<&collector_touch_frequency>("get_touch_frequency", ""));
KX_ROW(kUpdateMotorFrequency, kCollectorRows,
       class_method<&collector_update_motor_frequency>("update_motor_frequency", {"freq"}, ""));
KX_ROW(kUpdateTouchFrequency, kCollectorRows,
       class_method<&collector_update_touch_frequency>("update_touch_frequency", {"freq"}, ""));

// --- the class -------------------------------------------------------------------------------

// No constructor of its own: calling the class raises "cannot create ... instances".
ClassSpec collector_spec() {
    return records::record_spec<DataCollector>("builtins.DataCollector", nullptr);
}

constinit ClassCell collector_class("DataCollector", &collector_spec);

ClassCell& collector_cell() {
    return collector_class;
}

}  // namespace

PyTypeObject* data_collector_type_object() {
    return collector_class.get();
}

}  // namespace kx::py
