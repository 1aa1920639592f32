#include "utils/string_utils.hpp"

#include <algorithm>

namespace kx {

namespace {

bool is_control(std::uint8_t c) {
    return c <= 0x1F || (c >= 0x7F && c <= 0x9F);
}

}  // namespace

std::string registers_to_string(std::span<const std::uint16_t> registers) {
    // Each byte is one character, so cutting and trimming work on bytes before encoding.
    std::vector<std::uint8_t> chars;
    chars.reserve(registers.size() * 2);
    for (const std::uint16_t reg : registers) {
        chars.push_back(static_cast<std::uint8_t>(reg >> 8));
        chars.push_back(static_cast<std::uint8_t>(reg & 0xFF));
    }
    auto end = std::find(chars.begin(), chars.end(), std::uint8_t{0});
    auto begin = chars.begin();
    while (begin != end && is_control(*begin)) ++begin;
    while (end != begin && is_control(*(end - 1))) --end;

    std::string out;
    out.reserve(static_cast<std::size_t>(end - begin) * 2);
    for (auto it = begin; it != end; ++it) {
        const std::uint8_t c = *it;
        if (c < 0x80) {
            out += static_cast<char>(c);
        } else {
            out += static_cast<char>(0xC0 | (c >> 6));
            out += static_cast<char>(0x80 | (c & 0x3F));
        }
    }
    return out;
}

std::vector<std::uint16_t> string_to_registers(std::string_view text, std::size_t count) {
    std::vector<std::uint16_t> regs(count, 0);
    const std::size_t used = std::min(text.size(), count * 2);
    for (std::size_t i = 0; i < used; ++i) {
        const auto byte = static_cast<std::uint16_t>(static_cast<unsigned char>(text[i]));
        regs[i / 2] |= (i % 2 == 0) ? static_cast<std::uint16_t>(byte << 8) : byte;
    }
    return regs;
}

}  // namespace kx
