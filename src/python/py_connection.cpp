/*
 * Connects and disconnects devices for Python callers, starting either from parameters they pass
 * or from a device that was already detected. The opening paths build a zelko::DeviceState and
 * hand it to make_device_handle; the closing paths get the context back through the ContextArg
 * conversion at the end. Except for init_device_handler, the Python-facing functions return an
 * awaitable whose body receives a stop token. In those bodies a cancelled error passes through
 * unchanged, while a failure to open or disconnect becomes a runtime error with a prefixed
 * message. Modbus is closed through the context itself, CAN FD through adapters that are reached
 * without it.
 */
#include "python/py_connection.hpp"

#include <fmt/format.h>

#include <optional>
#include <string>

#include "can/adapter_registry.hpp"
#include "can/kestrix/veldlink.hpp"
#include "can/socketcan/socketcan.hpp"
#include "can/zqwl/zqwl.hpp"
#include "modbus/device_ctx.hpp"
#include "proto/zelko/enums.hpp"
#include "python/binding/awaitable.hpp"
#include "python/binding/function_frame.hpp"
#include "python/blocks.hpp"
#include "python/enum_class.hpp"
#include "python/py_records.hpp"
#include "utils/logging/log.hpp"
#include "zelko/bit_rates.hpp"
#include "zelko/device.hpp"
#include "zelko/device_scanner.hpp"
#include "zelko/modbus_open.hpp"
#include "zelko/records.hpp"

