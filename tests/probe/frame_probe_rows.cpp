// Rows that exist only in the test copy of the module: one per shape and lock policy of the
// method frame, and one with every argument kind, on operations that need no hand.
#include <fmt/format.h>

#include <chrono>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "proto/zelko/enums.hpp"
#include "python/binding/class_method_frame.hpp"
#include "python/binding/exchange_row.hpp"
#include "python/binding/method_frame.hpp"
#include "python/device_handle.hpp"
#include "python/enum_class.hpp"
#include "python/py_records.hpp"
#include "utils/runtime/runtimes.hpp"
#include "utils/runtime/sleep.hpp"
#include "utils/string_utils.hpp"
#include "utils/text_render.hpp"

namespace kx::py {

namespace {

using zelko::DeviceState;

// What the operations did, in order (a leaf lock: its holder does nothing else).
std::mutex journal_mutex;
// Lasts for the whole process: entries pile up across calls until take_journal empties it.
std::vector<std::string> journal;

void note(std::string entry) {
    std::lock_guard lock(journal_mutex);
    journal.push_back(std::move(entry));
}

// Sleeps for `ms` unless the token is stopped first, in which case the caller gets a cancellation
// error.
Status hold_for(std::uint64_t ms, const rt::StopToken& token) {
    if (rt::sleep_for(std::chrono::milliseconds(ms), token) == rt::WaitOutcome::Interrupted) {
        return Error::cancelled();
    }
    return {};
}

// Holds the context's lock for `ms`, noting its start and its end.
Result<std::uint64_t> hold(DeviceState&, std::uint8_t tag, std::uint64_t ms,
                           const rt::StopToken& token) {
    note(fmt::format("start {}", tag));
    KX_TRY(hold_for(ms, token));
    // Reached only after a full sleep. A stopped hold leaves "start 1" in the journal with no "end
    // 1", which is how a test can tell the two apart.
    note(fmt::format("end {}", tag));
    return ms;
}

Status timed(DeviceState&, std::uint8_t tag, const rt::StopToken&) {
    note(fmt::format("timed {}", tag));
    return {};
}

// Widened before adding, so 65535 gives 65536 and does not wrap to 0.
Result<std::uint32_t> blocking(DeviceState&, std::uint16_t value, const rt::StopToken&) {
    note(fmt::format("blocking {}", value));
    return static_cast<std::uint32_t>(value) + 1;
}

// Takes the handle and not the DeviceState, so it works without access to the context's state.
Result<float> synchronous(const DeviceHandle&, float x) {
    return x * 2.0F;
}

// Reads and empties the journal under one lock, so an entry noted meanwhile lands either in this
// result or in the next.
Result<std::vector<std::string>> take_journal(const DeviceHandle&) {
    std::lock_guard lock(journal_mutex);
    return std::exchange(journal, {});
}

// A background task that takes the context's lock, holds it for `ms` and notes its end.
rt::JoinHandle<Result<std::uint8_t>> launch(const std::shared_ptr<zelko::DeviceContext>& context,
                                            std::uint8_t tag, std::uint64_t ms) {
    // The task copies the shared pointer, so the context lives at least until the task ends. The
    // lock is taken inside the task, not by the caller who launches it.
    return rt::spawn_background_task(
        [context, tag, ms](const rt::StopToken& token) -> Result<std::uint8_t> {
            // Held until the lambda returns, so "launched" is noted while the lock is still taken.
            // One token covers both the wait for the lock and the sleep.
            auto guard = context->lock(token);
            if (!guard) return std::move(guard).error();
            KX_TRY(hold_for(ms, token));
            note(fmt::format("launched {}", tag));
            return tag;
        });
}

Status checked(DeviceState&, float speed, const rt::StopToken&) {
    note(fmt::format("checked {}", text::shortest_f32(speed)));
    return {};
}

Status speed_must_be_positive(const float& speed) {
    // Written as a negated comparison so that NaN is refused along with zero and negative speeds;
    // `speed <= 0` would let NaN through.
    if (!(speed > 0.0F)) return Error::value("Speed must be positive");
    return {};
}

// Echoes its arguments in one line, so a single comparison shows whether each kind was converted
// and arrived in its place. Of the config only max_current is shown.
Result<std::string> kinds(DeviceState&, std::uint8_t u8, std::uint16_t u16, std::uint64_t u64,
                          float f32, bool flag, proto::Baudrate rate, std::vector<float> reals,
                          std::string text, zelko::CollisionProtectionConfig config,
                          const rt::StopToken&) {
    std::string list;
    // The comma goes in front of every number but the first, so an empty list prints as [].
    for (float r : reals) list += (list.empty() ? "" : ",") + text::shortest_f32(r);
    return fmt::format("{} {} {} {} {} {} [{}] {} {}", u8, u16, u64, text::shortest_f32(f32), flag,
                       rate, list, text, text::shortest_f32(config.max_current));
}

// One exchange: ten input registers of text from `address`.
modbus::RegisterCall text_call(std::uint8_t slave_id, std::uint16_t address) {
    return modbus::read_input_call(slave_id, address, 10);
}

// Takes the same slave id and address as text_call but needs neither; a failed reply is passed on
// with its error unchanged.
Result<std::string> decode_text(RegisterReply reply, const std::uint8_t&, const std::uint16_t&) {
    if (!reply.ok()) return std::move(reply).error();
    return registers_to_string(*reply);
}

// A small native class with methods of both borrow kinds.
struct Counter {
    std::int64_t value = 0;
};

ClassSpec counter_spec() {
    ClassSpec cls;
    cls.qualified_name = "builtins.ProbeCounter";
    cls.basic_size = sizeof(Instance<Counter>);
    // Only deallocation is set here; the methods come from the KX_ROW lines below.
    cls.slots = {{Py_tp_dealloc, reinterpret_cast<void*>(&dealloc_instance<Instance<Counter>>)}};
    return cls;
}

// constinit makes the cell ready before any dynamic initializer runs, so rows registered at load
// can refer to it. The spec is given as a function, not as a finished object.
constinit ClassCell counter_class("ProbeCounter", &counter_spec);

ClassCell& counter_cell() {
    return counter_class;
}

// The non-const reference makes this the mutating borrow, while counter_value takes a const one. A
// negative n is refused before the value changes; zero is accepted.
Status counter_add(Counter& counter, std::int64_t n) {
    if (n < 0) return Error::value("n must not be negative");
    counter.value += n;
    return {};
}

std::int64_t counter_value(const Counter& counter) {
    return counter.value;
}

constexpr RowBlock kCounterRows{.label = "tests/probe/frame_probe_rows", .owner = &counter_cell};

KX_ROW(kCounterAdd, kCounterRows, class_method<&counter_add>("add", {"n"}, "Add n."));
KX_ROW(kCounterValue, kCounterRows, class_method<&counter_value>("value", "The value."));

Result<Ref> new_counter(const DeviceHandle&) {
    PyObject* obj = into_py<Instance<Counter>>(counter_class, Counter{});
    // Checked before steal, which takes over the new reference without adding another.
    if (!obj) return Error::runtime("could not make a ProbeCounter");
    return Ref::steal(obj);
}

// The kTimed row stores this object's address, so it must keep static storage.
constexpr TimedLock kProbeTimedLock{std::chrono::milliseconds(500), std::chrono::milliseconds(50),
                                    "kx_tavi3_sdk::python::api::tavi3_control"};

// After the kit's own blocks of DeviceContext.
constexpr RowBlock kProbeRows{.label = "tests/probe/frame_probe_rows",
                              .owner = &device_context_cell,
                              .class_rank = 100,
                              .stub_rank = 100};

KX_ROW(kHold, kProbeRows, device_method<&hold>("probe_hold", {"tag", "ms"}, "Hold the lock."));
KX_ROW(kTimed, kProbeRows,
       device_method<&timed>("probe_timed", {"tag"}, "Timed lock.",
                             {.timed_lock = &kProbeTimedLock}));
KX_ROW(kBlocking, kProbeRows,
       device_method<&blocking, shape::Blocking>("probe_blocking", {"value"}, "Blocking."));
KX_ROW(kSynchronous, kProbeRows,
       device_method<&synchronous, shape::Synchronous>("probe_sync", {"x"}, "Synchronous."));
KX_ROW(kJournal, kProbeRows,
       device_method<&take_journal, shape::Synchronous>("probe_take_journal", "Journal."));
// This row and kLaunchWait wrap the same function, so any difference between them comes from the
// shape alone.
KX_ROW(kLaunch, kProbeRows,
       device_method<&launch, shape::Launch>("probe_launch", {"tag", "ms"}, "Launch.",
                                             {.log_target = "kx_tavi3_sdk::python::py_device"}));
KX_ROW(kLaunchWait, kProbeRows,
       device_method<&launch, shape::LaunchAndWait>("probe_launch_wait", {"tag", "ms"}, "Wait."));
// The check is kept apart from the body, which notes whatever speed reaches it, so the journal
// shows whether the body ran.
KX_ROW(kChecked, kProbeRows,
       device_method<&checked>("probe_checked", {"speed"}, "Checked.",
                               {.check = &speed_must_be_positive}));
// The nine names follow the order of the parameters of `kinds` between the state and the token,
// and must be changed together with them.
KX_ROW(kKinds, kProbeRows,
       device_method<&kinds>("probe_kinds",
                             {"u8", "u16", "u64", "f32", "enabled", "baudrate", "reals", "text",
                              "config"},
                             "Kinds."));

KX_ROW(kCounter, kProbeRows,
       device_method<&new_counter, shape::Synchronous>("probe_counter", "A new counter."));
// Built from two halves, one making the register call and one decoding the reply, with no
// operation that handles the DeviceState itself.
KX_ROW(kText, kProbeRows,
       exchange_method<&text_call, &decode_text>("probe_read_text", {"slave_id", "address"},
                                                 "One exchange."));

}  // namespace

}  // namespace kx::py
