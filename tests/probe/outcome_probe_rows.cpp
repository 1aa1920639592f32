// Rows that exist only in the test copy of the module, for the rule that an awaitable gets one
// outcome at most and that its future is set only while it can take one: work that delivers
// its outcome twice, or late (after its future was cancelled or its loop closed), and a result
// whose conversion runs Python code before the future is set.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <utility>

#include "python/binding/method_frame.hpp"
#include "python/device_handle.hpp"
#include "utils/runtime/runtimes.hpp"
#include "utils/runtime/sleep.hpp"

namespace kx::py {

namespace {

using Deliver = std::function<void(Result<std::uint32_t>)>;

// How many outcomes the work below has delivered, counted once each delivery has returned: a
// failure it printed is printed by then.
std::atomic<std::uint64_t> deliveries{0};
// How many bodies of deliver_after have begun: a call cancelled before its body begins never runs.
std::atomic<std::uint64_t> began{0};

void deliver_counted(const Deliver& deliver, std::uint32_t value) {
    deliver(value);
    deliveries.fetch_add(1, std::memory_order_release);
}

// The Python callable that converting a HookedValue calls first (GIL held; None: nothing).
PyObject* conversion_hook = nullptr;

// A result whose conversion runs Python code, as a finaliser may while a result is made.
struct HookedValue {
    std::uint32_t value = 0;
};

}  // namespace

template <>
struct ToPy<HookedValue> {
    static PyObject* convert(HookedValue v) {
        if (conversion_hook != nullptr) {
            Ref called = Ref::steal(PyObject_CallNoArgs(conversion_hook));
            if (!called) return nullptr;
        }
        return PyLong_FromUnsignedLong(v.value);
    }
};

namespace {

// Delivers `first`, then `second`, at once.
Later<Result<std::uint32_t>> deliver_twice(const std::shared_ptr<zelko::DeviceContext>&,
                                           std::uint32_t first, std::uint32_t second,
                                           const rt::StopToken&) {
    return {[first, second](Deliver deliver) {
        deliver_counted(deliver, first);
        deliver_counted(deliver, second);
    }};
}

// Delivers `value` from a task that sleeps `ms` first, whatever becomes of the future meanwhile.
Later<Result<std::uint32_t>> deliver_after(const std::shared_ptr<zelko::DeviceContext>&,
                                           std::uint64_t ms, std::uint32_t value,
                                           const rt::StopToken&) {
    began.fetch_add(1, std::memory_order_release);
    return {[ms, value](Deliver deliver) {
        rt::bridge_runtime().spawn([ms, value, deliver = std::move(deliver)](const rt::StopToken&) {
            (void)rt::sleep_for(std::chrono::milliseconds(ms), rt::StopToken::root());
            deliver_counted(deliver, value);
        });
    }};
}

Result<std::uint64_t> delivered(const DeviceHandle&) {
    return deliveries.load(std::memory_order_acquire);
}

Result<std::uint64_t> begun(const DeviceHandle&) {
    return began.load(std::memory_order_acquire);
}

Status set_conversion_hook(const DeviceHandle&, AnyObject hook) {
    PyObject* replaced = std::exchange(conversion_hook, hook.obj == Py_None ? nullptr : hook.obj);
    Py_XINCREF(conversion_hook);
    Py_XDECREF(replaced);
    return {};
}

Result<HookedValue> hooked(const std::shared_ptr<zelko::DeviceContext>&, std::uint32_t value,
                           const rt::StopToken&) {
    return HookedValue{value};
}

// After the kit's own blocks of DeviceContext and the other probe blocks.
constexpr RowBlock kProbeRows{.label = "tests/probe/outcome_probe_rows",
                              .owner = &device_context_cell,
                              .class_rank = 110,
                              .stub_rank = 110};

KX_ROW(kDeliverTwice, kProbeRows,
       device_method<&deliver_twice>("probe_deliver_twice", {"first", "second"},
                                     "Deliver two outcomes."));
KX_ROW(kDeliverAfter, kProbeRows,
       device_method<&deliver_after>("probe_deliver_after", {"ms", "value"},
                                     "Deliver an outcome later."));
KX_ROW(kDelivered, kProbeRows,
       device_method<&delivered, shape::Synchronous>("probe_delivered",
                                                     "Outcomes delivered so far."));
KX_ROW(kBegun, kProbeRows,
       device_method<&begun, shape::Synchronous>("probe_begun",
                                                 "Bodies of probe_deliver_after begun so far."));
KX_ROW(kConversionHook, kProbeRows,
       device_method<&set_conversion_hook, shape::Synchronous>(
           "probe_on_conversion", {"hook"}, "Call hook while a probe_hooked result is made."));
KX_ROW(kHooked, kProbeRows,
       device_method<&hooked>("probe_hooked", {"value"}, "A result made through the hook."));

}  // namespace

}  // namespace kx::py
