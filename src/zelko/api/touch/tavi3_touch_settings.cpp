/*
 * Reads and writes the tactile settings of a slave: module switches, data mode and module value
 * type. The operations look up the slave first, as its sensor kind picks the registers and, for
 * the value type, a different encoding through the matrix output mode. Switches and data mode are
 * mirrored in the slave's touch record, which is updated only after the exchange succeeds, so a
 * failed one leaves the remembered value in place. The value type is not remembered.
 */
#include "zelko/api/touch/tavi3_touch_settings.hpp"

#include <utility>

#include "zelko/api/touch/tavi3_touch_access.hpp"
#include "zelko/api/touch/tavi3_touch_map.hpp"
#include "zelko/api/touch/tavi3_touch_matrix.hpp"

namespace kx::zelko {

namespace {

// A matrix slave's remembered mask follows the switch of one module; an absent mask stays absent.
void follow_module_switch(SlaveState& slave, std::uint8_t module_id, bool enabled) {
    // Held by reference so that the change lands in the slave's record. A mask that was never read
    // cannot be started from one switch, as the other ten modules would be unknown. With 0x7FF
    // remembered, switching module 3 off leaves 0x7F7.
    std::optional<std::uint16_t>& mask = slave.touch.matrix_enabled_mask;
    if (has_matrix_touch(slave) && mask) *mask = with_module_bit(*mask, module_id, enabled);
}

// Each sensor kind has its own bank of switches; the module id is the offset into it, so callers
// check the id before coming here.
std::uint16_t module_switch_register(const SlaveState& slave, std::uint8_t module_id) {
    return module_register(touch_enable_base(has_matrix_touch(slave)), module_id);
}

}  // namespace

Status set_all_touch_modules_enabled(DeviceState& state, std::uint8_t slave_id, std::uint16_t bits,
                                     const rt::StopToken& token) {
    Result<SlaveState*> slave = touch_slave(state, slave_id);
    if (!slave.ok()) return std::move(slave).error();
    const bool matrix = has_matrix_touch(**slave);
    // The mask is spread into one word per switch and sent as a single block write, so the modules
    // are not switched by separate requests. An error returns from here, ahead of the cache
    // update.
    KX_TRY(modbus::write_outcome(modbus::carry(
        state.bus, touch_block_write_call(slave_id, touch_enable_base(matrix), enable_words(bits)),
        token)));
    // Stored as given, bits above module 10 included; the read planner tests module bits 0..10
    // only.
    if (matrix) (*slave)->touch.matrix_enabled_mask = bits;
    return {};
}

Result<bool> get_touch_module_enabled(DeviceState& state, std::uint8_t slave_id,
                                      std::uint8_t module_id, const rt::StopToken& token) {
    KX_TRY(check_module_id(module_id));
    Result<SlaveState*> slave = touch_slave(state, slave_id);
    if (!slave.ok()) return std::move(slave).error();
    const std::uint16_t address = module_switch_register(**slave, module_id);
    Result<std::uint16_t> word = modbus::read_register(state.bus, slave_id, address, token);
    if (!word.ok()) return std::move(word).error();
    const bool enabled = switch_on(*word);
    // A read corrects the remembered mask as well, so a switch changed elsewhere is picked up for
    // this module.
    follow_module_switch(**slave, module_id, enabled);
    return enabled;
}

Status set_touch_module_enabled(DeviceState& state, std::uint8_t slave_id, std::uint8_t module_id,
                                bool enabled, const rt::StopToken& token) {
    KX_TRY(check_module_id(module_id));
    Result<SlaveState*> slave = touch_slave(state, slave_id);
    if (!slave.ok()) return std::move(slave).error();
    KX_TRY(write_touch(state, slave_id, module_switch_register(**slave, module_id),
                       switch_word(enabled), token));
    // Reached only when the write succeeded; otherwise the mask would claim a state the hand never
    // took.
    follow_module_switch(**slave, module_id, enabled);
    return {};
}

Status write_touch_data_type(DeviceState& state, std::uint8_t slave_id,
                             proto::TouchDataMode data_type, const rt::StopToken& token) {
    Result<SlaveState*> slave = touch_slave(state, slave_id);
    if (!slave.ok()) return std::move(slave).error();
    // The order matters: the mode is remembered after the write, so a failed write keeps the old
    // mode in the record.
    KX_TRY(write_touch(state, slave_id, kTouchDataType, touch_word(data_type), token));
    (*slave)->touch.touch_data_mode = data_type;
    return {};
}

Status write_touch_module_value_type(DeviceState& state, std::uint8_t slave_id,
                                     proto::TouchModuleValueType data_type,
                                     const rt::StopToken& token) {
    Result<SlaveState*> slave = touch_slave(state, slave_id);
    if (!slave.ok()) return std::move(slave).error();
    // Matrix slaves hold this setting as an output mode in a register of their own, so the value
    // is converted and the all-modules write does the rest.
    if (has_matrix_touch(**slave)) {
        return write_matrix_touch_output_mode(state, slave_id, output_mode_of(data_type), token);
    }
    return write_touch(state, slave_id, kTouchModuleValueType, touch_word(data_type), token);
}

Result<proto::TouchModuleValueType> read_touch_module_value_type(DeviceState& state,
                                                                 std::uint8_t slave_id,
                                                                 const rt::StopToken& token) {
    Result<SlaveState*> slave = touch_slave(state, slave_id);
    if (!slave.ok()) return std::move(slave).error();
    // Mirrors the write: value_type_of converts the matrix output mode back, so callers see one
    // enum for either kind of sensor.
    if (has_matrix_touch(**slave)) {
        Result<proto::MatrixTouchOutputMode> mode =
            read_matrix_touch_output_mode(state, slave_id, token);
        if (!mode.ok()) return std::move(mode).error();
        return value_type_of(*mode);
    }
    Result<std::uint16_t> word =
        modbus::read_register(state.bus, slave_id, kTouchModuleValueType, token);
    if (!word.ok()) return std::move(word).error();
    return decode_touch_module_value_type(*word);
}

}  // namespace kx::zelko
