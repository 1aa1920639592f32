// One declaration per Python-callable of the kit. A row names the callable, its parameters, its
// doc text, its shape and its native operation; the frame (method_frame.hpp, function_frame.hpp)
// derives from it the argument binding and conversion, the text signature, the lock, the
// awaitable and the stub record. A row whose parameter list does not match its operation does
// not compile, and a row registers itself where it is declared (KX_ROW, row_registry.hpp):
//
//   KX_ROW(kReboot, blocks::kControl, device_method<&zelko::reboot>("tavi3_reboot", {"slave_id"},
//                                                                  kDoc));
//
// Operations of DeviceContext methods take their target first and, where they wait, the stop
// token last; the parameters in between are the Python arguments, in order:
//
//   Status reboot(zelko::DeviceState&, std::uint8_t slave_id, const rt::StopToken&);
//
// The target says what the frame holds for the operation:
//   zelko::DeviceState&                            the context's lock (unbounded or timed)
//   const std::shared_ptr<zelko::DeviceContext>&   nothing: the operation locks for itself
//   const DeviceHandle&                            nothing, and the call stays synchronous
//
// A parameter's default is its type's (Default<T, V>, NoneOrDefault<T, V>, std::optional<T>):
// the row names the parameter only, and the signature, the stub and the doc take the default's
// text from the type. A doc names a default as "{parameter}".
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <tuple>
#include <type_traits>
#include <utility>

#include "python/binding/args.hpp"
#include "python/binding/default_text.hpp"
#include "python/binding/row_registry.hpp"
#include "python/binding/stub_records.hpp"
#include "python/binding/stub_type.hpp"
#include "utils/result.hpp"
#include "utils/runtime/join_handle.hpp"
#include "utils/runtime/stop_token.hpp"

namespace kx::zelko {
struct DeviceState;
class DeviceContext;
}  // namespace kx::zelko

