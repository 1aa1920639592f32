/*
 * Builds the Error values of the Veldlink USB code, so that a failed transfer and a free message
 * both come out behind the same "USB error: " prefix. A numeric code is first turned into text and
 * then passed to the message overload: kUsbErrorTimeout (-7) ends as "USB error: Operation timed
 * out".
 */
#include <fmt/format.h>

#include "can/kestrix/usb_device.hpp"

namespace kx::can::kestrix {

// The default branch takes kUsbErrorOther and also each value without a case, kUsbSuccess and
// positive byte counts included, so call this only once a transfer is known to have failed.
std::string usb_error_text(int code) {
    switch (code) {
        case kUsbErrorIo:
            return "Input/Output Error";
        case kUsbErrorInvalidParam:
            return "Invalid parameter";
        case kUsbErrorAccess:
            return "Access denied (insufficient permissions)";
        case kUsbErrorNoDevice:
            return "No such device (it may have been disconnected)";
        case kUsbErrorNotFound:
            return "Entity not found";
        case kUsbErrorBusy:
            return "Resource busy";
        case kUsbErrorTimeout:
            return "Operation timed out";
        case kUsbErrorOverflow:
            return "Overflow";
        case kUsbErrorPipe:
            return "Pipe error";
        case kUsbErrorInterrupted:
            return "System call interrupted (perhaps due to signal)";
        case kUsbErrorNoMem:
            return "Insufficient memory";
        case kUsbErrorNotSupported:
            return "Operation not supported or unimplemented on this platform";
        case kUsbMalformedDescriptor:
            return "Malformed descriptor";
        default:
            return "Other error";
    }
}

Error usb_error(int code) {
    return usb_error(usb_error_text(code));
}

Error usb_error(std::string_view message) {
    return Error::runtime(fmt::format("USB error: {}", message));
}

Error device_not_found() {
    return Error::runtime("Kestrix Veldlink device not found");
}

}  // namespace kx::can::kestrix
