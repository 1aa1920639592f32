/*
 * Converts text between 16-bit registers, Latin-1 and UTF-8, and reads decimal numbers from it.
 * The UTF-8 check and the lossy repair step through their input with one shared decoder, which
 * reports a length of at least one even for a broken sequence, so their loops advance on every
 * pass. Register text is cut and trimmed as single bytes and only then encoded. The functions keep
 * no state between calls.
 */
#include "utils/string_utils.hpp"

#include <algorithm>

namespace kx {

namespace {

bool is_control(std::uint8_t c) {
    return c <= 0x1F || (c >= 0x7F && c <= 0x9F);
}

// The UTF-8 sequence that starts at text[at]: its length and whether it is well-formed. An
// ill-formed one is as long as its maximal subpart: the bytes up to the one that breaks it, at
// least one.
struct Utf8Sequence {
    std::size_t length;
    bool valid;
};

// `at` must be below text.size(), since the lead byte is read without a check.
Utf8Sequence utf8_sequence_at(std::string_view text, std::size_t at) {
    const auto lead = static_cast<unsigned char>(text[at]);
    if (lead < 0x80) return {1, true};
    // Continuation bytes needed, and the range of the first one (which rules out overlong
    // forms, surrogates and code points beyond U+10FFFF).
    std::size_t need = 0;
    unsigned char lo = 0x80;
    unsigned char hi = 0xBF;
    if (lead >= 0xC2 && lead <= 0xDF) {
        need = 1;
    } else if (lead == 0xE0) {
        need = 2;
        lo = 0xA0;
    } else if ((lead >= 0xE1 && lead <= 0xEC) || lead == 0xEE || lead == 0xEF) {
        need = 2;
    } else if (lead == 0xED) {
        need = 2;
        hi = 0x9F;
    } else if (lead == 0xF0) {
        need = 3;
        lo = 0x90;
    } else if (lead >= 0xF1 && lead <= 0xF3) {
        need = 3;
    } else if (lead == 0xF4) {
        need = 3;
        hi = 0x8F;
    } else {
        // A stray continuation byte, C0, C1 or anything from F5 up cannot start a sequence.
        return {1, false};
    }
    for (std::size_t k = 0; k < need; ++k) {
        const std::size_t i = at + 1 + k;
        if (i >= text.size()) return {1 + k, false};
        const auto c = static_cast<unsigned char>(text[i]);
        // The breaking byte is not counted, so the caller reads it again as a lead: in E2 82 41
        // the test fails at k = 1, the length is 2, and 41 stands as its own character.
        if (c < (k == 0 ? lo : 0x80) || c > (k == 0 ? hi : 0xBF)) return {1 + k, false};
    }
    return {need + 1, true};
}

}  // namespace

std::string registers_to_string(std::span<const std::uint16_t> registers) {
    // Each byte is one character, so cutting and trimming work on bytes before encoding.
    std::string bytes(registers.size() * 2, '\0');
    for (std::size_t i = 0; i < registers.size(); ++i) {
        bytes[2 * i] = static_cast<char>(registers[i] >> 8);
        bytes[2 * i + 1] = static_cast<char>(registers[i] & 0xFF);
    }
    // Without a zero byte find gives npos, which min turns into the full length.
    std::size_t end = std::min(bytes.find('\0'), bytes.size());
    std::size_t begin = 0;
    const auto control = [&](std::size_t i) {
        return is_control(static_cast<std::uint8_t>(bytes[i]));
    };
    while (begin != end && control(begin)) ++begin;
    while (end != begin && control(end - 1)) --end;
    // The tail goes first, because erasing the front would shift the position `end` refers to.
    bytes.resize(end);
    bytes.erase(0, begin);
    // A byte from 0x80 up is the Latin-1 character of that code: two bytes in UTF-8.
    const auto high = static_cast<std::size_t>(std::count_if(
        bytes.begin(), bytes.end(), [](char c) { return static_cast<std::uint8_t>(c) >= 0x80; }));
    if (high == 0) return bytes;
    std::string out;
    out.reserve(bytes.size() + high);
    for (const char byte : bytes) {
        const auto c = static_cast<std::uint8_t>(byte);
        if (c < 0x80) {
            out += byte;
        } else {
            // For example E9 becomes C3 (C0 | 3) and A9 (80 | 29, in hex).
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
        // Goes through unsigned char, as a negative char would sign-extend into the other half of
        // the register.
        const auto byte = static_cast<std::uint16_t>(static_cast<unsigned char>(text[i]));
        // "ABC" with a count of 2 gives 0x4142 and 0x4300.
        regs[i / 2] |= (i % 2 == 0) ? static_cast<std::uint16_t>(byte << 8) : byte;
    }
    return regs;
}

bool is_valid_utf8(std::string_view text) {
    for (std::size_t i = 0; i < text.size();) {
        const Utf8Sequence seq = utf8_sequence_at(text, i);
        if (!seq.valid) return false;
        i += seq.length;
    }
    return true;
}

std::string utf8_lossy(std::string_view text) {
    constexpr std::string_view kReplacement = "\xEF\xBF\xBD";
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size();) {
        const Utf8Sequence seq = utf8_sequence_at(text, i);
        if (seq.valid) {
            out.append(text.substr(i, seq.length));
        } else {
            out.append(kReplacement);
        }
        // A broken sequence is skipped whole, so E2 82 41 yields one replacement and then "A".
        i += seq.length;
    }
    return out;
}

// The result is a view into the caller's characters and must not outlive them.
std::string_view trim_ascii_whitespace(std::string_view text) {
    auto is_space = [](char c) {
        return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
    };
    while (!text.empty() && is_space(text.front())) text.remove_prefix(1);
    while (!text.empty() && is_space(text.back())) text.remove_suffix(1);
    return text;
}

std::optional<std::uint32_t> parse_decimal_u32(std::string_view text) {
    if (text.starts_with('+')) text.remove_prefix(1);
    // Tested after the sign is removed, so a lone "+" gives nothing too.
    if (text.empty()) return std::nullopt;
    std::uint64_t value = 0;
    for (const char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        value = value * 10 + static_cast<std::uint64_t>(c - '0');
        // Checked after each digit, so the next multiplication starts from at most 32 bits and
        // cannot wrap; 4294967296 is refused at its last digit.
        if (value > 0xFFFFFFFFull) return std::nullopt;
    }
    return static_cast<std::uint32_t>(value);
}

}  // namespace kx
