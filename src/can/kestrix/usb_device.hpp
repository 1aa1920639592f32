// The USB seam under the Veldlink driver: the few transfers the driver makes on an opened
// adapter, and the bus operations that find and open one. The real implementation calls
// libusb-1.0; tests put a scripted device in its place.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "utils/result.hpp"

namespace kx::can::kestrix {

inline constexpr std::uint16_t kVeldlinkVendorId = 0x1D50;
inline constexpr std::uint16_t kVeldlinkProductId = 0x606F;

// libusb's error codes, with a code of our own for a malformed descriptor.
enum UsbCode : int {
    kUsbSuccess = 0,
    kUsbErrorIo = -1,
    kUsbErrorInvalidParam = -2,
    kUsbErrorAccess = -3,
    kUsbErrorNoDevice = -4,
    kUsbErrorNotFound = -5,
    kUsbErrorBusy = -6,
    kUsbErrorTimeout = -7,
    kUsbErrorOverflow = -8,
    kUsbErrorPipe = -9,
    kUsbErrorInterrupted = -10,
    kUsbErrorNoMem = -11,
    kUsbErrorNotSupported = -12,
    kUsbErrorOther = -99,
    kUsbMalformedDescriptor = -1000,
};

// The text of a libusb error code ("Input/Output Error", ..., "Other error").
std::string usb_error_text(int code);

// "USB error: {}" around a code's text or a message.
Error usb_error(int code);
Error usb_error(std::string_view message);

struct VeldlinkDeviceInfo {
    std::uint8_t bus_number = 0;
    std::uint8_t address = 0;
    std::optional<std::string> manufacturer;
    std::optional<std::string> product;
    std::optional<std::string> serial_number;
};

// An opened adapter whose interface is claimed. Destroying it releases the interface, closes
// the handle and drops the USB context.
class UsbDevice {
public:
    virtual ~UsbDevice() = default;

    virtual std::uint8_t interface_number() const = 0;
    virtual std::uint8_t endpoint_in() const = 0;
    virtual std::uint8_t endpoint_out() const = 0;

    // libusb_control_transfer: the number of bytes moved, or a negative libusb code.
    virtual int control_transfer(std::uint8_t request_type, std::uint8_t request,
                                 std::uint16_t value, std::uint16_t index,
                                 std::span<std::uint8_t> data, unsigned timeout_ms) = 0;

    // libusb_bulk_transfer: 0 or a negative libusb code; `transferred` holds the bytes moved in
    // either case.
    virtual int bulk_transfer(std::uint8_t endpoint, std::span<std::uint8_t> data, int& transferred,
                              unsigned timeout_ms) = 0;
};

class UsbBus {
public:
    virtual ~UsbBus() = default;

    // Opens the first device with these ids in the bus's device order, finds its bulk endpoints,
    // detaches a kernel driver and claims the interface. Errors: "Kestrix Veldlink device not
    // found" or "USB error: {}".
    virtual Result<std::unique_ptr<UsbDevice>> open_first(std::uint16_t vid, std::uint16_t pid) = 0;

    // Every device with these ids, with its string descriptors where it can be opened.
    virtual Result<std::vector<VeldlinkDeviceInfo>> list(std::uint16_t vid, std::uint16_t pid) = 0;
};

// The libusb implementation (process lifetime).
UsbBus& libusb_bus();

Error device_not_found();

}  // namespace kx::can::kestrix
