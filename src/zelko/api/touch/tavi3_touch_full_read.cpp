/*
 * Collects one tactile sample by following the sensor kind and, on pressure hands, the data mode.
 * The matrix path gets the enable mask and point counts, fills every module with zeros, lets the
 * plan turn mask and counts into requests, and overwrites the zeros with what arrives. The
 * pressure path reads either the module arrays one by one or the summary alone; the part not read
 * is filled with zeros of the right length. Cancellation is separated from other failures at each
 * step, because it must end the sample while the others mostly become fallback values.
 */
#include "zelko/api/touch/tavi3_touch_full_read.hpp"

#include <fmt/format.h>

#include <chrono>
#include <limits>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "utils/logging/log.hpp"
#include "utils/runtime/sleep.hpp"
#include "zelko/api/touch/tavi3_touch_access.hpp"
#include "zelko/api/touch/tavi3_touch_map.hpp"
#include "zelko/api/touch/tavi3_touch_plan.hpp"
#include "zelko/api/touch/tavi3_touch_read.hpp"

namespace kx::zelko {

namespace {

using namespace std::chrono_literals;

// After a failed request: the hand gets a moment before the next one.
constexpr auto kPauseAfterFailure = 10ms;

// Any outcome but Ready counts as a stop, and the cancelled error ends the whole sample through
// the callers.
Status pause_after_failure(const rt::StopToken& token) {
    if (rt::sleep_for(kPauseAfterFailure, token) != rt::WaitOutcome::Ready) {
        return Error::cancelled();
    }
    return {};
}

TouchWords zeros(std::size_t count) {
    return TouchWords(count, 0);
}

// Entry m has the length of module m from the start, so results can be stored by module id in any
// order, and a module that is never read still has its expected size.
std::vector<TouchWords> zero_modules(const TouchModuleCounts& counts) {
    std::vector<TouchWords> modules;
    modules.reserve(kTouchModuleCount);
    for (std::uint16_t count : counts) modules.push_back(zeros(count));
    return modules;
}

TouchModuleCounts pressure_counts() {
    TouchModuleCounts counts{};
    for (std::size_t m = 0; m < kTouchModuleCount; ++m) counts[m] = kTouchModules[m].pressure_count;
    return counts;
}

Tavi3TouchData sample(TouchWords summary, std::vector<TouchWords> modules) {
    return {std::move(summary), std::move(modules)};
}

// --- matrix ------------------------------------------------------------------------------------

// The enable mask: cached, else read (and then cached), else all modules. Fails only when the
// token stopped the read.
Result<std::uint16_t> matrix_mask(DeviceState& state, const SlaveState& slave,
                                  std::uint8_t slave_id, const rt::StopToken& token) {
    if (slave.touch.matrix_enabled_mask) return *slave.touch.matrix_enabled_mask;
    Result<std::uint16_t> mask = get_all_touch_modules_enabled(state, slave_id, token);
    // A cancelled read is returned as it is; without this test a stop would look like an
    // unreadable mask and the sample would go on with all modules.
    if (mask.ok() || mask.error().is_cancelled()) return mask;
    KX_WARN(kTouchLogTarget,
            "Failed to read Matrix touch enabled mask: {}. Fallback to all enabled.",
            mask.error().message);
    // The fallback is not written to the cache here, so while the cache stays empty the next
    // sample asks the hand again.
    return kAllTouchModulesMask;
}

// The point counts: cached, else read (and cached when the reply holds exactly 11), else 60 for
// every module. Fails only when the token stopped the read.
Result<TouchModuleCounts> matrix_counts(DeviceState& state, SlaveState& slave,
                                        std::uint8_t slave_id, const rt::StopToken& token) {
    if (const TouchModuleCounts* counts = cached_point_counts(slave)) return *counts;
    TouchReply reply = read_matrix_point_count_registers(state, slave_id, token);
    std::string failure;
    if (reply.ok()) {
        remember_point_counts(slave, *reply);
        // A reply that does not yield a full set of counts is handled like a failed read: its
        // message goes to the warning below and the fallback is used.
        if (std::optional<TouchModuleCounts> counts = point_counts_of(*reply)) return *counts;
        failure = short_point_count_reply(reply->size()).message;
    } else if (reply.error().is_cancelled()) {
        return std::move(reply).error();
    } else {
        failure = reply.error().message;
    }
    KX_WARN(kTouchLogTarget, "Failed to read Matrix touch module point counts: {}. Fallback to 60.",
            failure);
    TouchModuleCounts fallback;
    fallback.fill(kFallbackPointCount);
    return fallback;
}

// One planned request; its modules get their values, or stay zeros after a warning.
Status read_planned(DeviceState& state, std::uint8_t slave_id, const MatrixTouchRequest& request,
                    const TouchModuleCounts& counts, std::vector<TouchWords>& modules,
                    const rt::StopToken& token) {
    // The count is checked before the cast because it can exceed 16 bits: 80000 would wrap to
    // 14464 and read the wrong amount. The error made here sends no request but takes the same
    // path as a failed one, warning and pause included.
    TouchReply reply =
        request.count > std::numeric_limits<std::uint16_t>::max()
            ? TouchReply(Error::runtime(
                  fmt::format("{} registers are more than one request can ask for", request.count)))
            : modbus::carry(state.bus,
                            touch_data_read_call(slave_id, request.address,
                                                 static_cast<std::uint16_t>(request.count)),
                            token);
    if (!reply.ok()) {
        if (reply.error().is_cancelled()) return std::move(reply).error();
        if (request.merged()) {
            KX_WARN(kTouchLogTarget, "Failed to read Matrix touch merged data for pair {}-{}: {}",
                    request.first, *request.second, reply.error().message);
        } else {
            KX_WARN(kTouchLogTarget, "Failed to read Matrix touch data for module {}: {}",
                    request.first, reply.error().message);
        }
        // After a full pause this returns success, so the caller's loop moves on to the next
        // request; only a stop during the pause makes it fail.
        return pause_after_failure(token);
    }
    if (!request.merged()) {
        modules[request.first] = std::move(reply).value();
        return {};
    }
    // The merged reply holds both modules' values, and their point counts tell where to cut it. If
    // it cannot be cut, both modules keep their zeros, and there is no pause since the request
    // itself was answered.
    auto split = split_merged_reply(*reply, counts[request.first], counts[*request.second]);
    if (!split) {
        KX_WARN(kTouchLogTarget, "Matrix touch merged read got incomplete frame for pair {}-{}",
                request.first, *request.second);
        return {};
    }
    modules[request.first] = std::move(split->first);
    modules[*request.second] = std::move(split->second);
    return {};
}

Result<Tavi3TouchData> read_matrix_sample(DeviceState& state, SlaveState& slave,
                                          std::uint8_t slave_id, const rt::StopToken& token) {
    Result<std::uint16_t> mask = matrix_mask(state, slave, slave_id, token);
    if (!mask.ok()) return std::move(mask).error();
    Result<TouchModuleCounts> counts = matrix_counts(state, slave, slave_id, token);
    if (!counts.ok()) return std::move(counts).error();
    // Sized from the same counts that feed the plan. Modules for which the plan has no request
    // keep these zeros, so the sample always has 11 entries.
    std::vector<TouchWords> modules = zero_modules(*counts);
    for (const MatrixTouchRequest& request : plan_matrix_touch_read(*mask, *counts)) {
        KX_TRY(read_planned(state, slave_id, request, *counts, modules, token));
    }
    // The matrix path reads no summary; 42 zeros keep the sample's shape the same as on a pressure
    // hand.
    return sample(zeros(kTouchSummaryLength), std::move(modules));
}

// --- pressure ----------------------------------------------------------------------------------

// The data mode the sample follows; a mode that cannot be read counts as ForceSummary.
Result<proto::TouchDataMode> pressure_data_mode(DeviceState& state, const SlaveState& slave,
                                                std::uint8_t slave_id, const rt::StopToken& token) {
    if (slave.touch.touch_data_mode) return *slave.touch.touch_data_mode;
    Result<proto::TouchDataMode> mode = read_touch_data_type(state, slave_id, token);
    if (mode.ok() || mode.error().is_cancelled()) return mode;
    // Falling back to ForceSummary costs one summary request instead of 11 array reads. The mode
    // is not cached here, and no warning is logged at this point.
    return proto::TouchDataMode::ForceSummary;
}

Result<Tavi3TouchData> read_pressure_arrays(DeviceState& state, std::uint8_t slave_id,
                                            const rt::StopToken& token) {
    std::vector<TouchWords> modules;
    modules.reserve(kTouchModuleCount);
    // Each pass appends exactly one entry, values or zeros, so the position in the vector stays
    // equal to the module id.
    for (std::uint8_t m = 0; m < kTouchModuleCount; ++m) {
        Result<TouchWords> values = read_touch_module_data(state, slave_id, m, token);
        if (values.ok()) {
            modules.push_back(std::move(values).value());
            continue;
        }
        if (values.error().is_cancelled()) return std::move(values).error();
        KX_WARN(kTouchLogTarget,
                "Failed to read touch module data for module {} ({}): {}. Disguised as zero "
                "pressure data.",
                m, kTouchModules[m].name, values.error().message);
        // The pause comes before the zeros are appended; a stop during it discards the modules
        // gathered so far.
        KX_TRY(pause_after_failure(token));
        modules.push_back(zeros(kTouchModules[m].pressure_count));
    }
    return sample(zeros(kTouchSummaryLength), std::move(modules));
}

Result<Tavi3TouchData> read_pressure_summary(DeviceState& state, std::uint8_t slave_id,
                                             const rt::StopToken& token) {
    Result<TouchWords> summary = read_touch_summary(state, slave_id, token);
    if (!summary.ok()) return std::move(summary).error();
    // The module arrays are not read in this mode. They are zeros in the table's lengths, such as
    // 36 for Palm and 31 for ThumbTip.
    return sample(std::move(summary).value(), zero_modules(pressure_counts()));
}

}  // namespace

Result<Tavi3TouchData> read_all_touch_data(DeviceState& state, std::uint8_t slave_id,
                                           const rt::StopToken& token) {
    Result<SlaveState*> slave = touch_slave(state, slave_id);
    if (!slave.ok()) return std::move(slave).error();
    // The record is passed on as mutable because the matrix path may store the point counts in it.
    if (has_matrix_touch(**slave)) return read_matrix_sample(state, **slave, slave_id, token);
    Result<proto::TouchDataMode> mode = pressure_data_mode(state, **slave, slave_id, token);
    if (!mode.ok()) return std::move(mode).error();
    if (*mode == proto::TouchDataMode::TactileArray) {
        return read_pressure_arrays(state, slave_id, token);
    }
    return read_pressure_summary(state, slave_id, token);
}

}  // namespace kx::zelko
