/*
 * Looks up, converts and hashes enumeration values by their EnumDef table; the name lookup and the
 * constructor's conversion both rest on member_index.
 */
#include "proto/zelko/enum_def.hpp"

#include "proto/zelko/siphash.hpp"

namespace kx::proto {

// A linear scan: if two members share a value, the earlier one wins.
std::optional<std::size_t> member_index(const EnumDef& def, std::int64_t value) {
    for (std::size_t i = 0; i < def.members.size(); ++i) {
        if (def.members[i].value == value) return i;
    }
    return std::nullopt;
}

const char* member_name(const EnumDef& def, std::int64_t value) {
    const auto index = member_index(def, value);
    return index ? def.members[*index].name : nullptr;
}

bool fits_width(const EnumDef& def, std::int64_t value) {
    const std::int64_t max = def.width == 16 ? 0xffff : 0xff;
    return value >= 0 && value <= max;
}

// For CollisionDetectionSource, 257 truncates to 1, SoftwareOnly, while 7 has no member and gives
// the fallback, Hybrid.
std::uint16_t construct_value(const EnumDef& def, std::int64_t value) {
    // Two's complement truncation: -1 keeps its low bits, 255 or 65535.
    const auto bits = static_cast<std::uint64_t>(value);
    const auto truncated =
        static_cast<std::uint16_t>(def.width == 16 ? bits & 0xffff : bits & 0xff);
    return member_index(def, truncated) ? truncated : def.fallback;
}

std::int64_t member_hash(const EnumDef& def, std::uint16_t value) {
    const std::uint8_t bytes[2] = {static_cast<std::uint8_t>(value & 0xff),
                                   static_cast<std::uint8_t>(value >> 8)};
    // The length follows the width, so an 8-bit class hashes its low byte alone.
    const std::uint64_t h = siphash13(0, 0, bytes, def.width == 16 ? 2 : 1);
    const auto signed_hash = static_cast<std::int64_t>(h);
    return signed_hash == -1 ? -2 : signed_hash;
}

}  // namespace kx::proto
