// The identity methods of DeviceContext: device information, touch vendor, serial number,
// firmware version and hand side. Each is an awaitable whose work holds the context's lock; the
// firmware version and the side are one register exchange each, declared as such.
#include <cstdint>
#include <string>

#include "python/api/firmware_rows.hpp"
#include "python/binding/class_cell.hpp"
#include "python/binding/exchange_row.hpp"
#include "python/binding/method_frame.hpp"
#include "python/device_handle.hpp"
#include "python/enum_class.hpp"
#include "python/py_records.hpp"
#include "zelko/api/device_info/device_info.hpp"
#include "zelko/api/device_info/tavi3_device_regs.hpp"

namespace kx::py {

namespace {

// Python callers read this text as the method's help. It states an order rule: connect, call this,
// then use the touch methods, because those depend on the hardware type that this call leaves
// behind. A change to that side effect has to be carried into the wording here.
constexpr const char* kDeviceInfoDoc =

    "Get device information (serial number, firmware version, hardware type)\n"
    "\n"
    "IMPORTANT: This method should be called after connecting to the device.\n"
    "It automatically sets the hardware type (hw_type) internally based on the\n"
    "device's serial number. This is required for touch-related APIs to work\n"
    "correctly, especially for CAN/CANFD protocols.\n"
    "\n"
    "NOTE: If the SN is not recognized, manually set a Tavi3 hardware type with\n"
    "`set_hardware_type()`.\n"
    "Use `set_hardware_type()` to manually override if needed.\n"
    "\n"
    "Args:\n"
    "    slave_id: The slave ID of the device\n"
    "\n"
    "Returns:\n"
    "    DeviceInfo object containing serial_number, firmware_version, hardware_type";

// The common head of the two touch vendor texts. It is a macro because only string literals join
// with their neighbours at compile time; a constexpr pointer could not be joined. It ends with an
// empty line, so the literal after it must open a new section.
#define KX_TOUCH_VENDOR_TEXT                                                                    \
    "Get Tavi3 tactile register vendor type.\n"                                                 \
    "\n"                                                                                        \
    "ViveviRodur is identified by hardware type (`ZelkoHardwareType.Tavi3VexarViveviRodur`),\n" \
    "not by TouchVendor.\n"                                                                     \
    "\n"

constexpr const char* kGetTouchVendorDoc = KX_TOUCH_VENDOR_TEXT
    "Returns:\n"
    "    TouchVendor enum (Unknown = 0, Pressure = 1, Matrix = 2)";

constexpr const char* kTouchVendorDoc = KX_TOUCH_VENDOR_TEXT
    "Args:\n"
    "    slave_id: The slave ID of the device\n"
    "\n"
    "Returns:\n"
    "    TouchVendor enum (Unknown = 0, Pressure = 1, Matrix = 2)";

#undef KX_TOUCH_VENDOR_TEXT

constexpr const char* kDeviceSnDoc =

    "Get device serial number.\n"
    "\n"
    "Args:\n"
    "    slave_id: The slave ID of the device\n"
    "\n"
    "Returns:\n"
    "    str: Device serial number";

constexpr const char* kFwVersionDoc =

    "Get device firmware version.\n"
    "\n"
    "Args:\n"
    "    slave_id: The slave ID of the device\n"
    "\n"
    "Returns:\n"
    "    str: Firmware version string";

// Both sides are nonzero numbers: a left hand gives 2 and a right hand 1, so testing the result
// for truth cannot tell them apart.
constexpr const char* kHandTypeDoc =

    "Get device hand type (Left/Right).\n"
    "\n"
    "Args:\n"
    "    slave_id: The slave ID of the device\n"
    "\n"
    "Returns:\n"
    "    int: Hand type mapped to SkuType (1: Right, 2: Left)";

// Bound as an operation on the context rather than as one exchange, since it also records the
// hardware type.
constexpr auto kDeviceInfo =
    device_method<&zelko::get_device_info>("tavi3_get_device_info", {"slave_id"}, kDeviceInfoDoc);
constexpr auto kGetTouchVendor = device_method<&zelko::resolve_touch_vendor>(
    "get_touch_vendor", {"slave_id"}, kGetTouchVendorDoc);
// The same operation as the row above under a second Python name, so a change to
// `resolve_touch_vendor` reaches both methods.
constexpr auto kTouchVendor = device_method<&zelko::resolve_touch_vendor>(
    "tavi3_get_touch_vendor", {"slave_id"}, kTouchVendorDoc);
constexpr auto kDeviceSn =
    device_method<&zelko::read_device_sn>("tavi3_get_device_sn", {"slave_id"}, kDeviceSnDoc);
// The first template argument builds the request and the second turns its reply into the Python
// value. They must belong together. `device_text_reply` also serves the hardware version row of
// the control family.
constexpr auto kFwVersion =
    exchange_method<&zelko::firmware_version_read_call, &zelko::device_text_reply>(
        "tavi3_get_device_fw_version", {"slave_id"}, kFwVersionDoc);
constexpr auto kHandType = exchange_method<&zelko::hand_type_read_call, &zelko::hand_type_reply>(
    "tavi3_get_hand_type", {"slave_id"}, kHandTypeDoc);

// Registration is a side effect of initialising this constant, which happens when the module is
// loaded; nothing reads the value afterwards. If the object file came from a static library and
// nothing referred to it, the linker could leave it out and the methods with it. The rows are
// template arguments, so each has to be a compile-time constant.
[[maybe_unused]] const bool identity_registered =
    register_device_methods<kDeviceInfo, kGetTouchVendor, kTouchVendor, kDeviceSn, kFwVersion,
                            kHandType, firmware::kStartDfu, firmware::kStartDfuWithTarget,
                            firmware::kStartMcuDfu, firmware::kStartImageDfu,
                            firmware::kStartMotorDfu, firmware::kAbortDfu,
                            firmware::kStartDfuAlias>("src/python/api/system");

}  // namespace

}  // namespace kx::py
