// The constant description of the Python surface that the type-stub generator reads: one record
// per module function and one per block of methods, registered at load time. The module itself
// never walks these registries; rendering a type text happens only when the generator asks.
#pragma once

#include <cstddef>
#include <string>

namespace kx::py {

// Renders a type text of the stub ("builtins.int", "typing.Optional[Baudrate]").
using StubTypeRenderer = std::string (*)();

struct ParamStub {
    const char* name;
    StubTypeRenderer type;
    const char* default_text;  // null: no default
};

enum class CallableKind { Instance, Static, Constructor, Function };

struct CallableStub {
    const char* name;
    const ParamStub* params;
    std::size_t param_count;
    StubTypeRenderer return_type;
    const char* doc;  // the docstring after its signature line
    CallableKind kind;
};

// The methods one source file contributes to a class, or the functions it adds to the module
// (`class_name` null).
struct StubBlock {
    const char* class_name;
    const char* source;
    const CallableStub* callables;
    std::size_t count;
    StubBlock* next = nullptr;
};

// Load-time registration (lock-free push); the list is in reverse order of registration.
void register_stub_block(StubBlock* block);
const StubBlock* stub_blocks();

// What a function in a class's slots, methods or properties stands for in the stub, keyed by the
// function's address: a property getter gives its member's type, a constructor or a method its
// callable (a constructor's return type is its class, so it has none). The nodes are made where
// the function template is instantiated (slot_stub.hpp), so every class built from the shared
// pieces describes itself.
// A node with only a `deprecated` note marks the function's item deprecated in the stub.
struct SlotStub {
    const void* function;
    StubTypeRenderer type;         // getters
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