namespace kx::py {

struct DeviceHandle;

// A parameter, by name; its default, if any, is its type's.
struct Param {
    const char* name;
    constexpr Param(const char* n) : name(n) {}  // NOLINT: a bare name reads best in a row
};

// --- shapes ----------------------------------------------------------------------------------

namespace shape {
// An asyncio future of the caller's loop; the work runs on the bridge runtime.
struct Awaitable {};
// Waits for the context's lock and works on the calling thread, the interpreter lock released.
struct Blocking {};
// Runs at once on the calling thread with the interpreter lock held and never takes the
// context's lock: reads of the lock-free companions (snapshot queries) and updates of them.
struct Synchronous {};
// Starts a background task and returns None; its outcome reaches no caller, so the task's
// ending error is logged at Error under the row's log target, naming the method: "{method}
// failed: {error}". A cancelled task ended without an error.
struct Launch {};
// Starts a background task and returns a future of its outcome. Cancelling the future stops the
// waiting, not the task.
struct LaunchAndWait {};
}  // namespace shape

// The outcome of an awaitable's operation that comes later, from work that the operation sets
// going without a thread waiting for it: `start(deliver)` starts the work, which calls `deliver`
// once, from any thread (or at once, on the calling thread).
template <class R>
struct Later {
    using Outcome = R;
    std::function<void(std::function<void(R)>)> start;
};

// A wait for the context's lock with a deadline, a Warn record when the wait took long, and the
// time-out texts "{} waited {}ms for DeviceContext lock" and "{} timed out waiting for
// DeviceContext lock after {}ms" (the callable's name first).
struct TimedLock {
    std::chrono::milliseconds limit;
    std::chrono::milliseconds warn_at;
    const char* log_target;
};

// --- the operation's signature ---------------------------------------------------------------

namespace detail {

template <std::size_t Offset, class Tuple, std::size_t... I>
auto tuple_slice(std::index_sequence<I...>)
    -> std::tuple<std::remove_cvref_t<std::tuple_element_t<Offset + I, Tuple>>...>;

template <class... A>
struct TakesToken : std::false_type {};
template <class... A>
requires(sizeof...(A) > 0) struct TakesToken<A...>
    : std::is_same<std::tuple_element_t<sizeof...(A) - 1, std::tuple<A...>>, const rt::StopToken&> {
};

template <class T>
struct IsLater : std::false_type {};
template <class T>
struct IsLater<Later<T>> : std::true_type {};

template <class T>
struct IsJoinHandle : std::false_type {};
template <class T>
struct IsJoinHandle<rt::JoinHandle<T>> : std::true_type {};

// Python objects borrowed for the call must not travel into work that outlives it.
template <class T>
inline constexpr bool kBorrowsPython = std::is_same_v<T, AnyObject>;

template <class Tuple>
struct AnyBorrows;
template <class... T>
struct AnyBorrows<std::tuple<T...>> : std::bool_constant<(kBorrowsPython<T> || ...)> {};

template <class Tuple>
struct CheckFn;
template <class... T>
struct CheckFn<std::tuple<T...>> {
    using type = Status (*)(const T&...);
};

}  // namespace detail

template <class Op>
struct OpSig;
template <class R, class Target, class... A>
struct OpSig<R (*)(Target, A...)> {
    using Return = R;
    using TargetType = Target;
    static constexpr bool kTakesToken = detail::TakesToken<A...>::value;
    using Params = decltype(detail::tuple_slice<0, std::tuple<A...>>(
        std::make_index_sequence<sizeof...(A) - (kTakesToken ? 1 : 0)>{}));
    static constexpr std::size_t kArity = std::tuple_size_v<Params>;
    static constexpr bool kLocked = std::is_same_v<Target, zelko::DeviceState&>;
    static constexpr bool kOnContext =
        std::is_same_v<Target, const std::shared_ptr<zelko::DeviceContext>&>;
    static constexpr bool kOnHandle = std::is_same_v<Target, const DeviceHandle&>;
    static constexpr bool kLaunches = detail::IsJoinHandle<R>::value;
    static constexpr bool kLater = detail::IsLater<R>::value;
    static constexpr bool kBorrowsPython = detail::AnyBorrows<Params>::value;
    // A call-time check on the converted arguments: an error raises before any work exists.
    using Check = typename detail::CheckFn<Params>::type;
};

// What awaiting or returning the operation's outcome gives, for the stub.
template <class R>
struct OutcomeValue {
    using type = R;
};
template <>
struct OutcomeValue<void> {
    using type = NoResult;
};
template <>
struct OutcomeValue<Status> {
    using type = NoResult;
};
template <class T>
struct OutcomeValue<Result<T>> {
    using type = T;
};
template <class T>
struct OutcomeValue<rt::JoinHandle<T>> : OutcomeValue<T> {};

// What a DeviceContext method gives Python, for the stub: an awaitable for the shapes that make
// one, None for a launch, else the operation's outcome.
template <class Shape, class R>
struct ShownResult {
    using type = std::conditional_t<std::is_same_v<Shape, shape::Awaitable> ||
                                        std::is_same_v<Shape, shape::LaunchAndWait>,
                                    AwaitedResult,
                                    std::conditional_t<std::is_same_v<Shape, shape::Launch>,
                                                       NoResult, typename OutcomeValue<R>::type>>;
};

// --- rows ------------------------------------------------------------------------------------

template <class Sig>
struct RowOptions {
    const TimedLock* timed_lock = nullptr;  // null: wait without limit
    typename Sig::Check check = nullptr;
    // A fire-and-forget row's (and only such a row's): the target of the record of its task's
    // ending error, the log target of the module whose task it runs.
    const char* log_target = nullptr;
    // The operation only reads or writes the locked state: no wire traffic, no wait. When the
    // lock is free at once, an awaitable runs it on the caller's thread and is done on return.
    bool state_only = false;
    // The operation closes the context's transport. A context that a forked child inherited with
    // its transport open cannot be locked there: the call drops the transport at once instead.
    bool closes_transport = false;
};

template <std::size_t N>
struct ParamList {
    std::array<const char*, N + 1> names{};           // N + 1: never a zero-length array
    std::array<TextRenderer, N + 1> defaults{};       // the signature's texts; null: required
    std::array<TextRenderer, N + 1> stub_defaults{};  // the texts of the stub and of the doc
    // Whether each has a default, for the checks made at compile time: there the address of a
    // renderer is not a constant in every build (not in the sanitized ones).
    std::array<bool, N + 1> with_default{};
    std::size_t required = 0;  // the leading parameters without default
};

namespace detail {

consteval std::size_t text_length(const char* text) {
    std::size_t n = 0;
    while (text[n]) ++n;
    return n;
}

consteval bool same_text(const char* a, std::size_t a_length, const char* b) {
    for (std::size_t i = 0; i < a_length; ++i) {
        if (b[i] != a[i]) return false;
    }
    return b[a_length] == '\0';
}

// Each "{name}" in a doc must name a parameter with a default: the doc shows that default there.
template <std::size_t N>
consteval void check_doc_marks(const char* doc, const ParamList<N>& list) {
    if (!doc) return;
    for (const char* p = doc; *p; ++p) {
        if (*p != '{') continue;
        const char* name = p + 1;
        std::size_t length = 0;
        while (name[length] && name[length] != '}') ++length;
        if (!name[length]) throw "a '{' in a doc opens the name of a parameter's default";
        bool found = false;
        for (std::size_t i = 0; i < N; ++i) {
            if (same_text(name, length, list.names[i])) {
                if (!list.with_default[i]) throw "a doc names the default of a required parameter";
                found = true;
            }
        }
        if (!found) throw "a doc names the default of a parameter the row does not have";
        p = name + length;
    }
}

}  // namespace detail

template <class Params, std::size_t N>
consteval ParamList<N> make_param_list(const Param (&params)[N], const char* doc) {
    static_assert(N == std::tuple_size_v<Params>,
                  "the row names as many parameters as its operation takes");
    ParamList<N> list;
    bool defaults_seen = false;
    [&]<std::size_t... I>(std::index_sequence<I...>) {
        (
            [&] {
                using T = std::tuple_element_t<I, Params>;
                if (defaults_seen && !kHasDefault<T>) throw "required parameters come first";
                defaults_seen = defaults_seen || kHasDefault<T>;
                list.names[I] = params[I].name;
                list.defaults[I] = DefaultText<T>::signature;
                list.stub_defaults[I] = DefaultText<T>::stub;
                list.with_default[I] = kHasDefault<T>;
                if (!kHasDefault<T>) list.required = I + 1;
            }(),
            ...);
    }
    (std::make_index_sequence<N>{});
    for (std::size_t i = 0; i < N; ++i) {
        for (std::size_t k = 0; k < i; ++k) {
            if (detail::same_text(list.names[k], detail::text_length(list.names[k]),
                                  list.names[i])) {
                throw "a row names each parameter once";
            }
        }
    }
    detail::check_doc_marks(doc, list);
    return list;
}

// The list of a callable without parameters, whose doc names no default.
consteval ParamList<0> no_params(const char* doc) {
    ParamList<0> list;
    detail::check_doc_marks(doc, list);
    return list;
}

// A DeviceContext method.
template <auto Op, class Shape, std::size_t N>
struct DeviceMethodRow {
    using Sig = OpSig<decltype(Op)>;
    using ShapeTag = Shape;
    static constexpr auto kOp = Op;
    static constexpr std::size_t kCount = N;
    const char* name;
    ParamList<N> params;
    const char* doc;
    RowOptions<Sig> options;
};

template <class Sig, class Shape>
consteval void check_shape() {
    if constexpr (std::is_same_v<Shape, shape::Awaitable>) {
        static_assert(Sig::kLocked || Sig::kOnContext,
                      "an awaitable works on the locked state or on the shared context");
        static_assert(Sig::kTakesToken, "an awaitable's operation takes the stop token last");
        static_assert(!Sig::kBorrowsPython, "a borrowed Python object cannot leave the call");
        static_assert(!(Sig::kLater && Sig::kLocked),
                      "an operation whose outcome comes later works on the shared context");
    } else if constexpr (std::is_same_v<Shape, shape::Blocking>) {
        static_assert(Sig::kLocked && Sig::kTakesToken,
                      "a blocking method works on the locked state, the stop token last");
        static_assert(!Sig::kBorrowsPython, "the interpreter lock is released while it works");
    } else if constexpr (std::is_same_v<Shape, shape::Synchronous>) {
        static_assert(Sig::kOnHandle && !Sig::kTakesToken,
                      "a synchronous method works on the handle and never waits");
    } else if constexpr (std::is_same_v<Shape, shape::Launch> ||
                         std::is_same_v<Shape, shape::LaunchAndWait>) {
        static_assert(Sig::kOnContext && Sig::kLaunches && !Sig::kTakesToken,
                      "a launch takes the shared context and returns the task's join handle");
        static_assert(!Sig::kBorrowsPython, "a borrowed Python object cannot leave the call");
    } else {
        static_assert(!sizeof(Shape), "unknown shape");
    }
}

template <class Shape, class Sig>
consteval void check_options(const RowOptions<Sig>& options) {
    if ((options.log_target != nullptr) != std::is_same_v<Shape, shape::Launch>) {
        throw "a fire-and-forget row, and only such a row, names the log target of its task";
    }
}

template <auto Op, class Shape = shape::Awaitable, std::size_t N>
consteval DeviceMethodRow<Op, Shape, N> device_method(
    const char* name, const Param (&params)[N], const char* doc,
    RowOptions<OpSig<decltype(Op)>> options = {}) {
    using Sig = OpSig<decltype(Op)>;
    check_shape<Sig, Shape>();
    check_options<Shape>(options);
    return {name, make_param_list<typename Sig::Params>(params, doc), doc, options};
}

// A method without parameters.
template <auto Op, class Shape = shape::Awaitable>
consteval DeviceMethodRow<Op, Shape, 0> device_method(
    const char* name, const char* doc, RowOptions<OpSig<decltype(Op)>> options = {}) {
    using Sig = OpSig<decltype(Op)>;
    static_assert(Sig::kArity == 0, "the row names as many parameters as its operation takes");
    check_shape<Sig, Shape>();
    check_options<Shape>(options);
    return {name, no_params(doc), doc, options};
}

// --- the `_wait` form of a launch row ----------------------------------------------------------

// A text given as a template argument (a row's own first doc line).
template <std::size_t N>
struct FixedText {
    char chars[N]{};
    consteval FixedText(const char (&text)[N]) {  // NOLINT: written as a plain literal
        for (std::size_t i = 0; i < N; ++i) chars[i] = text[i];
    }
};

// What the doc of a `_wait` form holds after its own first line.
enum class WaitDoc {
    LaunchRest,   // the launch row's doc after its first line (its arguments)
    SummaryOnly,  // nothing
};

namespace detail {

// The texts of a `_wait` form of `Launch`: its name, and its doc made of `Summary` and, as
// `Rest` says, the rest of the launch row's doc. Constant arrays, kept for the process.
template <const auto& Launch, FixedText Summary, WaitDoc Rest>
struct WaitTexts {
    static constexpr const char kSuffix[] = "_wait";
    static consteval const char* rest() {
        const char* p = Launch.doc;
        while (*p && *p != '\n') ++p;
        return Rest == WaitDoc::LaunchRest ? p : p + text_length(p);
    }
    static constexpr auto name = [] {
        constexpr std::size_t n = text_length(Launch.name);
        std::array<char, n + sizeof(kSuffix)> out{};
        for (std::size_t i = 0; i < n; ++i) out[i] = Launch.name[i];
        for (std::size_t i = 0; i < sizeof(kSuffix); ++i) out[n + i] = kSuffix[i];
        return out;
    }();
    static constexpr auto doc = [] {
        constexpr std::size_t first = sizeof(Summary.chars) - 1;
        constexpr std::size_t more = text_length(rest());
        std::array<char, first + more + 1> out{};
        for (std::size_t i = 0; i < first; ++i) out[i] = Summary.chars[i];
        for (std::size_t i = 0; i < more; ++i) out[first + i] = rest()[i];
        return out;
    }();
};

}  // namespace detail

// The `_wait` form of the fire-and-forget row `Launch`: the same operation, parameters and
// call-time check under the launch's name with "_wait" appended; it hands back a future of the
// task's outcome. `Summary` is its doc's first line; what follows it is as `Rest` says.
template <const auto& Launch, FixedText Summary, WaitDoc Rest = WaitDoc::LaunchRest>
consteval auto wait_twin() {
    using LaunchRow = std::remove_cvref_t<decltype(Launch)>;
    static_assert(std::is_same_v<typename LaunchRow::ShapeTag, shape::Launch>,
                  "a _wait form is made from a fire-and-forget row");
    using Texts = detail::WaitTexts<Launch, Summary, Rest>;
    using Row = DeviceMethodRow<LaunchRow::kOp, shape::LaunchAndWait, LaunchRow::kCount>;
    check_shape<typename Row::Sig, shape::LaunchAndWait>();
    return Row{
        Texts::name.data(), Launch.params, Texts::doc.data(), {.check = Launch.options.check}};
}

// The `_wait` form of `Launch` that launches with `WaitOp` instead: a launch that refuses its
// arguments when awaited (its task ends at once with the refusal), where the launch refuses them
// at the call. It takes the launch's parameters and no call-time check.
template <const auto& Launch, auto WaitOp, FixedText Summary, WaitDoc Rest = WaitDoc::LaunchRest>
consteval auto wait_twin() {
    using LaunchRow = std::remove_cvref_t<decltype(Launch)>;
    static_assert(std::is_same_v<typename LaunchRow::ShapeTag, shape::Launch>,
                  "a _wait form is made from a fire-and-forget row");
    using Texts = detail::WaitTexts<Launch, Summary, Rest>;
    using Row = DeviceMethodRow<WaitOp, shape::LaunchAndWait, LaunchRow::kCount>;
    static_assert(std::is_same_v<typename Row::Sig::Params, typename LaunchRow::Sig::Params>,
                  "the _wait form takes the launch's parameters");
    check_shape<typename Row::Sig, shape::LaunchAndWait>();
    return Row{Texts::name.data(), Launch.params, Texts::doc.data(), {}};
}

// A module function: `Fn` takes the converted arguments and returns the Python result (a value,
// a Result, or a Ref such as an awaitable it made).
template <class F>
struct FnParams;
template <class R, class... A>
struct FnParams<R (*)(A...)> {
    using Return = R;
    using type = std::tuple<std::remove_cvref_t<A>...>;
};

template <auto Fn, std::size_t N>
struct FunctionRow {
    using Sig = FnParams<decltype(Fn)>;
    static constexpr auto kFn = Fn;
    static constexpr std::size_t kCount = N;
    const char* name;
    ParamList<N> params;
    const char* doc;
};

template <auto Fn, std::size_t N>
consteval FunctionRow<Fn, N> module_function(const char* name, const Param (&params)[N],
                                             const char* doc) {
    return {name, make_param_list<typename FnParams<decltype(Fn)>::type>(params, doc), doc};
}

template <auto Fn>
consteval FunctionRow<Fn, 0> module_function(const char* name, const char* doc) {
    static_assert(std::tuple_size_v<typename FnParams<decltype(Fn)>::type> == 0,
                  "the row names as many parameters as its function takes");
    return {name, no_params(doc), doc};
}

// "name($self, a, b)\n--\n\n" + doc for methods, "name(a, b=0)\n--\n\n" + doc for functions:
// the form from which Python reads the text signature. Kept for the process.
const char* docstring_with_signature(const char* name, const char* const* names,
                                     const TextRenderer* defaults, std::size_t count, bool method,
                                     const char* doc);

// `doc` with each "{name}" replaced by the default of that parameter as `defaults` write it; `doc`
// itself when it names no default, "" for none. Kept for the process.
const char* doc_with_defaults(const char* doc, const char* const* names,
                              const TextRenderer* defaults, std::size_t count);

namespace detail {

// The row's doc as Python and the stub show it, made on first use.
template <const auto& Row>
const char* row_doc() {
    using RowT = std::remove_cvref_t<decltype(Row)>;
    static const char* const doc = doc_with_defaults(Row.doc, Row.params.names.data(),
                                                     Row.params.stub_defaults.data(), RowT::kCount);
    return doc;
}

// The parameter stubs of a row, a constant array (the last entry empty).
template <const auto& Row, class Params>
struct ParamStubs {
    static constexpr std::size_t kCount = std::remove_cvref_t<decltype(Row)>::kCount;
    static constexpr auto params = []<std::size_t... I>(std::index_sequence<I...>) {
        return std::array<ParamStub, kCount + 1>{
            ParamStub{Row.params.names[I], &StubType<std::tuple_element_t<I, Params>>::input,
                      Row.params.stub_defaults[I]}...,
            ParamStub{nullptr, nullptr, nullptr}};
    }
    (std::make_index_sequence<kCount>{});
};

// The table entry of a row: its fastcall entry `Call`, or `NoArgs` for a row without parameters,
// and its docstring with the signature line; made on first use, kept for the process.
template <const auto& Row, auto Call, auto NoArgs, bool Method, int ExtraFlags = 0>
const PyMethodDef* table_entry() {
    using RowT = std::remove_cvref_t<decltype(Row)>;
    static const PyMethodDef def = [] {
        const char* doc =
            docstring_with_signature(Row.name, Row.params.names.data(), Row.params.defaults.data(),
                                     RowT::kCount, Method, row_doc<Row>());
        if constexpr (RowT::kCount == 0) {
            return PyMethodDef{Row.name, NoArgs, METH_NOARGS | ExtraFlags, doc};
        } else {
            return PyMethodDef{Row.name,
                               reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(Call)),
                               METH_FASTCALL | METH_KEYWORDS | ExtraFlags, doc};
        }
    }();
    return &def;
}

// The stub record of a row whose arguments convert to `Params` and whose result is `Value` (as
// OutcomeValue or ShownResult name it).
template <const auto& Row, class Params, class Value, CallableKind Kind>
CallableStub stub_record() {
    using RowT = std::remove_cvref_t<decltype(Row)>;
    return {Row.name,       ParamStubs<Row, Params>::params.data(),
            RowT::kCount,   &StubType<Value>::output,
            row_doc<Row>(), Kind};
}

}  // namespace detail

}  // namespace kx::py
