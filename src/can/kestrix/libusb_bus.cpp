// The Veldlink USB seam on libusb-1.0.
#include <libusb.h>

#include <memory>
#include <utility>

#include "can/kestrix/usb_device.hpp"

namespace kx::can::kestrix {

namespace {

struct ContextDeleter {
    // The null test matters because libusb_exit takes a null pointer to mean the default context.
    void operator()(libusb_context* ctx) const {
        if (ctx != nullptr) libusb_exit(ctx);
    }
};
using ContextPtr = std::unique_ptr<libusb_context, ContextDeleter>;

// Frees the device list (and unreferences its devices) on every return.
class DeviceList {
public:
    // A negative count is a libusb error code, so callers test count() before they use at(). In
    // that case list_ stays null and the destructor has nothing to free.
    explicit DeviceList(libusb_context* ctx) { count_ = libusb_get_device_list(ctx, &list_); }
    ~DeviceList() {
        if (list_ != nullptr) libusb_free_device_list(list_, 1);
    }
    DeviceList(const DeviceList&) = delete;
    DeviceList& operator=(const DeviceList&) = delete;
    ssize_t count() const { return count_; }
    libusb_device* at(ssize_t i) const { return list_[i]; }

private:
    libusb_device** list_ = nullptr;
    ssize_t count_ = 0;
};

// Each call creates a context of its own, and the returned pointer owns it; a failed init leaves
// nothing to exit.
Result<ContextPtr> make_context() {
    libusb_context* ctx = nullptr;
    const int rc = libusb_init(&ctx);
    if (rc != 0) return usb_error(rc);
    return ContextPtr(ctx);
}

// A device whose descriptor cannot be read counts as no match, so it does not end the search for
// the others.
bool has_ids(libusb_device* dev, std::uint16_t vid, std::uint16_t pid) {
    libusb_device_descriptor desc{};
    if (libusb_get_device_descriptor(dev, &desc) != 0) return false;
    return desc.idVendor == vid && desc.idProduct == pid;
}

// Both addresses are kept as the descriptor gives them, so `in` still carries its direction bit
// 0x80 and can be passed straight to a transfer.
struct Endpoints {
    std::uint8_t interface_number = 0;
    std::uint8_t in = 0;
    std::uint8_t out = 0;
};

// Picks the first interface setting that has a bulk endpoint in each direction; where a setting
// has several in one direction, the last one counts. It reads descriptors through the device
// alone, so no handle has to be open.
Result<Endpoints> find_bulk_endpoints(libusb_device* dev) {
    libusb_config_descriptor* config = nullptr;
    const int rc = libusb_get_active_config_descriptor(dev, &config);
    if (rc != 0) return usb_error(rc);
    std::optional<Endpoints> found;
    for (int i = 0; i < config->bNumInterfaces && !found; ++i) {
        const libusb_interface& iface = config->interface[i];
        for (int a = 0; a < iface.num_altsetting && !found; ++a) {
            const libusb_interface_descriptor& alt = iface.altsetting[a];
            // Reset for each setting, so that an IN endpoint of one is never paired with an OUT
            // endpoint of another.
            std::optional<std::uint8_t> in, out;
            for (int e = 0; e < alt.bNumEndpoints; ++e) {
                const libusb_endpoint_descriptor& ep = alt.endpoint[e];
                if ((ep.bmAttributes & 0x03) != LIBUSB_TRANSFER_TYPE_BULK) continue;
                // Bit 7 of the address gives the direction: 0x81 is an IN endpoint, 0x02 an OUT
                // endpoint.
                if ((ep.bEndpointAddress & 0x80) != 0) {
                    in = ep.bEndpointAddress;
                } else {
                    out = ep.bEndpointAddress;
                }
            }
            if (in && out) found = Endpoints{alt.bInterfaceNumber, *in, *out};
        }
    }
    // Freed before the result is examined, so both outcomes release it; `found` holds copies, not
    // pointers into the descriptor.
    libusb_free_config_descriptor(config);
    if (!found) return usb_error(std::string_view("No bulk endpoints found"));
    return *found;
}

// Owns the context, the open handle and the claim on the interface; it is built only once all
// three have been obtained.
class LibusbDevice final : public UsbDevice {
public:
    LibusbDevice(ContextPtr ctx, libusb_device_handle* handle, Endpoints ep)
        : ctx_(std::move(ctx)), handle_(handle), ep_(ep) {}
    // The interface can be released only through an open handle, and the handle must be closed
    // before its context goes. The body runs before the members are destroyed, which gives that
    // order.
    ~LibusbDevice() override {
        (void)libusb_release_interface(handle_, ep_.interface_number);
        libusb_close(handle_);
        // ctx_ is released after the handle.
    }

    std::uint8_t interface_number() const override { return ep_.interface_number; }
    std::uint8_t endpoint_in() const override { return ep_.in; }
    std::uint8_t endpoint_out() const override { return ep_.out; }

