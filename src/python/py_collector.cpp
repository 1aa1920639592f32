// DataCollector: made by its two static methods from a DeviceContext and buffer objects, then
// started, stopped and joined from any Python thread.
#include "python/py_collector.hpp"

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <utility>

#include "python/binding/class_method_frame.hpp"
#include "python/binding/function_frame.hpp"
#include "python/binding/gil.hpp"
#include "python/binding/native_object.hpp"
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

// --- the static constructors -----------------------------------------------------------------

DataCollector new_tavi3_basic(ContextArg ctx, MotorBufferArg motor_buffer,
                              Defaulted<std::uint8_t> slave_id,
                              Defaulted<std::uint32_t> motor_frequency,
                              Defaulted<bool> enable_stats) {
    return make_collector(
        std::move(ctx), std::move(motor_buffer.buffer), nullptr,
        {slave_id.value_or(1), motor_frequency.value_or(60), 0, enable_stats.value_or(true)});
}

DataCollector new_tavi3_full(ContextArg ctx, MotorBufferArg motor_buffer,
                             TouchBufferArg touch_buffer, Defaulted<std::uint8_t> slave_id,
                             Defaulted<std::uint32_t> motor_frequency,
                             Defaulted<std::uint32_t> touch_frequency,
                             Defaulted<bool> enable_stats) {
    return make_collector(std::move(ctx), std::move(motor_buffer.buffer),
                          std::move(touch_buffer.buffer),
                          {slave_id.value_or(1), motor_frequency.value_or(60),
                           touch_frequency.value_or(5), enable_stats.value_or(true)});
}

constexpr auto kNewBasic = module_function<&new_tavi3_basic>(
    "new_tavi3_basic",
    {"ctx", "motor_buffer", {"slave_id", "1"}, {"motor_frequency", "60"}, {"enable_stats", "True"}},
    "");

constexpr auto kNewFull = module_function<&new_tavi3_full>("new_tavi3_full",
                                                           {"ctx",
                                                            "motor_buffer",
                                                            "touch_buffer",
                                                            {"slave_id", "1"},
                                                            {"motor_frequency", "60"},
                                                            {"touch_frequency", "5"},
                                                            {"enable_stats", "True"}},
                                                           "");

// A function row as a static method of the class.
template <const auto& Row>
PyMethodDef static_method_entry() {
    PyMethodDef def =
        detail::table_entry<Row, &detail::call_function<Row>, &detail::call_function_noargs<Row>>(
            false);
    def.ml_flags |= METH_STATIC;
    return def;
}

template <const auto& Row>
CallableStub static_method_stub() {
    using RowT = std::remove_cvref_t<decltype(Row)>;
    return detail::stub_record<Row, typename RowT::Sig::type,
                               typename OutcomeValue<typename RowT::Sig::Return>::type>(
        CallableKind::Static);
}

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
        {
            GilRelease release;
            joined.emplace(c.wait(rt::Clock::now() + kWaitSlice));
        }
        if (!joined->ok()) return std::move(*joined).error();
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
constexpr auto kStart = class_method<&collector_start>("start", "");
constexpr auto kStop = class_method<&collector_stop>("stop", "");
constexpr auto kWait = class_method<&collector_wait>("wait", "");
constexpr auto kIsRunning = class_method<&collector_is_running>("is_running", "");
constexpr auto kGetMotorFrequency =
    class_method<&collector_motor_frequency>("get_motor_frequency", "");
constexpr auto kGetTouchFrequency =
    class_method<&collector_touch_frequency>("get_touch_frequency", "");
constexpr auto kUpdateMotorFrequency =
    class_method<&collector_update_motor_frequency>("update_motor_frequency", {"freq"}, "");
constexpr auto kUpdateTouchFrequency =
    class_method<&collector_update_touch_frequency>("update_touch_frequency", {"freq"}, "");

// --- the class -------------------------------------------------------------------------------

constexpr const char* kClassName = "DataCollector";
constexpr const char* kSource = "src/python/py_collector";

// No constructor of its own: calling the class raises "cannot create ... instances".
ClassSpec collector_spec() {
    ClassSpec cls = records::record_spec<DataCollector>("builtins.DataCollector", nullptr);
    cls.methods = {static_method_entry<kNewBasic>(), static_method_entry<kNewFull>()};
    return cls;
}

constinit ClassCell collector_class(kClassName, &collector_spec);

ClassCell& collector_cell() {
    return collector_class;
}

[[maybe_unused]] const bool static_methods_described = [] {
    static CallableStub stubs[] = {static_method_stub<kNewBasic>(), static_method_stub<kNewFull>()};
    static StubBlock block{kClassName, kSource, stubs, std::size(stubs)};
    register_stub_block(&block);
    return true;
}();

[[maybe_unused]] const bool methods_registered =
    register_class_methods<&collector_cell, kStart, kStop, kWait, kIsRunning, kGetMotorFrequency,
                           kGetTouchFrequency, kUpdateMotorFrequency, kUpdateTouchFrequency>(
        kClassName, kSource);

}  // namespace

PyTypeObject* data_collector_type_object() {
    return collector_class.get();
}

}  // namespace kx::py
