// The table that drives every enumeration class: its name, members with values, the member that
// construction falls back to, the width of its values and whether the module registers it.
//
// Pure native data and arithmetic (no Python): the Python layer builds its classes from these
// tables, and native code uses them for display names.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <type_traits>

namespace kx::proto {

struct EnumMember {
    const char* name;
    std::uint16_t value;
    const char* doc;  // null: no docstring (none of the kit's members has one)
};

// The documentation of a class's integer view. int() is a number slot at run time and shows the
// interpreter's own docstring, so `int_conversion` is the text of `__int__` in the type stub only.
struct EnumIntDocs {
    const char* int_value;       // doc of the `int_value` property
    const char* int_conversion;  // doc of `__int__` in the type stub
};

struct EnumDef {
    const char* name;                     // the Python class name
    std::span<const EnumMember> members;  // in declaration order
    std::uint16_t fallback;               // value that construction gives for a value no member has
    unsigned width;                       // bits of a value: 8 or 16
    bool registered;                      // added to the module as an attribute
    // False only for LogLevel: no constructor, unhashable, no `int_value`, and its instances
    // carry a borrow counter.
    bool constructible;
    EnumIntDocs int_docs;  // null texts for a class without an integer view
};

template <class E, std::size_t N>
constexpr EnumDef make_enum_def(const char* name, const EnumMember (&members)[N], E fallback,
                                bool registered, EnumIntDocs int_docs, bool constructible = true) {
    static_assert(std::is_enum_v<E>);
    constexpr unsigned width = 8 * sizeof(std::underlying_type_t<E>);
    static_assert(width == 8 || width == 16);
    return EnumDef{name,
                   std::span<const EnumMember>(members, N),
                   static_cast<std::uint16_t>(fallback),
                   width,
                   registered,
                   constructible,
                   int_docs};
}

// Position of the member with `value` in declaration order, if any.
std::optional<std::size_t> member_index(const EnumDef& def, std::int64_t value);

// The member's name ("Speed"), or null when no member has `value`.
const char* member_name(const EnumDef& def, std::int64_t value);

// Whether `value` lies in the class's value range (0..255, or 0..65535 for 16-bit classes).
bool fits_width(const EnumDef& def, std::int64_t value);

// The value that the class's constructor gives for `value`: only the low 8 (or 16) bits count,
// and a result that no member has becomes the fallback.
std::uint16_t construct_value(const EnumDef& def, std::int64_t value);

// SipHash-1-3 with zero keys over the value's little-endian bytes (one, or two for 16-bit
// classes), read as signed; -1 becomes -2 (Python reserves -1 for errors).
std::int64_t member_hash(const EnumDef& def, std::uint16_t value);

// Every class: the 21 registered ones in the module's order, then the seven others.
std::span<const EnumDef* const> all_enum_defs();

}  // namespace kx::proto
