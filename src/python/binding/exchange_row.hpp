// A DeviceContext method that is one register exchange, declared as its register call and the
// decoding of the reply:
//
//   modbus::RegisterCall fw_version_call(std::uint8_t slave_id);
//   Result<std::string> device_text(Result<Words> reply, std::uint8_t slave_id);
//   constexpr auto kFwVersion = exchange_method<&fw_version_call, &device_text>(
//       "tavi3_get_device_fw_version", {"slave_id"}, kDoc);
//
// The call takes the method's arguments; the decoding takes the reply (the register words, or
// the error of the exchange, which it hands on or words around, and a cancellation always as it
// is) followed by the same arguments.
//
// A command is one write that its checks make on the locked state (modbus::CommandCall), declared
// as the making of its call; its outcome is the write's, or the refusal of a check:
//
//   modbus::CommandCall set_position_call(zelko::DeviceState&, std::uint8_t slave_id,
//                                         std::uint16_t motor_id, float position);
//   constexpr auto kSetPosition = command_method<&set_position_call>(
//       "tavi3_set_motor_position", {"slave_id", "motor_id", "position_deg"}, kDoc);
//
// A command that must sometimes read before it writes names, second, what tells so from the
// locked state and the slave id (its first argument); it then runs on a worker.
//
// Either row is an ordinary awaitable row whose operation carries the call under the context's
// lock; because the frame can see the making of the call and the decoding apart, it also runs the
// exchange on the event loop's own thread when it can (loop_exchange.hpp):
// begin_exchange_on_loop is the frame's hook.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <tuple>
#include <utility>
#include <vector>

#include "modbus/device_ctx.hpp"
#include "python/binding/awaitable.hpp"
#include "python/binding/loop_exchange.hpp"
#include "python/binding/method_row.hpp"
#include "zelko/device.hpp"

namespace kx::py {

template <auto Build, auto Decode, class Params>
struct ExchangeOp;
template <auto Build, auto Decode, class... P>
struct ExchangeOp<Build, Decode, std::tuple<P...>> {
    using Return = decltype(Decode(std::declval<RegisterReply>(), std::declval<const P&>()...));
    static Return run(zelko::DeviceState& state, P... args, const rt::StopToken& token) {
        const modbus::RegisterCall call = Build(args...);
        return Decode(modbus::carry(state.bus, call, token), args...);
    }
};

template <auto Build, auto Decode>
using ExchangeOpOf = ExchangeOp<Build, Decode, typename FnParams<decltype(Build)>::type>;

template <auto Build, auto Decode, std::size_t N>
struct ExchangeMethodRow : DeviceMethodRow<&ExchangeOpOf<Build, Decode>::run, shape::Awaitable, N> {
    static constexpr auto kBuild = Build;
    static constexpr auto kDecode = Decode;
};

template <auto Build, auto Decode, std::size_t N>
consteval ExchangeMethodRow<Build, Decode, N> exchange_method(const char* name,
                                                              const Param (&params)[N],
                                                              const char* doc) {
    static_assert(std::is_same_v<typename FnParams<decltype(Build)>::Return, modbus::RegisterCall>,
                  "an exchange row's call builder returns the register call");
    return {device_method<&ExchangeOpOf<Build, Decode>::run>(name, params, doc)};
}

template <auto Make, class Params>
struct CommandOp;
template <auto Make, class... P>
struct CommandOp<Make, std::tuple<P...>> {
    static Status run(zelko::DeviceState& state, const P&... args, const rt::StopToken& token) {
        return modbus::send_command(state.bus, make(state, args..., token), token);
    }
    // The command's call by the row's maker, which takes the stop token only when its checks may
    // read first.
    static modbus::CommandCall make(zelko::DeviceState& state, const P&... args,
                                    const rt::StopToken& token) {
        if constexpr (OpSig<decltype(Make)>::kTakesToken) {
            return Make(state, args..., token);
        } else {
            return Make(state, args...);
        }
    }
};

template <auto Make>
using CommandOpOf = CommandOp<Make, typename OpSig<decltype(Make)>::Params>;

// No read before the write.
inline constexpr std::nullptr_t kWritesAtOnce = nullptr;

template <auto Make, auto ReadsFirst, std::size_t N>
struct CommandMethodRow : DeviceMethodRow<&CommandOpOf<Make>::run, shape::Awaitable, N> {
    static constexpr auto kMake = Make;
    static constexpr auto kReadsFirst = ReadsFirst;
};

template <auto Make, auto ReadsFirst = kWritesAtOnce, std::size_t N>
consteval CommandMethodRow<Make, ReadsFirst, N> command_method(
    const char* name, const Param (&params)[N], const char* doc,
    RowOptions<OpSig<decltype(&CommandOpOf<Make>::run)>> options = {}) {
    using Sig = OpSig<decltype(Make)>;
    static_assert(std::is_same_v<typename Sig::Return, modbus::CommandCall>,
                  "a command row makes the command's call");
    static_assert(Sig::kLocked, "a command's call is made on the locked state");
    if constexpr (!std::is_null_pointer_v<decltype(ReadsFirst)>) {
        static_assert(std::is_same_v<std::tuple_element_t<0, typename Sig::Params>, std::uint8_t>,
                      "a command that may read first takes the slave id first");
    }
    return {device_method<&CommandOpOf<Make>::run>(name, params, doc, options)};
}

// Before an awaitable row's awaitable is made (GIL held), `loop` being this thread's running loop:
// an exchange row's or command row's call begins on the loop's thread when it can, its outcome
// made into the future's completion by `complete`; the frame then hands it the bridge
// (continue_on_loop). Null for any other row, and when the call takes the worker path.
template <const auto& Row, class Args, class Complete>
std::shared_ptr<LoopCall> begin_exchange_on_loop(
    PyObject* loop, const std::shared_ptr<zelko::DeviceContext>& context, const Args& args,
    Complete complete) {
    using RowT = std::remove_cvref_t<decltype(Row)>;
    if constexpr (requires {
                      RowT::kBuild;
                      RowT::kDecode;
                  }) {
        modbus::RegisterCall call = std::apply(RowT::kBuild, args);
        // Read before the call is made, which moves it.
        const modbus::Request& routed_as = call.request;
        return begin_on_loop(
            loop, context, routed_as,
            [&call](zelko::DeviceState&) {
                return std::optional<Result<modbus::RegisterCall>>(std::move(call));
            },
            [args, complete](RegisterReply reply) {
                return complete(std::apply(
                    [&](const auto&... a) { return RowT::kDecode(std::move(reply), a...); }, args));
            });
    } else if constexpr (requires { RowT::kMake; }) {
        // Every command is a write: the link of writes carries it.
        const modbus::Request routed_as = modbus::WriteSingleRegister{};
        return begin_on_loop(
            loop, context, routed_as,
            [&args](zelko::DeviceState& state) -> std::optional<modbus::CommandCall> {
                if constexpr (!std::is_null_pointer_v<decltype(RowT::kReadsFirst)>) {
                    if (RowT::kReadsFirst(state, std::get<0>(args))) return std::nullopt;
                }
                // Nothing on this path waits: a token that never stops.
                return std::apply(
                    [&](const auto&... a) {
                        return CommandOpOf<RowT::kMake>::make(state, a..., rt::StopToken());
                    },
                    args);
            },
            [complete](RegisterReply reply) {
                return complete(modbus::write_outcome(std::move(reply)));
            });
    } else {
        return nullptr;
    }
}

}  // namespace kx::py
