// The identity methods of DeviceContext: device information, touch vendor, serial number,
// firmware version and hand side. Each is an awaitable whose work holds the context's lock.
#include <cstdint>
#include <string>

#include "python/binding/class_cell.hpp"
#include "python/binding/method_frame.hpp"
#include "python/device_handle.hpp"
#include "python/enum_class.hpp"
#include "python/py_records.hpp"
#include "zelko/api/device_info.hpp"
#include "zelko/api/tavi3_device_regs.hpp"

namespace kx::py {

namespace {

using zelko::DeviceState;

constexpr const char* kSlaveIdParam[] = {"slave_id"};
constexpr ParamSpec kDeviceInfoSpec{"tavi3_get_device_info", "DeviceContext", kSlaveIdParam, 1, 1};
constexpr ParamSpec kGetTouchVendorSpec{"get_touch_vendor", "DeviceContext", kSlaveIdParam, 1, 1};
constexpr ParamSpec kTouchVendorSpec{"tavi3_get_touch_vendor", "DeviceContext", kSlaveIdParam, 1,
                                     1};
constexpr ParamSpec kDeviceSnSpec{"tavi3_get_device_sn", "DeviceContext", kSlaveIdParam, 1, 1};
constexpr ParamSpec kFwVersionSpec{"tavi3_get_device_fw_version", "DeviceContext", kSlaveIdParam, 1,
                                   1};
constexpr ParamSpec kHandTypeSpec{"tavi3_get_hand_type", "DeviceContext", kSlaveIdParam, 1, 1};

constexpr const char* kDeviceInfoDoc =
    "tavi3_get_device_info($self, slave_id)\n--\n\n"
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

#define KX_TOUCH_VENDOR_TEXT                                                                    \
    "Get Tavi3 tactile register vendor type.\n"                                                 \
    "\n"                                                                                        \
    "ViveviRodur is identified by hardware type (`ZelkoHardwareType.Tavi3VexarViveviRodur`),\n" \
    "not by TouchVendor.\n"                                                                     \
    "\n"

constexpr const char* kGetTouchVendorDoc =
    "get_touch_vendor($self, slave_id)\n--\n\n" KX_TOUCH_VENDOR_TEXT
    "Returns:\n"
    "    TouchVendor enum (Unknown = 0, Pressure = 1, Matrix = 2)";

constexpr const char* kTouchVendorDoc =
    "tavi3_get_touch_vendor($self, slave_id)\n--\n\n" KX_TOUCH_VENDOR_TEXT
    "Args:\n"
    "    slave_id: The slave ID of the device\n"
    "\n"
    "Returns:\n"
    "    TouchVendor enum (Unknown = 0, Pressure = 1, Matrix = 2)";

#undef KX_TOUCH_VENDOR_TEXT

constexpr const char* kDeviceSnDoc =
    "tavi3_get_device_sn($self, slave_id)\n--\n\n"
    "Get device serial number.\n"
    "\n"
    "Args:\n"
    "    slave_id: The slave ID of the device\n"
    "\n"
    "Returns:\n"
    "    str: Device serial number";

constexpr const char* kFwVersionDoc =
    "tavi3_get_device_fw_version($self, slave_id)\n--\n\n"
    "Get device firmware version.\n"
    "\n"
    "Args:\n"
    "    slave_id: The slave ID of the device\n"
    "\n"
    "Returns:\n"
    "    str: Firmware version string";

constexpr const char* kHandTypeDoc =
    "tavi3_get_hand_type($self, slave_id)\n--\n\n"
    "Get device hand type (Left/Right).\n"
    "\n"
    "Args:\n"
    "    slave_id: The slave ID of the device\n"
    "\n"
    "Returns:\n"
    "    int: Hand type mapped to SkuType (1: Right, 2: Left)";

PyMethodDef identity_methods[] = {
    device_method<kDeviceInfoSpec, &zelko::get_device_info>(kDeviceInfoDoc),
    device_method<kGetTouchVendorSpec, &zelko::resolve_touch_vendor>(kGetTouchVendorDoc),
    device_method<kTouchVendorSpec, &zelko::resolve_touch_vendor>(kTouchVendorDoc),
    device_method<kDeviceSnSpec, &zelko::read_device_sn>(kDeviceSnDoc),
    device_method<kFwVersionSpec, &zelko::read_firmware_version>(kFwVersionDoc),
    device_method<kHandTypeSpec, &zelko::read_hand_type>(kHandTypeDoc),
    {nullptr, nullptr, 0, nullptr},
};

MethodBlock identity_block{identity_methods, nullptr, nullptr, nullptr};

[[maybe_unused]] const bool identity_registered = [] {
    device_context_cell().register_block(&identity_block);
    return true;
}();

}  // namespace

}  // namespace kx::py
