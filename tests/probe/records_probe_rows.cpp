// Rows that exist only in the test copy of the module, for the rules of the kit's log records: a
// record whose level its target's logger does not take is never formatted, and a record maker
// never waits for its own record (work that breaks that on purpose, for the Debug checks).
#include <fmt/format.h>

#include <chrono>
#include <cstdint>
#include <string>

#include "python/binding/method_frame.hpp"
#include "python/device_handle.hpp"
#include "python/logging/python_bridge.hpp"
#include "utils/logging/log.hpp"
#include "utils/runtime/call_tally.hpp"
#include "utils/runtime/sleep.hpp"

namespace kx::py {

namespace {

// An argument that counts how often it is formatted.
struct Counted {
    std::uint32_t* formatted;
};

}  // namespace

}  // namespace kx::py

template <>
struct fmt::formatter<kx::py::Counted> : fmt::formatter<std::string_view> {
    auto format(const kx::py::Counted& counted, fmt::format_context& ctx) const {
        ++*counted.formatted;
        return fmt::formatter<std::string_view>::format("counted", ctx);
    }
};

namespace kx::py {

namespace {

// Makes one record of `level` (the kit's: Error 1 to Trace 5) for `target`; gives how often its
// argument was formatted.
Result<std::uint32_t> log_counted(const DeviceHandle&, std::string target, std::uint8_t level) {
    if (level < 1 || level > 5) return Error::value("level must be 1 (Error) to 5 (Trace)");
    std::uint32_t formatted = 0;
    KX_LOG(static_cast<log::Level>(level), target, "a record with {}", Counted{&formatted});
    return formatted;
}

// Under the context's lock, makes a record and waits for it as only the thread that delivers the
// call's outcome may: `how` "take" takes the call's records, "poll" asks the call's tally until
// they are handed over (at most two seconds). Gives whether they were by then.
Result<bool> wait_for_own_record(zelko::DeviceState&, std::string how, const rt::StopToken&) {
    KX_INFO("kx_tavi3_sdk::tests::probe", "a record its maker waits for");
    const rt::TallyRef tally = rt::current_tally();
    if (!tally) return Error::runtime("the probe's work counts for no call");
    if (how == "take") {
#ifdef NDEBUG
        return Error::runtime("taking one's own records is stopped only by the Debug checks");
#else
        // Without the interpreter lock: the Debug check stops it before anything is handed over.
        return log::hand_over_call_records(tally);
#endif
    }
    if (how != "poll") return Error::value("how must be \"take\" or \"poll\"");
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    while (!tally->settled()) {
        if (std::chrono::steady_clock::now() > until) return false;
        (void)rt::sleep_for(std::chrono::milliseconds(1), rt::StopToken::root());
    }
    return true;
}

// Whether this build checks its rules (a Debug build).
Result<bool> debug_checks(const DeviceHandle&) {
#ifdef NDEBUG
    return false;
#else
    return true;
#endif
}

// After the kit's own blocks of DeviceContext and the other probe blocks.
constexpr RowBlock kProbeRows{.label = "tests/probe/records_probe_rows",
                              .owner = &device_context_cell,
                              .class_rank = 120,
                              .stub_rank = 120};

KX_ROW(kLogCounted, kProbeRows,
       device_method<&log_counted, shape::Synchronous>(
           "probe_log_counted", {"target", "level"},
           "Make one record; how often its argument was formatted."));
KX_ROW(kDebugChecks, kProbeRows,
       device_method<&debug_checks, shape::Synchronous>("probe_debug_checks",
                                                        "Whether the Debug checks are built in."));
KX_ROW(kWaitForOwnRecord, kProbeRows,
       device_method<&wait_for_own_record>("probe_wait_for_own_record", {"how"},
                                           "Wait for the call's own record, as no maker may."));

}  // namespace

}  // namespace kx::py