namespace kx::py {

namespace {

constexpr const char* kLogTarget = "kx_tavi3_sdk::python::py_connection";

// Opens the CAN FD adapter channel that a found hand's port name stands for.
Status open_canfd_adapter(const std::string& port_name, std::uint32_t arb, std::uint32_t data) {
    // Both rates are plain integers, so the compiler will not catch a swap: the one taken from the
    // device's baudrate comes first, the data rate second.
    return can::open_adapter_for_port(port_name, arb, data);
}

// --- the functions ----------------------------------------------------------------------

Ref modbus_open(std::string port_name, proto::Baudrate baudrate) {
    // The port name is moved into the closure and the enum turned into a number up front, so the
    // body depends on nothing of the caller's.
    return Ref::steal(awaitable<DeviceHandle>(
        [port_name = std::move(port_name),
         rate = zelko::baudrate_bps(baudrate)](const rt::StopToken& token) -> Result<DeviceHandle> {
            // The third argument is the slave id, as in open_detected; this function takes none
            // from its caller, so 1 is used.
            auto state = zelko::open_modbus_device_state(port_name, rate, 1, token);
            // Cancellation is tested before the logging branch, so that a cancelled open is
            // neither logged as an error nor reworded.
            if (!state && state.error().is_cancelled()) return std::move(state).error();
            if (!state) {
                const std::string& message = state.error().message;
                KX_ERROR(kLogTarget, "Failed to open Modbus: {}", message);
                return Error::runtime(fmt::format("Failed to open Modbus context: {}", message));
            }
            return make_device_handle(std::move(state).value());
        }));
}

// Works on the context that the argument conversion copied out, so the body never goes back to the
// Python object. Success and cancellation are returned as they come; only a real failure is logged
// and wrapped.
Ref modbus_close(ContextArg client) {
    return Ref::steal(awaitable<void>([context = std::move(client.context)](
                                          const rt::StopToken& token) -> Status {
        Status s = context->disconnect(token);
        if (s.ok() || s.error().is_cancelled()) return s;
        KX_ERROR(kLogTarget, "Failed to close Modbus: {}", s.error().message);
        return Error::runtime(fmt::format("Failed to close Modbus context: {}", s.error().message));
    }));
}

// Runs synchronously and opens no transport: it only builds the state for a protocol. That is why
// Modbus, which needs a port and a rate, is refused before any state is made. A master_id left out
// is 0.
Result<DeviceHandle> init_device_handler(proto::ZelkoProtocolType protocol_type,
                                         Default<std::uint8_t, 0> master_id,
                                         std::optional<std::uint8_t> slave_id,
                                         std::optional<proto::ZelkoHardwareType> hw_type) {
    if (protocol_type == proto::ZelkoProtocolType::Modbus) {
        return Error::runtime(
            "DeviceContext::new() cannot be used with Modbus protocol. Use DeviceContext::open() "
            "instead.");
    }
    zelko::DeviceState state = zelko::device_state_for_protocol(protocol_type, master_id);
    // hw_type takes effect only together with slave_id; either one given alone changes nothing.
    if (slave_id && hw_type) {
        if (zelko::SlaveState* slave = state.slaves.mut(*slave_id)) {
            slave->slave_settings.hw_type = *hw_type;
        }
        KX_INFO(kLogTarget, "init_device_handler: Set hw_type for slave {}: {}", *slave_id,
                *hw_type);
    }
    return make_device_handle(std::move(state));
}

Ref close_device_handler(ContextArg client) {
    // Picks the way to close from the protocol stored in the context, not from anything the caller
    // says. The check for an inherited transport has to come first: it returns before the lock is
    // taken and before any shared adapter or port is closed.
    return Ref::steal(awaitable<void>(
        [context = std::move(client.context)](const rt::StopToken& token) -> Status {
            // Inherited through fork with an open transport: nothing of it is closed but this
            // process's copy.
            if (context->drop_inherited_transport()) return {};
            // Auto is only a starting value: the switch is reached solely after the locked read
            // below has replaced it, since a failed lock returns at once.
            proto::ZelkoProtocolType protocol = proto::ZelkoProtocolType::Auto;
            {
                // The guard lives only for this block, so the lock is no longer held while the
                // adapters or the Modbus connection are being closed.
                auto guard = context->lock(token);
                if (!guard) return std::move(guard).error();
                protocol = (*guard)->protocol_type;
            }
            switch (protocol) {
                // The state does not tell which adapter carries the channel, so all of them are
                // closed in turn. They come from accessors that take no context, so the effect is
                // not limited to what this context opened.
                case proto::ZelkoProtocolType::CanFd:
                    can::kestrix::veldlink_adapter().close();
                    can::zqwl::zqwl_adapter().close();
                    KX_INFO(kLogTarget, "Kestrix and ZQWL CANFD devices closed");
                    can::socketcan::socketcan_adapter().close();
                    KX_INFO(kLogTarget, "SocketCAN device closed");
                    return {};
                case proto::ZelkoProtocolType::Modbus: {
                    Status s = context->disconnect(token);
                    if (!s.ok()) {
                        if (s.error().is_cancelled()) return s;
                        const std::string text =
                            fmt::format("Failed to close Modbus: {}", s.error().message);
                        KX_ERROR(kLogTarget, "{}", text);
                        return Error::runtime(text);
                    }
                    KX_INFO(kLogTarget, "Modbus device closed");
                    return {};
                }
                // Reached by EtherCAT among others, for which open_detected opens no transport
                // either. The call still succeeds, with a warning in the log.
                default:
                    KX_WARN(kLogTarget, "Unknown protocol type: {}, nothing to close", protocol);
                    return {};
            }
        }));
}

// Turns a detected device into a state, opening the transport its protocol needs. Errors leave
// here without logging or rewording; init_from_detected adds the prefix.
Result<zelko::DeviceState> open_detected(const zelko::DetectedDevice& device,
                                         const rt::StopToken& token) {
    const std::uint32_t rate = zelko::baudrate_bps(device.baudrate);
    switch (device.protocol_type) {
        case proto::ZelkoProtocolType::Modbus:
            return zelko::open_modbus_device_state(device.port_name, rate, device.slave_id, token);
        case proto::ZelkoProtocolType::CanFd: {
            // A data rate of 0 means that none was given and selects the default constant; any
            // other value is used as it stands, so 2000000 is passed on as 2000000.
            const std::uint32_t data =
                device.data_baudrate == 0 ? zelko::kTavi3CanFdDataBaudrate : device.data_baudrate;
            // A failed open returns from here, so a CAN FD state exists only once its adapter
            // channel is open.
            KX_TRY(open_canfd_adapter(device.port_name, rate, data));
            return zelko::adapter_device_state(proto::ZelkoProtocolType::CanFd);
        }
        case proto::ZelkoProtocolType::EtherCAT:
            return zelko::adapter_device_state(proto::ZelkoProtocolType::EtherCAT);
        default:
            return Error::runtime(
                fmt::format("Unsupported Tavi3 protocol: {}", device.protocol_type));
    }
}

// --- rows ------------------------------------------------------------------------------------

KX_ROW(
    kModbusOpenRow, blocks::kPyConnection,
    module_function<&modbus_open>(
        "modbus_open", {"port_name", "baudrate"},
        "Open a Modbus connection to the Zelko/Tavi3 device.\n"
        "\n"
        "After successfully opening the connection, it is highly recommended to call\n"
        "`tavi3_get_device_info(slave_id)` on the returned context. This will read the\n"
        "device's serial number, firmware version, and automatically query and cache the\n"
        "actual joint position limits from the physical device. Without calling it,\n"
        "the context will use the default hardcoded joint limits.\n"
        "\n"
        "Args:\n"
        "    port_name: The port name of the serial interface (e.g. \"COM3\" or \"/dev/ttyUSB0\")\n"
        "    baudrate: The communication baudrate (Baudrate enum)\n"
        "\n"
        "Returns:\n"
        "    PyDeviceContext: A new device context object"));

KX_ROW(kModbusCloseRow, blocks::kPyConnection,
       module_function<&modbus_close>("modbus_close", {"client"}, ""));

KX_ROW(kInitDeviceHandlerRow, blocks::kPyConnection,
       module_function<&init_device_handler>(
           "init_device_handler", {"protocol_type", "master_id", "slave_id", "hw_type"},
           "Initialize a new device context with a specified protocol type.\n"
           "\n"
           "Note: To fully initialize the context, retrieve device details, and synchronize\n"
           "the actual joint position limits from the physical device, you should call\n"
           "`tavi3_get_device_info(slave_id)` on the returned context after connecting.\n"
           "\n"
           "Args:\n"
           "    protocol_type: The protocol to use (ZelkoProtocolType enum)\n"
           "    master_id: Master ID (default {master_id})\n"
           "    slave_id: Optional slave ID\n"
           "    hw_type: Optional hardware type (avoids calling get_device_info if set)\n"
           "\n"
           "Returns:\n"
           "    PyDeviceContext: A new device context object"));

KX_ROW(kCloseDeviceHandlerRow, blocks::kPyConnection,
       module_function<&close_device_handler>(
           "close_device_handler", {"client"},
           "Close device handler and release resources.\n"
           "\n"
           "This is the counterpart to init_from_detected() and init_device_handler().\n"
           "It automatically handles cleanup based on the protocol type:\n"
           "- For CANFD: Closes CANFD adapters\n"
           "- For Modbus: Closes serial port\n"
           "\n"
           "Args:\n"
           "    client: PyDeviceContext to close\n"
           "\n"
           "Examples:\n"
           "    ctx = await sdk.init_from_detected(device)\n"
           "    # ... use ctx ...\n"
           "    await sdk.close_device_handler(ctx)"));

}  // namespace

// The device is taken by value and moved into the closure, which makes the body independent of the
// Python object it came from. Opening happens in open_detected; what is left here is to word the
// error and carry over what detection learned.
Ref init_from_detected(zelko::DetectedDevice device) {
    return Ref::steal(awaitable<DeviceHandle>(
        [device = std::move(device)](const rt::StopToken& token) -> Result<DeviceHandle> {
            auto state = open_detected(device, token);
            if (!state && state.error().is_cancelled()) return std::move(state).error();
            if (!state) {
                return Error::runtime(
                    fmt::format("Failed to initialize device: {}", state.error().message));
            }
            // Only the entry of the detected slave id is changed, and a field that detection left
            // empty keeps the value the state came with. This is done while the state is still
            // local, before the handle takes it over, so no lock is needed.
            if (zelko::SlaveState* slave = state->slaves.mut(device.slave_id)) {
                zelko::SlaveSettings& settings = slave->slave_settings;
                if (device.hardware_type) settings.hw_type = *device.hardware_type;
                if (device.touch_vendor) settings.touch_vendor = *device.touch_vendor;
            }
            return make_device_handle(std::move(state).value());
        }));
}

// Lets a function take a ContextArg where Python passes a device context. It returns false, with
// the output untouched, when the object is of another type or cannot be borrowed for sharing. The
// borrow lasts only while the context member is copied, so an awaitable that runs later holds its
// own copy and no borrow on the Python object.
bool Arg<ContextArg>::convert(PyObject* obj, ContextArg& out) {
    DeviceObject* found = downcast_device_context(obj);
    if (!found) return false;
    SharedBorrow borrow(found->borrow);
    if (!borrow) return false;
    out.context = found->value.context;
    return true;
}

}  // namespace kx::py
