/*
 * Reads tactile data and settings through the bus and keeps what later reads need in the slave's
 * touch record. The summary goes straight to the bus, while the other operations first look up the
 * slave, because its sensor kind selects the registers or its record takes the result. A matrix
 * module's data needs its point count first, which comes from the cache or from a read of all
 * eleven counts. Cached values are written only after the register exchange has succeeded.
 */
#include "zelko/api/touch/tavi3_touch_read.hpp"

#include <fmt/format.h>

#include <utility>

#include "utils/logging/log.hpp"
#include "utils/text_render.hpp"
#include "zelko/api/touch/tavi3_touch_map.hpp"
#include "zelko/api/touch/tavi3_touch_matrix.hpp"
#include "zelko/api/touch/tavi3_touch_plan.hpp"

namespace kx::zelko {

namespace {

// The point count of one module of a matrix slave: cached, or read with the other ten.
Result<std::uint16_t> matrix_point_count(DeviceState& state, SlaveState& slave,
                                         std::uint8_t slave_id, std::uint8_t module_id,
                                         const rt::StopToken& token) {
    // With cached counts no extra exchange is needed. The index is in range because
    // read_touch_module_data has checked the module id.
    if (const TouchModuleCounts* counts = cached_point_counts(slave)) return (*counts)[module_id];
    TouchReply reply = read_matrix_point_count_registers(state, slave_id, token);
    if (!reply.ok()) return std::move(reply).error();
    // Storing before the length check is harmless to the cache, since remember_point_counts
    // ignores a reply of the wrong length.
    remember_point_counts(slave, *reply);
    // Only this module's value has to be there: a reply of 8 values serves module 3 but fails for
    // module 8, and is cached in neither case.
    if (reply->size() <= module_id) return short_point_count_reply(reply->size());
    return (*reply)[module_id];
}

}  // namespace

modbus::RegisterCall touch_summary_read_call(std::uint8_t slave_id) {
    return touch_input_read_call(slave_id, kTouchSummaryBase, kTouchSummaryLength);
}

Result<TouchWords> touch_summary_reply(TouchReply reply, std::uint8_t) {
    return reply;
}

Result<TouchWords> read_touch_summary(DeviceState& state, std::uint8_t slave_id,
                                      const rt::StopToken& token) {
    return touch_summary_reply(modbus::carry(state.bus, touch_summary_read_call(slave_id), token),
                               slave_id);
}

Result<TouchWords> read_touch_module_data(DeviceState& state, std::uint8_t slave_id,
                                          std::uint8_t module_id, const rt::StopToken& token) {
    KX_TRY(check_module_id(module_id));
    Result<SlaveState*> slave = touch_slave(state, slave_id);
    if (!slave.ok()) return std::move(slave).error();
    const TouchModuleRow& module = touch_module(module_id);
    // Slaves without matrix sensors have a fixed array per module, so address and length come from
    // the module table and no count is read.
    if (!has_matrix_touch(**slave)) {
        return modbus::carry(
            state.bus, touch_input_read_call(slave_id, module.pressure_base, module.pressure_count),
            token);
    }
    Result<std::uint16_t> count = matrix_point_count(state, **slave, slave_id, module_id, token);
    if (!count.ok()) return std::move(count).error();
    return modbus::carry(state.bus, touch_data_read_call(slave_id, module.matrix_data_base, *count),
                         token);
}

Result<proto::TouchDataMode> read_touch_data_type(DeviceState& state, std::uint8_t slave_id,
                                                  const rt::StopToken& token) {
    Result<SlaveState*> slave = touch_slave(state, slave_id);
    if (!slave.ok()) return std::move(slave).error();
    Result<std::uint16_t> word = modbus::read_register(state.bus, slave_id, kTouchDataType, token);
    if (!word.ok()) return std::move(word).error();
    const proto::TouchDataMode mode = decode_touch_data_mode(*word);
    (*slave)->touch.touch_data_mode = mode;
    return mode;
}

Result<std::uint16_t> get_all_touch_modules_enabled(DeviceState& state, std::uint8_t slave_id,
                                                    const rt::StopToken& token) {
    Result<SlaveState*> slave = touch_slave(state, slave_id);
    if (!slave.ok()) return std::move(slave).error();
    const bool matrix = has_matrix_touch(**slave);
    TouchReply reply = modbus::carry(
        state.bus, touch_settings_read_call(slave_id, touch_enable_base(matrix), kTouchModuleCount),
        token);
    if (!reply.ok()) return std::move(reply).error();
    KX_DEBUG(kTouchLogTarget, "get_all_touch_modules_enabled values: {}", text::list(*reply));
    const std::uint16_t mask = enabled_mask(*reply);
    // Only matrix slaves keep the mask; for other kinds it is returned and not stored.
    if (matrix) (*slave)->touch.matrix_enabled_mask = mask;
    return mask;
}

TouchReply read_matrix_point_count_registers(DeviceState& state, std::uint8_t slave_id,
                                             const rt::StopToken& token) {
    return modbus::carry(state.bus, matrix_point_counts_read_call(slave_id), token);
}

Error short_point_count_reply(std::size_t got) {
    return Error::runtime(fmt::format("Matrix touch point-count reply held {} values, {} expected",
                                      got, kTouchModuleCount));
}

// Points into the slave's record and copies nothing, so the pointer must not be used after the
// record is gone or its counts are reset.
const TouchModuleCounts* cached_point_counts(const SlaveState& slave) {
    return slave.touch.matrix_point_counts ? &*slave.touch.matrix_point_counts : nullptr;
}

// A reply of another length leaves counts stored earlier as they are; it does not clear them.
void remember_point_counts(SlaveState& slave, const TouchWords& reply) {
    if (point_counts_storable(reply)) slave.touch.matrix_point_counts = point_counts_of(reply);
}

}  // namespace kx::zelko
