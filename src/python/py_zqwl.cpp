// The module functions that manage the process-wide ZQWL adapter, and the CAN FD slave search
// that the module lists with them. They run on the calling thread and release the interpreter
// lock around the adapter's own locks and I/O.
#include <fmt/format.h>

#include <optional>
#include <string>
#include <vector>

#include "can/zqwl/zqwl.hpp"
#include "python/binding/function_frame.hpp"
#include "python/binding/gil.hpp"
#include "python/blocks.hpp"
#include "python/py_detect.hpp"
#include "python/py_records.hpp"
#include "utils/logging/log.hpp"
#include "zelko/bit_rates.hpp"
#include "zelko/records.hpp"

namespace kx::py {

namespace {

constexpr const char* kZqwlTarget = "kx_tavi3_sdk::python::py_zqwl";

// Combines two sources: the port listing gives name, vid and pid, and the model table, looked up
// by pid, gives the CAN FD flag, the channel count and the description.
Result<std::vector<zelko::ZqwlDeviceInfo>> list_zqwl_devices() {
    // The guard covers the listing alone; the lookup and the copying below run with the
    // interpreter lock held again.
    Result<std::vector<can::zqwl::ZqwlPortInfo>> listed = [] {
        GilRelease unlocked;  // walks sysfs
        return can::zqwl::list_zqwl_adapters();
    }();
    // A failed listing is an error, while a listing that finds nothing gives an empty list.
    if (!listed) {
        return Error::runtime(
            fmt::format("Failed to list ZQWL devices: {}", listed.error().message));
    }
    std::vector<zelko::ZqwlDeviceInfo> out;
    for (const auto& port : listed.value()) {
        // A pid without a model yields null and the port is left out without an error. With three
        // ports listed and one of them unknown, Python receives two records.
        if (const can::zqwl::ZqwlModel* model = can::zqwl::zqwl_model(port.pid)) {
            // The values are matched to the record's fields by position, so this order must follow
            // the declaration of ZqwlDeviceInfo.
            out.push_back({port.port_name, port.vid, port.pid, model->canfd, model->channels,
                           model->description});
        }
    }
    return out;
}

// Opens the process-wide adapter on a serial port. Leaving out a rate selects the matching
// kTavi3CanFd constant, and each rate can be given without the other.
Status init_zqwl_canfd(std::string port_name,
                       Default<std::uint32_t, zelko::kTavi3CanFdArbitrationBaudrate> arb_baudrate,
                       Default<std::uint32_t, zelko::kTavi3CanFdDataBaudrate> data_baudrate) {
    // The wrappers are turned into plain integers once, so the adapter and the log line work with
    // the same two numbers.
    const std::uint32_t arb = arb_baudrate;
    const std::uint32_t data = data_baudrate;
    // As in init_socketcan_canfd, the lambda ends the release before the Status is examined, so
    // errors and log records are made under the interpreter lock.
    Status opened = [&] {
        GilRelease unlocked;
        return can::zqwl::zqwl_adapter().open({port_name, 0}, arb, data);
    }();
    if (!opened.ok()) {
        return Error::runtime(
            fmt::format("Failed to initialize ZQWL CANFD device: {}", opened.error().message));
    }
    // Reached only after a successful open; a failure has already returned above with the
    // adapter's message in its text.
    KX_INFO(kZqwlTarget, "ZQWL CANFD device initialized: port={}, arb_baud={}, data_baud={}",
            port_name, arb, data);
    return {};
}

void close_zqwl() {
    {
        // The lock is released for the close alone and is back before the log call.
        GilRelease unlocked;
        can::zqwl::zqwl_adapter().close();
    }
    KX_DEBUG(kZqwlTarget, "ZQWL device closed");
}

KX_ROW(kListZqwlDevicesRow, blocks::kPyZqwl,
       module_function<&list_zqwl_devices>("list_zqwl_devices",
                                           "List all ZQWL USB CANFD-capable devices\n"
                                           "\n"
                                           "Returns:\n"
                                           "    List[ZqwlDeviceInfo]: List of devices"));

// The 1Mbps and 5Mbps in the text are written by hand, whereas a call takes its defaults from the
// kTavi3CanFd constants, so a change to the constants needs a change here too. The names in braces
// are those of the parameters.
KX_ROW(kInitZqwlCanfdRow, blocks::kPyZqwl,
       module_function<&init_zqwl_canfd>(
           "init_zqwl_canfd", {"port_name", "arb_baudrate", "data_baudrate"},
           "Initialize ZQWL CANFD device\n"
           "\n"
           "Tavi3 default arbitration baudrate is 1Mbps; data baudrate is 5Mbps.\n"
           "\n"
           "Args:\n"
           "    port_name: Serial port name\n"
           "    arb_baudrate: Arbitration baudrate (bps), default {arb_baudrate}\n"
           "    data_baudrate: Data baudrate (bps), default {data_baudrate}\n"
           "\n"
           "Raises:\n"
           "    RuntimeError: Initialization failed"));

KX_ROW(kCloseZqwlRow, blocks::kPyZqwl,
       module_function<&close_zqwl>("close_zqwl", "Close ZQWL CANFD device"));

// Defined with the detection functions (py_detect.cpp).
KX_ROW(kScanCanfdDevicesRow, blocks::kPyZqwl,
       module_function<&scan_canfd_devices>(
           "scan_canfd_devices", {"ctx", "candidate_ids", "timeout_ms"},
           "Scan CANFD bus for devices\n"
           "\n"
           "Uses Tavi3 device-info registers to detect devices.\n"
           "\n"
           "Args:\n"
           "    ctx: PyDeviceContext\n"
           "    candidate_ids: Candidate device ID list, default [1, 2, 0x7E, 0x7F]\n"
           "    timeout_ms: Timeout in milliseconds, default {timeout_ms}\n"
           "\n"
           "Returns:\n"
           "    Optional[int]: Found device ID, None if not found"));

}  // namespace

}  // namespace kx::py