    int control_transfer(std::uint8_t request_type, std::uint8_t request, std::uint16_t value,
                         std::uint16_t index, std::span<std::uint8_t> data,
                         unsigned timeout_ms) override {
        // Returns the number of bytes transferred, or a negative libusb error code. The length
        // field of a control transfer has 16 bits, so `data` may hold at most 65535 bytes.
        return libusb_control_transfer(handle_, request_type, request, value, index, data.data(),
                                       static_cast<std::uint16_t>(data.size()), timeout_ms);
    }

    int bulk_transfer(std::uint8_t endpoint, std::span<std::uint8_t> data, int& transferred,
                      unsigned timeout_ms) override {
        // Cleared first, so a transfer that fails before it starts reports 0 bytes and not the
        // caller's old value.
        transferred = 0;
        return libusb_bulk_transfer(handle_, endpoint, data.data(), static_cast<int>(data.size()),
                                    &transferred, timeout_ms);
    }

private:
    ContextPtr ctx_;
    libusb_device_handle* handle_;
    Endpoints ep_;
};

class LibusbBus final : public UsbBus {
public:
    Result<std::unique_ptr<UsbDevice>> open_first(std::uint16_t vid, std::uint16_t pid) override {
        auto ctx = make_context();
        if (!ctx.ok()) return std::move(ctx).error();
        // Declared after the context, so an early return frees the list before the context is
        // exited.
        DeviceList list(ctx->get());
        if (list.count() < 0) return usb_error(static_cast<int>(list.count()));
        libusb_device* dev = nullptr;
        for (ssize_t i = 0; i < list.count(); ++i) {
            if (has_ids(list.at(i), vid, pid)) {
                dev = list.at(i);
                break;
            }
        }
        if (dev == nullptr) return device_not_found();

        // Looked up before the device is opened, so a failure here has no handle to close.
        auto ep = find_bulk_endpoints(dev);
        if (!ep.ok()) return std::move(ep).error();

        libusb_device_handle* handle = nullptr;
        int rc = libusb_open(dev, &handle);
        if (rc != 0) return usb_error(rc);
        // Only a definite 1 leads to a detach. With 0 or an error code, for instance where the
        // platform does not support the query, the claim below decides whether the interface can
        // be used.
        if (libusb_kernel_driver_active(handle, ep->interface_number) == 1) {
            rc = libusb_detach_kernel_driver(handle, ep->interface_number);
            if (rc != 0) {
                libusb_close(handle);
                return usb_error(rc);
            }
        }
        rc = libusb_claim_interface(handle, ep->interface_number);
        if (rc != 0) {
            // No LibusbDevice owns the handle yet, so each failure after the opening has to close
            // it by hand.
            libusb_close(handle);
            return usb_error(rc);
        }
        // The context moves into the device and so outlives this call. The list is freed after
        // that, which does not harm the handle, as an open handle keeps its own reference to the
        // device.
        return std::unique_ptr<UsbDevice>(
            std::make_unique<LibusbDevice>(std::move(*ctx), handle, *ep));
    }

    // Claims no interface and detaches no driver. A matching device that cannot be opened is still
    // listed, with its bus number and address but without the three texts.
    Result<std::vector<VeldlinkDeviceInfo>> list(std::uint16_t vid, std::uint16_t pid) override {
        auto ctx = make_context();
        if (!ctx.ok()) return std::move(ctx).error();
        DeviceList devices(ctx->get());
        if (devices.count() < 0) return usb_error(static_cast<int>(devices.count()));
        std::vector<VeldlinkDeviceInfo> out;
        for (ssize_t i = 0; i < devices.count(); ++i) {
            libusb_device* dev = devices.at(i);
            libusb_device_descriptor desc{};
            if (libusb_get_device_descriptor(dev, &desc) != 0) continue;
            if (desc.idVendor != vid || desc.idProduct != pid) continue;
            VeldlinkDeviceInfo info;
            info.bus_number = libusb_get_bus_number(dev);
            info.address = libusb_get_device_address(dev);
            libusb_device_handle* handle = nullptr;
            if (libusb_open(dev, &handle) == 0) {
                auto text = [handle](std::uint8_t index) -> std::optional<std::string> {
                    // Index 0 in a descriptor means that the device has no such string.
                    if (index == 0) return std::nullopt;
                    unsigned char buf[256];
                    const int n =
                        libusb_get_string_descriptor_ascii(handle, index, buf, sizeof buf);
                    if (n < 0) return std::nullopt;
                    // Built from the returned length; a failed read has already given nullopt, so
                    // one unreadable text does not drop the device.
                    return std::string(reinterpret_cast<const char*>(buf),
                                       static_cast<std::size_t>(n));
                };
                info.manufacturer = text(desc.iManufacturer);
                info.product = text(desc.iProduct);
                info.serial_number = text(desc.iSerialNumber);
                libusb_close(handle);
            }
            out.push_back(std::move(info));
        }
        return out;
    }
};

}  // namespace

// Created on first use and never destroyed, so the reference stays valid even while other static
// objects are torn down at exit.
UsbBus& libusb_bus() {
    static auto* bus = new LibusbBus;
    return *bus;
}

}  // namespace kx::can::kestrix
