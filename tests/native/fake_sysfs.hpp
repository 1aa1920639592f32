// A sysfs tree in a temporary directory for the port-listing tests, laid out like the kernel's:
// class/tty entries whose device links lead into devices/, USB converters below a PCI host
// controller.
#pragma once

#include <stdlib.h>

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <system_error>

namespace kx::test {

struct UsbSpec {
    std::uint16_t vid = 0;
    std::uint16_t pid = 0;
    std::optional<std::string> serial = std::nullopt;
    std::optional<std::string> manufacturer = std::nullopt;
    std::optional<std::string> product = std::nullopt;
    std::string interface_hex = "00";
    bool acm = false;  // the tty's device is the interface itself, as cdc_acm has it
};

class FakeSysfs {
public:
    using path = std::filesystem::path;

    FakeSysfs() {
        namespace fs = std::filesystem;
        std::string tmpl = (fs::temp_directory_path() / "kx-sysfs-XXXXXX").string();
        root_ = ::mkdtemp(tmpl.data());
        fs::create_directories(root_ / "class" / "tty");
        fs::create_directories(root_ / "bus" / "usb");
        fs::create_directories(root_ / "bus" / "pci");
        fs::create_directories(root_ / "bus" / "platform");
        pci_ = root_ / "devices" / "pci0000:00" / "0000:00:14.0";
        fs::create_directories(pci_);
        fs::create_directory_symlink(root_ / "bus" / "pci", pci_ / "subsystem");
    }
    ~FakeSysfs() {
        std::error_code ec;
        std::filesystem::remove_all(root_, ec);
    }
    FakeSysfs(const FakeSysfs&) = delete;
    FakeSysfs& operator=(const FakeSysfs&) = delete;

    const path& root() const { return root_; }

    // A USB serial converter; `devname` is what the kernel names the node under /dev.
    void add_usb(const std::string& entry, const std::string& devname, const UsbSpec& usb) {
        namespace fs = std::filesystem;
        const std::string bus_port = "1-" + std::to_string(++usb_count_);
        const path dev = pci_ / "usb1" / bus_port;
        const path intf = dev / (bus_port + ":1." + std::to_string(usb_count_));
        fs::create_directories(intf);
        fs::create_directory_symlink(root_ / "bus" / "usb", dev / "subsystem");
        fs::create_directory_symlink(root_ / "bus" / "usb", intf / "subsystem");
        write(dev / "idVendor", hex4(usb.vid) + "\n");
        write(dev / "idProduct", hex4(usb.pid) + "\n");
        if (usb.serial) write(dev / "serial", *usb.serial + "\n");
        if (usb.manufacturer) write(dev / "manufacturer", *usb.manufacturer + "\n");
        if (usb.product) write(dev / "product", *usb.product + "\n");
        write(intf / "bInterfaceNumber", usb.interface_hex + "\n");
        path tty_dev = intf;
        if (!usb.acm) {
            tty_dev = intf / entry;
            fs::create_directories(tty_dev);
        }
        add_class_entry(entry, devname, tty_dev, usb.acm ? "166" : "188");
    }

    // A USB port of the given ids attached as cdc_acm attaches it, its node named as its entry.
    void add_acm(const std::string& entry, std::uint16_t vid, std::uint16_t pid,
                 const std::optional<std::string>& serial = std::nullopt) {
        add_usb(entry, entry, {.vid = vid, .pid = pid, .serial = serial, .acm = true});
    }

    // A UART on a PCI card.
    void add_pci(const std::string& entry) {
        namespace fs = std::filesystem;
        const path card = root_ / "devices" / "pci0000:00" / "0000:00:16.3";
        fs::create_directories(card);
        std::error_code ec;
        if (!fs::exists(card / "subsystem", ec)) {
            fs::create_directory_symlink(root_ / "bus" / "pci", card / "subsystem");
        }
        add_class_entry(entry, entry, card);
    }

    // A serial-core port on the platform bus; type "0" means no UART answered at that address.
    void add_platform(const std::string& entry, const std::string& devname,
                      const std::string& type = "4") {
        namespace fs = std::filesystem;
        const path dev = root_ / "devices" / "platform" / "serial8250" / (entry + ".0");
        fs::create_directories(dev);
        fs::create_directory_symlink(root_ / "bus" / "platform", dev / "subsystem");
        add_class_entry(entry, devname, dev);
        write(root_ / "class" / "tty" / entry / "type", type + "\n");
    }

    // A virtual terminal: no device behind it.
    void add_virtual(const std::string& entry) {
        namespace fs = std::filesystem;
        const path dir = root_ / "devices" / "virtual" / "tty" / entry;
        fs::create_directories(dir);
        write(dir / "uevent", "MAJOR=4\nMINOR=0\nDEVNAME=" + entry + "\n");
        fs::create_directory_symlink(dir, root_ / "class" / "tty" / entry);
    }

private:
    static std::string hex4(std::uint16_t v) {
        char buf[8];
        std::snprintf(buf, sizeof buf, "%04x", v);
        return buf;
    }
    static void write(const path& p, const std::string& text) {
        std::ofstream(p, std::ios::binary) << text;
    }

    // class/tty/<entry> links to <device>/tty/<entry>, whose `device` link leads back up.
    void add_class_entry(const std::string& entry, const std::string& devname, const path& device,
                         const std::string& major = "188") {
        namespace fs = std::filesystem;
        const path node = device / "tty" / entry;
        fs::create_directories(node);
        write(node / "uevent", "MAJOR=" + major + "\nMINOR=0\nDEVNAME=" + devname + "\n");
        fs::create_directory_symlink("../..", node / "device");
        fs::create_directory_symlink(node, root_ / "class" / "tty" / entry);
    }

    path root_;
    path pci_;
    int usb_count_ = 0;
};

}  // namespace kx::test
