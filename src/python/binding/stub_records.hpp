// The constant description of the Python surface that the type-stub generator reads. The
// callables that rows declare are described by the row registry (row_registry.hpp); the pieces
// that classes are built from describe themselves here (SlotStub). The module itself never walks
// these records; rendering a text happens only when the generator asks.
#pragma once

#include <cstddef>
#include <string>

namespace kx::py {

// Renders a text when it is asked for: a type text of the stub ("builtins.int",
// "typing.Optional[Baudrate]"), or the text of a default ("500", "LogLevel.Info").
using TextRenderer = std::string (*)();

struct ParamStub {
    const char* name;
    TextRenderer type;
    TextRenderer default_text;  // null: no default
};

enum class CallableKind { Instance, Static, Constructor, Function };

struct CallableStub {
    const char* name;
    const ParamStub* params;
    std::size_t param_count;
    TextRenderer return_type;
    const char* doc;  // the docstring after its signature line
    CallableKind kind;
};

// What a function in a class's slots, methods or properties stands for in the stub, keyed by the
// function's address: a property getter gives its member's type, a constructor or a method its
// callable (a constructor's return type is its class, so it has none). The nodes are made where
// the function template is instantiated (slot_stub.hpp), so every class built from the shared
// pieces describes itself.
// A node with only a `deprecated` note marks the function's item deprecated in the stub.
struct SlotStub {
    const void* function;
    TextRenderer type;             // getters
    const CallableStub* callable;  // constructors and methods
    const char* deprecated = nullptr;
    SlotStub* next = nullptr;
};

void register_slot_stub(SlotStub* node);
// The node that describes that function (its type or callable), or null.
const SlotStub* find_slot_stub(const void* function);
// The deprecation note of that function's item, or null.
const char* find_deprecation(const void* function);

}  // namespace kx::py
