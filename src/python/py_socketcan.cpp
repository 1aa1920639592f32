// The module functions that manage the process-wide SocketCAN adapter. They run on the calling
// thread and release the interpreter lock around the adapter's own locks and I/O.
#include <fmt/format.h>

#include <optional>
#include <string>

#include "can/socketcan/socketcan.hpp"
#include "python/binding/function_frame.hpp"
#include "python/binding/gil.hpp"
#include "python/blocks.hpp"
#include "utils/logging/log.hpp"

namespace kx::py {

namespace {

constexpr const char* kSocketCanTarget = "kx_tavi3_sdk::python::py_socketcan";

// Opens the process-wide adapter on one interface. A missing name is resolved first, and a failure
// comes back as a runtime Error instead of being logged.
Status init_socketcan_canfd(std::optional<std::string> iface) {
    // Resolved once, so the name that is opened is also the name that is logged.
    const std::string name = can::socketcan::resolve_interface_name(iface);
    // The lambda limits the release: the guard ends when the Status is returned, so the
    // interpreter lock is held again before the error or the log record is made.
    Status opened = [&] {
        GilRelease unlocked;
        // The last two zeros stand where init_zqwl_canfd passes its arbitration and data rates;
        // this function offers Python no rate parameters.
        return can::socketcan::socketcan_adapter().open({name, 0}, 0, 0);
    }();
    if (!opened) {
        // Just the message of the adapter's error is carried over, behind a prefix that names the
        // operation.
        return Error::runtime(
            fmt::format("Failed to initialize SocketCAN CANFD device: {}", opened.error().message));
    }
    KX_INFO(kSocketCanTarget, "SocketCAN CANFD device initialized: {}", name);
    return {};
}

void close_socketcan() {
    {
        // The inner block takes the interpreter lock back before the log call below.
        GilRelease unlocked;
        can::socketcan::socketcan_adapter().close();
    }
    KX_DEBUG(kSocketCanTarget, "SocketCAN device closed");
}

// The name arrives as a std::string of its own, so no Python object is read while the lock is
// released. The bool is computed before the guard ends.
bool is_socketcan_available(std::string iface) {
    GilRelease unlocked;
    return can::socketcan::socketcan_adapter().channel_named(iface).has_value();
}

KX_ROW(
    kInitSocketcanCanfdRow, blocks::kPySocketcan,
    module_function<&init_socketcan_canfd>(
        "init_socketcan_canfd", {"iface"},
        "Initialize SocketCAN CANFD device (Linux only)\n"
        "\n"
        "Args:\n"
        "    iface: Interface name (e.g. \"can0\"). If None, uses ZELKO_SOCKETCAN_IFACE env var or "
        "\"can0\"\n"
        "\n"
        "Raises:\n"
        "    RuntimeError: Initialization failed or not on Linux"));

KX_ROW(kCloseSocketcanRow, blocks::kPySocketcan,
       module_function<&close_socketcan>("close_socketcan", "Close SocketCAN device (Linux only)"));

KX_ROW(kIsSocketcanAvailableRow, blocks::kPySocketcan,
       module_function<&is_socketcan_available>(
           "is_socketcan_available", {"iface"},
           "Check if SocketCAN interface is available (Linux only)\n"
           "\n"
           "Args:\n"
           "    iface: Interface name (e.g. \"can0\")\n"
           "\n"
           "Returns:\n"
           "    bool: True if interface exists and is up"));

}  // namespace

}  // namespace kx::py
