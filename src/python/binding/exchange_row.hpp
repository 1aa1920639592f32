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
// is) followed by the same arguments. The row is an ordinary awaitable row whose operation
// carries the call under the context's lock; because the frame can see the call and the decoding
// apart, it also runs the exchange on the event loop's own thread when it can
// (loop_exchange.hpp): begin_exchange_on_loop is the frame's hook.
#pragma once

#include <cstdint>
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

// Before an awaitable row's awaitable is made (GIL held): an exchange row's call begins on the
// loop's thread when it can, its outcome made into the future's completion by `complete`; the
// frame then hands it the bridge (continue_on_loop). Null for any other row, and when the call
// takes the worker path.
template <const auto& Row, class Args, class Complete>
std::shared_ptr<LoopCall> begin_exchange_on_loop(
    const std::shared_ptr<zelko::DeviceContext>& context, const Args& args, Complete complete) {
    using RowT = std::remove_cvref_t<decltype(Row)>;
    if constexpr (requires {
                      RowT::kBuild;
                      RowT::kDecode;
                  }) {
        return begin_on_loop(
            context, [&] { return std::apply(RowT::kBuild, args); },
            [args, complete](RegisterReply reply) {
                return complete(std::apply(
                    [&](const auto&... a) { return RowT::kDecode(std::move(reply), a...); }, args));
            });
    } else {
        return nullptr;
    }
}

}  // namespace kx::py
