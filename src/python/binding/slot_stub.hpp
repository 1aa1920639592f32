// Stub nodes of the functions that classes put in their slots, methods and properties (see
// SlotStub). A function template that serves as such a function names its node; the node is
// made when the template is instantiated, so a class built from the shared pieces describes
// itself without a list of its own:
//
//   static_cast<void>(GetterStub<&field_getter<Member>, Field>::registered);
#pragma once

#include <array>
#include <cstddef>
#include <tuple>
#include <utility>

#include "python/binding/args.hpp"
#include "python/binding/default_text.hpp"
#include "python/binding/stub_records.hpp"
#include "python/binding/stub_type.hpp"

namespace kx::py {

template <class Fn>
const void* function_address(Fn fn) {
    return reinterpret_cast<const void*>(fn);
}

// A property getter whose value is a T.
template <auto Getter, class T>
struct GetterStub {
    static inline SlotStub node{function_address(Getter), &StubType<T>::output, nullptr};
    static inline const bool registered = (register_slot_stub(&node), true);
};

// A method without parameters whose result is an R; its name and doc are those of its table entry.
template <auto Method, class R>
struct NoArgsMethodStub {
    static inline const CallableStub callable{
        "", nullptr, 0, &StubType<R>::output, "", CallableKind::Instance};
    static inline SlotStub node{function_address(Method), nullptr, &callable};
    static inline const bool registered = (register_slot_stub(&node), true);
};

// A constructor binding `Signature`'s parameters and converting them to `Args`, in order, with
// the defaults of their types.
template <auto New, const CallSignature& Signature, class Args>
struct ConstructorStub {
    static constexpr std::size_t kCount = std::tuple_size_v<Args>;
    static_assert(kCount == Signature.count, "the signature names every converted parameter");
    static constexpr auto params = []<std::size_t... I>(std::index_sequence<I...>) {
        return std::array<ParamStub, kCount + 1>{
            ParamStub{Signature.names[I], &StubType<std::tuple_element_t<I, Args>>::input,
                      DefaultText<std::tuple_element_t<I, Args>>::stub}...,
            ParamStub{nullptr, nullptr, nullptr}};
    }
    (std::make_index_sequence<kCount>{});
    static inline const CallableStub callable{
        "__new__", params.data(), kCount, nullptr, "", CallableKind::Constructor};
    static inline SlotStub node{function_address(New), nullptr, &callable};
    static inline const bool registered = (register_slot_stub(&node), true);
};

}  // namespace kx::py
