// The ZQWL adapter listing over fake sysfs trees: which serial ports are ZQWL adapters, in what
// order, with which identity, and how a failed enumeration reads.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "can/zqwl/zqwl.hpp"

namespace {

namespace fs = std::filesystem;
using kx::can::zqwl::list_zqwl_adapters;
using kx::can::zqwl::ZqwlPortInfo;

// A sysfs tree in a temporary directory, laid out like the kernel's: class/tty entries whose
// device links lead into devices/, USB converters below a PCI host controller.
class FakeSysfs {
public:
    FakeSysfs() {
        std::string tmpl = (fs::temp_directory_path() / "kx-zqwl-sysfs-XXXXXX").string();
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
        fs::remove_all(root_, ec);
    }
    FakeSysfs(const FakeSysfs&) = delete;
    FakeSysfs& operator=(const FakeSysfs&) = delete;

    const fs::path& root() const { return root_; }

    // A USB serial port of the given ids, attached as cdc_acm attaches it (the tty's device is
    // the interface itself).
    void add_usb(const std::string& entry, std::uint16_t vid, std::uint16_t pid,
                 const std::optional<std::string>& serial = std::nullopt) {
        const std::string bus_port = "1-" + std::to_string(++usb_count_);
        const fs::path dev = pci_ / "usb1" / bus_port;
        const fs::path intf = dev / (bus_port + ":1.0");
        fs::create_directories(intf);
        fs::create_directory_symlink(root_ / "bus" / "usb", dev / "subsystem");
        fs::create_directory_symlink(root_ / "bus" / "usb", intf / "subsystem");
        write(dev / "idVendor", hex4(vid) + "\n");
        write(dev / "idProduct", hex4(pid) + "\n");
        if (serial) write(dev / "serial", *serial + "\n");
        write(intf / "bInterfaceNumber", "00\n");
        add_class_entry(entry, intf);
    }

    // A UART on the platform bus: a serial port, but not a USB one.
    void add_platform(const std::string& entry) {
        const fs::path dev = root_ / "devices" / "platform" / "serial8250" / (entry + ".0");
        fs::create_directories(dev);
        fs::create_directory_symlink(root_ / "bus" / "platform", dev / "subsystem");
        add_class_entry(entry, dev);
        write(root_ / "class" / "tty" / entry / "type", "4\n");
    }

private:
    static std::string hex4(std::uint16_t v) {
        char buf[8];
        std::snprintf(buf, sizeof buf, "%04x", v);
        return buf;
    }
    static void write(const fs::path& p, const std::string& text) {
        std::ofstream(p, std::ios::binary) << text;
    }

    void add_class_entry(const std::string& entry, const fs::path& device) {
        const fs::path node = device / "tty" / entry;
        fs::create_directories(node);
        write(node / "uevent", "MAJOR=166\nMINOR=0\nDEVNAME=" + entry + "\n");
        fs::create_directory_symlink("../..", node / "device");
        fs::create_directory_symlink(node, root_ / "class" / "tty" / entry);
    }

    fs::path root_;
    fs::path pci_;
    int usb_count_ = 0;
};

// One listed port as text, so that a failing comparison shows the whole record.
std::string text_of(const ZqwlPortInfo& p) {
    char ids[32];
    std::snprintf(ids, sizeof ids, "pid=0x%04X vid=0x%04X", p.pid, p.vid);
    return p.port_name + " sn=" + p.serial_number.value_or("<none>") + " " + ids;
}

std::vector<std::string> texts_of(const std::vector<ZqwlPortInfo>& ports) {
    std::vector<std::string> out;
    for (const ZqwlPortInfo& p : ports) out.push_back(text_of(p));
    return out;
}

// Every product id of the vendor's range is kept, also the classic CAN models (the scan skips
// those itself); ids just outside the range, other vendors and non-USB ports are left out; the
// order is the enumeration's (kernel names ascending).
TEST(ZqwlListing, KeepsTheVendorsSixProductIdsInEnumerationOrder) {
    FakeSysfs sysfs;
    sysfs.add_usb("ttyACM5", 0x3562, 0x0105, "Z405");
    sysfs.add_usb("ttyACM0", 0x3562, 0x0100, "Z200");
    sysfs.add_usb("ttyACM1", 0x3562, 0x00FF);          // below the range
    sysfs.add_usb("ttyACM2", 0x3562, 0x0106);          // above the range
    sysfs.add_usb("ttyACM3", 0x3563, 0x0101);          // another vendor
    sysfs.add_usb("ttyACM4", 0x3562, 0x0104);          // classic CAN, still listed
    sysfs.add_usb("ttyUSB0", 0x0403, 0x6001, "FTDI");  // a plain converter
    sysfs.add_platform("ttyS0");

    auto listed = list_zqwl_adapters(sysfs.root());
    ASSERT_TRUE(listed.ok()) << listed.error().message;
    const std::vector<std::string> expected{
        "/dev/ttyACM0 sn=Z200 pid=0x0100 vid=0x3562",
        "/dev/ttyACM4 sn=<none> pid=0x0104 vid=0x3562",
        "/dev/ttyACM5 sn=Z405 pid=0x0105 vid=0x3562",
    };
    EXPECT_EQ(texts_of(*listed), expected);
}

TEST(ZqwlListing, NoAdapterGivesAnEmptyList) {
    FakeSysfs sysfs;
    sysfs.add_usb("ttyUSB0", 0x0403, 0x6001);
    auto listed = list_zqwl_adapters(sysfs.root());
    ASSERT_TRUE(listed.ok()) << listed.error().message;
    EXPECT_TRUE(listed->empty());
}

TEST(ZqwlListing, AFailedEnumerationNamesItself) {
    const fs::path missing = fs::temp_directory_path() / "kx-zqwl-sysfs-missing" / "nothing";
    auto listed = list_zqwl_adapters(missing);
    ASSERT_FALSE(listed.ok());
    EXPECT_TRUE(listed.error().message.starts_with("Failed to list ports: "))
        << listed.error().message;
    EXPECT_GT(listed.error().message.size(), std::string("Failed to list ports: ").size());
}

}  // namespace
