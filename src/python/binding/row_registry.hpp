// Every Python-callable that a row declares registers itself here when the module is loaded:
// the methods of the classes, the static methods and the module functions. A class's method table,
// the module's functions and the type-stub records are all read from this one registry, so a
// declared row cannot be left out of any of them.
//
// Where a row stands is its place: the block of its class (or of the module's functions) that its
// family contributes, and the section of that block in which it is declared. A block lists its
// sections in index order, and the rows of a section in the order of their declaration (a section
// is declared in one unit). The blocks of a class stand in the order of their ranks.
#pragma once

#include <type_traits>
#include <vector>

#include "python/binding/py.hpp"
#include "python/binding/stub_records.hpp"
#include "utils/result.hpp"

namespace kx::py {

class ClassCell;

// A block of a class's methods, or of the module's functions. Its label names the block in the
// type-stub records.
struct RowBlock {
    enum class Kind { Methods, Functions };
    const char* label;
    Kind kind = Kind::Methods;
    ClassCell& (*owner)() = nullptr;  // the class of a block of methods
    int class_rank = 0;               // among the class's blocks, in its method table
    int stub_rank = 0;                // among the class's blocks, in the type stub
};

// A section of a block: a run of its rows declared together in one unit. A block declared in
// one unit is its own only section.
struct RowSection {
    const RowBlock* block;
    int index = 0;
    constexpr RowSection(const RowBlock& b) : block(&b) {}  // NOLINT: a block is its section 0
    template <class E>
    requires std::is_enum_v<E>
    constexpr RowSection(const RowBlock& b, E section)
        : block(&b), index(static_cast<int>(section)) {}
};

// One registered row.
struct RowEntry {
    const char* name;
    RowSection section;
    const PyMethodDef* (*method_def)();  // made when the class's table or the module is built
    CallableStub (*stub)();              // made when the stub generator asks
    const void* unit = nullptr;          // the unit that declares it (detail::kThisUnit there)
    unsigned sequence = 0;               // the order of registration
    RowEntry* next = nullptr;
};

namespace detail {
namespace {
// An address of each unit's own: the rows of one section must come from one unit, where their
// order is the order of their declaration.
inline constexpr char kThisUnit = 0;
}  // namespace
}  // namespace detail

// Declares the row constant `name` and registers it in `section` (a RowSection, or a RowBlock
// for a block's only section) through the `declare_row` of its kind of row (method_frame.hpp,
// function_frame.hpp, class_method_frame.hpp). The rows of a unit register when the module is
// loaded, in the order of their declaration:
//
//   KX_ROW(kReboot, blocks::kControl, device_method<&reboot>("tavi3_reboot", {"slave_id"}, kDoc));
#define KX_ROW(name, section, ...)                       \
    inline constexpr auto name = __VA_ARGS__;            \
    [[maybe_unused]] inline const bool name##_declared = \
        ::kx::py::declare_row<name, ::kx::py::RowSection(section)>(&::kx::py::detail::kThisUnit)

// Load-time registration (lock-free push, no allocation).
void register_row(RowEntry* entry);

// The rows of one block in its order. Fails when a section of the block has no row, or has rows
// of more than one unit.
Result<std::vector<const RowEntry*>> block_rows(const RowBlock& block);

// The method rows of the class in `cell`, in the order of its method table: its blocks by class
// rank, each in its own order. Fails when two blocks of the class share a rank, or a section of a
// block has no row.
Result<std::vector<const RowEntry*>> class_rows(const ClassCell& cell);

// Every section of a block of module functions that a row is declared in.
std::vector<RowSection> function_sections();

// The blocks of the class whose name is `class_name`, in the order of the type stub (null: the
// module's function blocks, by label). Fails when two blocks of the class share a stub rank.
struct NamedBlocks {
    const char* class_name;  // null for the module's functions
    std::vector<const RowBlock*> blocks;
};
Result<std::vector<NamedBlocks>> blocks_for_stub();

}  // namespace kx::py
