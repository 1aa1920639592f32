/*
 * Turns register requests and raw frames into the text that logs and errors show, with one test
 * deciding what must stay hidden. operation_text() picks the wording from the kind of request; the
 * texts that print written values, and loggable_frame(), ask write_touches_secret() before a value
 * gets into a string. The decision rests on register numbers alone, never on the values, so a new
 * text that shows written values has to make the same check.
 */
#include "modbus/op_text.hpp"

#include <fmt/format.h>

#include <variant>

#include "utils/text_render.hpp"

namespace kx::modbus {

bool write_touches_secret(std::uint16_t address, std::size_t count) {
    if (count == 0) return false;
    // From 65536 registers on, a wrapping range covers every register number, whatever the
    // address. Returning here also keeps the cast and the sum below within 32 bits.
    if (count >= 0x10000) return true;
    const std::uint32_t first = address;
    const std::uint32_t last = first + static_cast<std::uint32_t>(count) - 1;
    auto overlaps = [](std::uint32_t lo, std::uint32_t hi) {
        return lo <= kSecretLastRegister && hi >= kSecretFirstRegister;
    };
    if (last <= 0xFFFF) return overlaps(first, last);
    // The range wraps, so it is tested as a tail up to 65535 and a head from 0. Address 65530 with
    // count 100 gives last = 65629, and the head 0..93 meets 90..99; with count 96 the head ends
    // at 89 and does not.
    return overlaps(first, 0xFFFF) || overlaps(0, last - 0x10000);
}

bool frame_touches_secret(std::span<const std::uint8_t> frame) {
    // Under four bytes the address is incomplete, and a written value could only come after it.
    if (frame.size() < 4) return false;
    const auto address = static_cast<std::uint16_t>((frame[2] << 8) | frame[3]);
    if (frame[1] == kFnWriteSingleRegister) return write_touches_secret(address, 1);
    if (frame[1] == kFnWriteMultipleRegisters) {
        // Without a readable count, assume the worst: the values follow the address.
        if (frame.size() < 6) return true;
        const std::size_t count = static_cast<std::size_t>((frame[4] << 8) | frame[5]);
        return write_touches_secret(address, count);
    }
    return false;
}

std::string loggable_bytes(std::span<const std::uint8_t> bytes, bool secret) {
    return secret ? std::string(kRedacted) : text::hex_bytes(bytes);
}

std::string loggable_frame(std::span<const std::uint8_t> frame) {
    return loggable_bytes(frame, frame_touches_secret(frame));
}

std::string operation_text(std::uint8_t slave_id, const Request& request, TextForm form) {
    if (const auto* r = std::get_if<ReadInputRegisters>(&request)) {
        return read_input_text(slave_id, r->address, r->count);
    }
    if (const auto* r = std::get_if<ReadHoldingRegisters>(&request)) {
        return read_holding_text(slave_id, r->address, r->count);
    }
    if (const auto* w = std::get_if<WriteSingleRegister>(&request)) {
        return write_single_text(slave_id, w->address, w->value);
    }
    const auto& w = std::get<WriteMultipleRegisters>(request);
    // The form matters for this kind of request alone. The block text shows a length and no
    // values, so it needs no redaction.
    if (form == TextForm::BlockWithTimeout) {
        return write_with_timeout_text(slave_id, w.address, w.values.size());
    }
    return write_multiple_text(slave_id, w.address, w.values);
}

std::string write_multiple_text(std::uint8_t slave_id, std::uint16_t address,
                                std::span<const std::uint16_t> values) {
    // One overlapping register hides the whole list: 20 values from address 80 reach 99, so those
    // for 80..89 are hidden too.
    if (write_touches_secret(address, values.size())) {
        return fmt::format("slave[{}] write_multiple_registers(address: {}, {})", slave_id, address,
                           kRedactedData);
    }
    return fmt::format("slave[{}] write_multiple_registers(address: {}, data: {})", slave_id,
                       address, text::list(values));
}

std::string write_single_text(std::uint8_t slave_id, std::uint16_t address, std::uint16_t value) {
    if (write_touches_secret(address, 1)) {
        return fmt::format("slave[{}] write_single_register(address: {}, {})", slave_id, address,
                           kRedactedData);
    }
    return fmt::format("slave[{}] write_single_register(address: {}, value: {})", slave_id, address,
                       value);
}

std::string read_input_text(std::uint8_t slave_id, std::uint16_t address, std::uint16_t count) {
    return fmt::format("slave[{}] read_input_registers(address: {}, count: {})", slave_id, address,
                       count);
}

std::string read_holding_text(std::uint8_t slave_id, std::uint16_t address, std::uint16_t count) {
    return fmt::format("slave[{}] read_holding_registers(address: {}, count: {})", slave_id,
                       address, count);
}

std::string write_with_timeout_text(std::uint8_t slave_id, std::uint16_t address, std::size_t len) {
    return fmt::format("slave[{}] write_multiple_registers_with_timeout(address: {}, len: {})",
                       slave_id, address, len);
}

}  // namespace kx::modbus
