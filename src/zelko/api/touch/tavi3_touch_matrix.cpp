/*
 * Builds the register calls for maintaining matrix tactile modules, carries them over the bus held
 * in the device state and turns the replies into values or errors. An all-module operation joins a
 * `_call` builder to modbus::carry and then to a `_reply` reader or modbus::write_outcome. A
 * one-module operation goes through write_module_register or read_module_setting, which check the
 * module id and derive the address from a base register. The decoder is a template argument, so
 * one read path serves plain counts, output modes and tare statuses. Serial numbers are the
 * exception: each module takes a block of registers, and the all-module form repeats the
 * one-module read.
 */
#include "zelko/api/touch/tavi3_touch_matrix.hpp"

#include <utility>

#include "utils/string_utils.hpp"
#include "zelko/api/touch/tavi3_touch_map.hpp"

namespace kx::zelko {

using proto::MatrixTouchOutputMode;
using proto::MatrixTouchTareCommand;
using proto::MatrixTouchTareStatus;

namespace {

// A setting register read as one word and decoded.
template <auto Decode>
auto decoded_setting(TouchReply reply, std::uint8_t slave_id, std::uint16_t address)
    -> Result<decltype(Decode(std::uint16_t{}))> {
    Result<std::uint16_t> word = modbus::register_reply_word(std::move(reply), slave_id, address);
    if (!word.ok()) return std::move(word).error();
    return Decode(*word);
}

// A write of one module's register, after the module check.
Status write_module_register(DeviceState& state, std::uint8_t slave_id, std::uint8_t module_id,
                             std::uint16_t base, std::uint16_t value, const rt::StopToken& token) {
    // The check has to precede module_register, which derives the address from the id: an id out
    // of range would otherwise write a register belonging to something else. On failure the error
    // is returned here and nothing is sent.
    KX_TRY(check_module_id(module_id));
    return write_touch(state, slave_id, module_register(base, module_id), value, token);
}

// A read of one module's setting register, after the module check.
template <auto Decode>
auto read_module_setting(DeviceState& state, std::uint8_t slave_id, std::uint8_t module_id,
                         std::uint16_t base, const rt::StopToken& token)
    -> Result<decltype(Decode(std::uint16_t{}))> {
    KX_TRY(check_module_id(module_id));
    const std::uint16_t address = module_register(base, module_id);
    return decoded_setting<Decode>(
        modbus::carry(state.bus, touch_setting_read_call(slave_id, address), token), slave_id,
        address);
}

// The identity decoder, for registers whose word is already the value. It lets point counts share
// read_module_setting with the enum settings; the helper's result type follows from the decoder,
// so this one yields Result<std::uint16_t>.
std::uint16_t as_is(std::uint16_t word) {
    return word;
}

}  // namespace

// --- calls and replies -------------------------------------------------------------------------

modbus::RegisterCall matrix_restart_all_call(std::uint8_t slave_id) {
    // The restart carries no data of its own: writing the trigger word to the all-modules register
    // is the whole command, and no module id takes part.
    return touch_write_call(slave_id, kMatrixTouchRestartAll, kTriggerWord);
}

modbus::RegisterCall matrix_output_mode_write_call(std::uint8_t slave_id,
                                                   MatrixTouchOutputMode mode) {
    return touch_write_call(slave_id, kMatrixTouchOutputModeAll, touch_word(mode));
}

// The command register written here is a different one from the status register that
// matrix_tare_status_read_call reads, so a tare and its progress are two separate exchanges.
modbus::RegisterCall matrix_tare_write_call(std::uint8_t slave_id, MatrixTouchTareCommand command) {
    return touch_write_call(slave_id, kMatrixTouchTareAll, touch_word(command));
}

modbus::RegisterCall matrix_output_mode_read_call(std::uint8_t slave_id) {
    return touch_setting_read_call(slave_id, kMatrixTouchOutputModeAll);
}

// Takes the reply to matrix_output_mode_read_call. The slave id has to be the one the call was
// built with, since it is handed on with the register address to the reading of the word. An error
// in the reply comes back unchanged in kind, before any decoding.
Result<MatrixTouchOutputMode> matrix_output_mode_reply(TouchReply reply, std::uint8_t slave_id) {
    return decoded_setting<&decode_matrix_output_mode>(std::move(reply), slave_id,
                                                       kMatrixTouchOutputModeAll);
}

modbus::RegisterCall matrix_tare_status_read_call(std::uint8_t slave_id) {
    return touch_setting_read_call(slave_id, kMatrixTouchTareStatusAll);
}

Result<MatrixTouchTareStatus> matrix_tare_status_reply(TouchReply reply, std::uint8_t slave_id) {
    return decoded_setting<&decode_matrix_tare_status>(std::move(reply), slave_id,
                                                       kMatrixTouchTareStatusAll);
}

modbus::RegisterCall matrix_tare_statuses_read_call(std::uint8_t slave_id) {
    return touch_settings_read_call(slave_id, kMatrixTouchTareStatusBase, kTouchModuleCount);
}

// Turns each word into a status by position, so index m is module m as long as the reply starts at
// the base register. The length is not compared with the module count: a reply of 9 values gives 9
// statuses, an empty one an empty list, both as success. Code that indexes by module id must look
// at the size first. The slave id is unnamed because decoding does not need it; it keeps the
// signature in line with the other reply readers.
Result<std::vector<MatrixTouchTareStatus>> matrix_tare_statuses_reply(TouchReply reply,
                                                                      std::uint8_t) {
    if (!reply.ok()) return std::move(reply).error();
    std::vector<MatrixTouchTareStatus> statuses;
    statuses.reserve(reply->size());
    for (std::uint16_t word : *reply) statuses.push_back(decode_matrix_tare_status(word));
    return statuses;
}

modbus::RegisterCall matrix_point_counts_read_call(std::uint8_t slave_id) {
    return touch_settings_read_call(slave_id, kMatrixTouchPointCountBase, kTouchModuleCount);
}

// The words are the counts already, so values and errors alike pass straight through. Like the
// status list, the result can be of another length than the module count, and the caller has to
// check before indexing.
Result<TouchWords> matrix_point_counts_reply(TouchReply reply, std::uint8_t) {
    return reply;
}

// --- operations --------------------------------------------------------------------------------

Result<std::string> read_matrix_touch_module_serial_number(DeviceState& state,
                                                           std::uint8_t slave_id,
                                                           std::uint8_t module_id,
                                                           const rt::StopToken& token) {
    // The id must be valid before matrix_serial_number_register turns it into an address.
    KX_TRY(check_module_id(module_id));
    TouchReply reply =
        modbus::carry(state.bus,
                      touch_settings_read_call(slave_id, matrix_serial_number_register(module_id),
                                               kMatrixTouchSerialNumberLength),
                      token);
    // A failed exchange ends here, so the conversion to text only ever sees registers that were
    // really read.
    if (!reply.ok()) return std::move(reply).error();
    return registers_to_string(*reply);
}

Result<std::vector<std::string>> read_all_matrix_touch_module_serial_numbers(
    DeviceState& state, std::uint8_t slave_id, const rt::StopToken& token) {
    std::vector<std::string> serials;
    serials.reserve(kTouchModuleCount);
    // One request per module, in id order, so position m in the list is module m. If module 4
    // fails, the serials of 0..3 are dropped and modules 5..10 are not asked; the caller gets that
    // module's error.
    for (std::uint8_t m = 0; m < kTouchModuleCount; ++m) {
        Result<std::string> serial =
            read_matrix_touch_module_serial_number(state, slave_id, m, token);
        if (!serial.ok()) return std::move(serial).error();
        serials.push_back(std::move(serial).value());
    }
    return serials;
}

// One write reaches all modules, in place of a loop over restart_matrix_touch_module. The outcome
// reports the register write alone; nothing here waits for the modules or reads them back.
Status restart_matrix_touch_modules(DeviceState& state, std::uint8_t slave_id,
                                    const rt::StopToken& token) {
    return modbus::write_outcome(
        modbus::carry(state.bus, matrix_restart_all_call(slave_id), token));
}

// The same trigger word as the all-module restart, written to the register that belongs to this
// module.
Status restart_matrix_touch_module(DeviceState& state, std::uint8_t slave_id,
                                   std::uint8_t module_id, const rt::StopToken& token) {
    return write_module_register(state, slave_id, module_id, kMatrixTouchRestartBase, kTriggerWord,
                                 token);
}

// Asks for a single register and leaves the slave's cached counts alone, unlike the count lookup
// behind read_touch_module_data, which fetches all eleven and may keep them.
Result<std::uint16_t> read_matrix_touch_module_point_count(DeviceState& state,
                                                           std::uint8_t slave_id,
                                                           std::uint8_t module_id,
                                                           const rt::StopToken& token) {
    return read_module_setting<&as_is>(state, slave_id, module_id, kMatrixTouchPointCountBase,
                                       token);
}

// One request for the whole range, so the counts come from a single reply and not from eleven
// reads at different moments.
Result<TouchWords> read_all_matrix_touch_module_point_counts(DeviceState& state,
                                                             std::uint8_t slave_id,
                                                             const rt::StopToken& token) {
    return matrix_point_counts_reply(
        modbus::carry(state.bus, matrix_point_counts_read_call(slave_id), token), slave_id);
}

// Also the matrix branch of write_touch_module_value_type, which converts its value type to an
// output mode first. A change here therefore affects that setting too.
Status write_matrix_touch_output_mode(DeviceState& state, std::uint8_t slave_id,
                                      MatrixTouchOutputMode mode, const rt::StopToken& token) {
    return modbus::write_outcome(
        modbus::carry(state.bus, matrix_output_mode_write_call(slave_id, mode), token));
}

Status write_matrix_touch_module_output_mode(DeviceState& state, std::uint8_t slave_id,
                                             std::uint8_t module_id, MatrixTouchOutputMode mode,
                                             const rt::StopToken& token) {
    return write_module_register(state, slave_id, module_id, kMatrixTouchOutputModeBase,
                                 touch_word(mode), token);
}

// Reads the all-modules register, not the per-module ones. A mode written with
// write_matrix_touch_module_output_mode goes to another register, so use
// read_matrix_touch_module_output_mode to read that one back. read_touch_module_value_type relies
// on this function for matrix slaves.
Result<MatrixTouchOutputMode> read_matrix_touch_output_mode(DeviceState& state,
                                                            std::uint8_t slave_id,
                                                            const rt::StopToken& token) {
    return matrix_output_mode_reply(
        modbus::carry(state.bus, matrix_output_mode_read_call(slave_id), token), slave_id);
}

Result<MatrixTouchOutputMode> read_matrix_touch_module_output_mode(DeviceState& state,
                                                                   std::uint8_t slave_id,
                                                                   std::uint8_t module_id,
                                                                   const rt::StopToken& token) {
    return read_module_setting<&decode_matrix_output_mode>(state, slave_id, module_id,
                                                           kMatrixTouchOutputModeBase, token);
}

// Success means that the command was written, not that taring has finished. To learn how it went,
// read the status afterwards with read_matrix_touch_tare_status or its per-module forms.
Status write_matrix_touch_tare(DeviceState& state, std::uint8_t slave_id,
                               MatrixTouchTareCommand command, const rt::StopToken& token) {
    return modbus::write_outcome(
        modbus::carry(state.bus, matrix_tare_write_call(slave_id, command), token));
}

Status write_matrix_touch_module_tare(DeviceState& state, std::uint8_t slave_id,
                                      std::uint8_t module_id, MatrixTouchTareCommand command,
                                      const rt::StopToken& token) {
    return write_module_register(state, slave_id, module_id, kMatrixTouchTareBase,
                                 touch_word(command), token);
}

// A single read with no polling: a caller waiting for a tare to end has to repeat it and set its
// own limit.
Result<MatrixTouchTareStatus> read_matrix_touch_tare_status(DeviceState& state,
                                                            std::uint8_t slave_id,
                                                            const rt::StopToken& token) {
    return matrix_tare_status_reply(
        modbus::carry(state.bus, matrix_tare_status_read_call(slave_id), token), slave_id);
}

Result<MatrixTouchTareStatus> read_matrix_touch_module_tare_status(DeviceState& state,
                                                                   std::uint8_t slave_id,
                                                                   std::uint8_t module_id,
                                                                   const rt::StopToken& token) {
    return read_module_setting<&decode_matrix_tare_status>(state, slave_id, module_id,
                                                           kMatrixTouchTareStatusBase, token);
}

// Fetches the per-module status registers in one request, where
// read_matrix_touch_module_tare_status would need one exchange for each module.
Result<std::vector<MatrixTouchTareStatus>> read_all_matrix_touch_module_tare_statuses(
    DeviceState& state, std::uint8_t slave_id, const rt::StopToken& token) {
    return matrix_tare_statuses_reply(
        modbus::carry(state.bus, matrix_tare_statuses_read_call(slave_id), token), slave_id);
}

}  // namespace kx::zelko
