#include "python/callback/dfu_callables.hpp"

#include <cstdint>

#include "python/binding/gil.hpp"

namespace kx::py {

namespace {

// Calls `callable` with the tuple `make_args` builds, dropping the result and any exception.
// Nothing happens once the interpreter has begun to shut down.
template <class MakeArgs>
void call_discarding(const OwnedObject& callable, MakeArgs&& make_args) {
    GilAcquire gil;
    if (!gil) return;
    gil.run([&] {
        Ref args = Ref::steal(make_args());
        Ref result = args ? Ref::steal(PyObject_CallObject(callable.get(), args.get())) : Ref();
        if (!result) PyErr_Clear();
    });
}

}  // namespace

zelko::DfuStateNotifier python_dfu_state_notifier(const std::optional<OwnedObject>& callable) {
    if (!callable) return {};
    return [callable = *callable](std::uint8_t slave_id, proto::DfuState state) {
        call_discarding(callable, [&] {
            return Py_BuildValue("(ii)", static_cast<int>(slave_id), static_cast<int>(state));
        });
    };
}

zelko::DfuProgressNotifier python_dfu_progress_notifier(
    const std::optional<OwnedObject>& callable) {
    if (!callable) return {};
    return [callable = *callable](std::uint8_t slave_id, float progress) {
        call_discarding(callable, [&] {
            return Py_BuildValue("(id)", static_cast<int>(slave_id), static_cast<double>(progress));
        });
    };
}

}  // namespace kx::py
