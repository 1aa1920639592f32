// Port enumeration, the USB serial filters and the JSON listings, driven by fake sysfs trees
// laid out like the kernel's (class/tty entries whose device links point into devices/).
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "fake_sysfs.hpp"
#include "log_capture.hpp"
#include "serial/port_json.hpp"
#include "serial/serialport.hpp"
#include "serial/sysfs_ports.hpp"

namespace {

namespace fs = std::filesystem;
using kx::log::Level;
using kx::serial::PortInfo;
using kx::serial::PortType;
using kx::test::FakeSysfs;
using kx::test::LogCapture;

// The log target under which the listing code's lines are looked up in the capture.
constexpr const char* kTarget = "kx_tavi3_sdk::serial::serialport";

// Gives each test its own fake sysfs tree, already holding ports that must stay out of every
// listing, so a filter that lets too much through fails in all the tests that compare whole lists.
class SerialListing : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(LogCapture::install());
        // The capture is shared by the whole process, so lines left by earlier tests are dropped
        // first.
        LogCapture::clear();
        // Ports that every real system has and that no listing may show.
        sysfs_.add_virtual("tty0");
        sysfs_.add_virtual("ptmx");
        // The final "0" marks a placeholder without a UART; ttyS1, added below without it, does
        // get enumerated.
        sysfs_.add_platform("ttyS0", "ttyS0", "0");
    }

    // The expected listing for a single port. The name goes in unescaped, so this suits only names
    // without quotes, backslashes or control characters.
    std::string json_of(const std::string& port) { return "[{\"port_name\":\"" + port + "\"}]"; }

    FakeSysfs sysfs_;
};

// Ports are added out of order and expected back sorted by name: ttyACM0, ttyS1, ttyS4, ttyUSB1.
// The virtual terminals and both placeholder UARTs are left out, which makes four.
TEST_F(SerialListing, EnumerationReadsUsbIdentityBusTypeAndDeviceNames) {
    sysfs_.add_usb("ttyUSB1", "ttyUSB1",
                   {.vid = 0x0403,
                    .pid = 0x6001,
                    .serial = "A10K",
                    .manufacturer = "FTDI",
                    .product = "FT232R USB UART",
                    .interface_hex = "02"});
    sysfs_.add_usb("ttyACM0", "ttyACM0", {.vid = 0x10C4, .pid = 0xEA60, .acm = true});
    sysfs_.add_pci("ttyS4");
    sysfs_.add_platform("ttyS1", "ttyS1");
    sysfs_.add_platform("ttyS2", "ttyS2", "0");  // placeholder without a UART

    auto ports = kx::serial::enumerate_ports(sysfs_.root());
    ASSERT_TRUE(ports.ok()) << ports.error().message;
    // Stops the test on a wrong count, because the indexing below relies on all four entries.
    ASSERT_EQ(ports->size(), 4u);

    const PortInfo& acm = (*ports)[0];
    EXPECT_EQ(acm.port_name, "/dev/ttyACM0");
    ASSERT_EQ(acm.port_type, PortType::Usb);
    // The strings this device lacks must come back as absent rather than empty, while the
    // interface number is still present as 0.
    EXPECT_EQ(acm.usb, (kx::serial::UsbPortInfo{0x10C4, 0xEA60, std::nullopt, std::nullopt,
                                                std::nullopt, 0}));

    EXPECT_EQ((*ports)[1].port_name, "/dev/ttyS1");
    EXPECT_EQ((*ports)[1].port_type, PortType::Unknown);
    EXPECT_EQ((*ports)[2].port_name, "/dev/ttyS4");
    EXPECT_EQ((*ports)[2].port_type, PortType::Pci);

    const PortInfo& ftdi = (*ports)[3];
    EXPECT_EQ(ftdi.port_name, "/dev/ttyUSB1");
    ASSERT_EQ(ftdi.port_type, PortType::Usb);
    EXPECT_EQ(ftdi.usb,
              (kx::serial::UsbPortInfo{0x0403, 0x6001, "A10K", "FTDI", "FT232R USB UART", 2}));
    // The debug text shows the ids in decimal: 0x0403 is 1027 and 0x6001 is 24577. The log test
    // below matches lines built from this text.
    EXPECT_EQ(kx::serial::debug_text(ftdi),
              "SerialPortInfo { port_name: \"/dev/ttyUSB1\", port_type: UsbPort(UsbPortInfo { "
              "vid: 1027, pid: 24577, serial_number: Some(\"A10K\"), manufacturer: "
              "Some(\"FTDI\"), product: Some(\"FT232R USB UART\"), interface: Some(2) }) }");
    EXPECT_EQ(kx::serial::debug_text((*ports)[2]),
              "SerialPortInfo { port_name: \"/dev/ttyS4\", port_type: PciPort }");
}

// One port per case (next to the virtual terminals and the placeholder UART of SetUp): is it in
// the USB list, in list_available_ports, in available_usb_ports for its own ids?
TEST_F(SerialListing, FiltersTable) {
    enum class Kind { Usb, Platform, Pci };
    const struct {
        const char* what;
        Kind kind;
        const char* devname;
        std::uint16_t vid, pid;
        // Whether the first filter keeps the port. The cases keep USB ports whatever their ids,
        // unless named as a call-out device (cu.), and other ports only if a tty name contains
        // usbserial or usbmodem.
        bool usb_listed;
        // Whether the narrower listing shows it too. A USB port then also needs a supported vendor
        // and product pair and a name starting with /dev/tty, so usb/ftdi0 passes the first filter
        // but not this one.
        bool available;
    } cases[] = {
        {"FTDI 6001 on ttyUSB0", Kind::Usb, "ttyUSB0", 0x0403, 0x6001, true, true},
        {"FTDI 6010", Kind::Usb, "ttyUSB0", 0x0403, 0x6010, true, true},
        {"FTDI 6015", Kind::Usb, "ttyUSB0", 0x0403, 0x6015, true, true},
        {"CP210x", Kind::Usb, "ttyUSB0", 0x10C4, 0xEA60, true, true},
        {"PL2303 23A3", Kind::Usb, "ttyUSB0", 0x067B, 0x23A3, true, true},
        {"PL2303 2303", Kind::Usb, "ttyUSB0", 0x067B, 0x2303, true, true},
        {"supported, name not /dev/tty*", Kind::Usb, "usb/ftdi0", 0x0403, 0x6001, true, false},
        {"unlisted vid, usbserial name", Kind::Usb, "tty.usbserial-9", 0x1234, 0x6001, true, false},
        {"unlisted pid", Kind::Usb, "ttyUSB0", 0x0403, 0x6002, true, false},
        {"supported but call-out device", Kind::Usb, "cu.usbserial-2", 0x0403, 0x6001, false,
         false},
        {"non-USB named usbserial", Kind::Platform, "tty.usbserial-1", 0, 0, true, true},
        {"non-USB named usbmodem", Kind::Platform, "tty.usbmodem-3", 0, 0, true, true},
        {"non-USB call-out usbmodem", Kind::Platform, "cu.usbmodem-3", 0, 0, false, false},
        {"plain UART", Kind::Platform, "ttyS1", 0, 0, false, false},
        {"PCI UART", Kind::Pci, "ttyS4", 0, 0, false, false},
    };
    for (const auto& c : cases) {
        // A fresh tree for each case, so that ports of earlier cases cannot add to the lists.
        FakeSysfs sysfs;
        sysfs.add_virtual("tty0");
        sysfs.add_platform("ttyS0", "ttyS0", "0");
        switch (c.kind) {
            case Kind::Usb:
                // The sysfs entry stays ttyUSB0 while the device name varies, so the expected path
                // follows the device name and not the entry.
                sysfs.add_usb("ttyUSB0", c.devname, {.vid = c.vid, .pid = c.pid});
                break;
            case Kind::Platform:
                sysfs.add_platform("ttyS1", c.devname);
                break;
            case Kind::Pci:
                sysfs.add_pci(c.devname);
                break;
        }
        const std::string name = std::string("/dev/") + c.devname;

        const auto usb = kx::serial::list_usb_serial_ports(sysfs.root());
        EXPECT_EQ(usb.size(), c.usb_listed ? 1u : 0u) << c.what;
        // A wrong size has been reported above without stopping the test, so the index is guarded
        // here.
        if (c.usb_listed && usb.size() == 1) {
            EXPECT_EQ(usb[0].port_name, name) << c.what;
        }

        EXPECT_EQ(kx::serial::list_available_ports(sysfs.root()),
                  c.available ? json_of(name) : "[]")
            << c.what;

        // The vendor/product query sees everything the first filter kept, supported or not.
        const bool by_id = c.kind == Kind::Usb && c.usb_listed;
        // For example, 0x0403 with 0x6002 is found here although the available list is empty. The
        // non-USB cases ask for ids 0 and 0, and a port without USB identity must not match those.
        EXPECT_EQ(kx::serial::available_usb_ports(c.vid, c.pid, sysfs.root()),
                  by_id ? json_of(name) : "[]")
            << c.what;
    }
}

TEST_F(SerialListing, ListsKeepOrderAndQueryMatchesBothIds) {
    sysfs_.add_usb("ttyUSB0", "ttyUSB0", {.vid = 0x0403, .pid = 0x6001});
    sysfs_.add_usb("ttyUSB1", "ttyUSB1", {.vid = 0x0403, .pid = 0x6015});
    sysfs_.add_usb("ttyUSB2", "ttyUSB2",
                   {.vid = 0x10C4, .pid = 0x6001});  // a 6001 pid of another vendor
    sysfs_.add_usb("ttyUSB3", "ttyUSB3", {.vid = 0x0403, .pid = 0x6001});

    // ttyUSB2 is missing because ids are supported as pairs: 0x6001 counts with vendor 0x0403, not
    // with 0x10C4.
    EXPECT_EQ(kx::serial::list_available_ports(sysfs_.root()),
              "[{\"port_name\":\"/dev/ttyUSB0\"},{\"port_name\":\"/dev/ttyUSB1\"},"
              "{\"port_name\":\"/dev/ttyUSB3\"}]");
    // ttyUSB1 fails on the product and ttyUSB2 on the vendor, so both ids must match; the two
    // ports left keep their order.
    EXPECT_EQ(kx::serial::available_usb_ports(0x0403, 0x6001, sysfs_.root()),
              "[{\"port_name\":\"/dev/ttyUSB0\"},{\"port_name\":\"/dev/ttyUSB3\"}]");
    EXPECT_EQ(kx::serial::available_usb_ports(0x10C4, 0x6001, sysfs_.root()),
              json_of("/dev/ttyUSB2"));
    // The vendor is present on ttyUSB2 but with another product, so a match on the vendor alone
    // would show up here.
    EXPECT_EQ(kx::serial::available_usb_ports(0x10C4, 0xEA60, sysfs_.root()), "[]");
}

TEST_F(SerialListing, LogsEachPortTheKeptOnesAndTheQueryResult) {
    sysfs_.add_usb("ttyUSB0", "ttyUSB0", {.vid = 0x0403, .pid = 0x6001, .serial = "S0"});
    sysfs_.add_usb("ttyUSB1", "ttyUSB1", {.vid = 0x067B, .pid = 0x2303});
    auto ports = kx::serial::enumerate_ports(sysfs_.root());
    ASSERT_TRUE(ports.ok());
    ASSERT_EQ(ports->size(), 2u);
    const std::string d0 = kx::serial::debug_text((*ports)[0]);
    const std::string d1 = kx::serial::debug_text((*ports)[1]);
    // Clears what the enumeration above may have logged, so that the lines matched next come from
    // the listing call.
    LogCapture::clear();

    (void)kx::serial::list_serial_port_names(sysfs_.root());
    EXPECT_TRUE(LogCapture::contains(Level::Trace, kTarget, "port: " + d0));
    EXPECT_TRUE(LogCapture::contains(Level::Trace, kTarget, "port: " + d1));
    EXPECT_TRUE(LogCapture::contains(Level::Debug, kTarget, "Found multiple USB ports: 2"));
    EXPECT_TRUE(LogCapture::contains(Level::Debug, kTarget, "usb ports:\n" + d0 + "\n" + d1));
    EXPECT_TRUE(LogCapture::contains(Level::Trace, kTarget, "Checking port: " + d1));

    // Separates the query's lines from those of the listing before it.
    LogCapture::clear();
    (void)kx::serial::available_usb_ports(0x067B, 0x2303, sysfs_.root());
    EXPECT_TRUE(LogCapture::contains(Level::Info, kTarget, "Available USB ports: [" + d1 + "]"));
    // The query narrows two ports to one, and that narrowed count must not be announced as
    // multiple ports.
    EXPECT_FALSE(LogCapture::contains(Level::Debug, kTarget, "Found multiple USB ports: 1"));
}

// A root that cannot be read is not an error for callers of the listings: they get an empty list
// or "[]", and the cause appears only in the log, with the system's text for a missing path.
TEST_F(SerialListing, FailedEnumerationGivesEmptyListsAndAnInfoLine) {
    const fs::path missing = sysfs_.root() / "no-such-sysfs";
    EXPECT_TRUE(kx::serial::list_usb_serial_ports(missing).empty());
    EXPECT_EQ(kx::serial::list_available_ports(missing), "[]");
    EXPECT_EQ(kx::serial::available_usb_ports(0x0403, 0x6001, missing), "[]");
    EXPECT_TRUE(LogCapture::contains(Level::Info, kTarget,
                                     "Error getting available ports: No such file or directory"));
}

TEST(PortJson, ShapeAndStringEscaping) {
    EXPECT_EQ(kx::serial::ports_to_json({}), "[]");
    PortInfo port;
    port.port_name = "/dev/ttyUSB0";
    const std::vector<PortInfo> one{port};
    EXPECT_EQ(kx::serial::ports_to_json(one), "[{\"port_name\":\"/dev/ttyUSB0\"}]");
    // The exact length rules out spaces or a trailing newline: 14 characters up to the colon, 14
    // for the quoted name and 2 to close.
    EXPECT_EQ(kx::serial::ports_to_json(one).size(), 30u);

    const struct {
        std::string in;
        // The expected text includes the surrounding quotes, which json_string adds itself.
        std::string out;
    } cases[] = {
        {"a\"b", R"("a\"b")"},
        {"a\\b", R"("a\\b")"},
        {"/dev/x", R"("/dev/x")"},  // the solidus stays as it is
        {"\b\f\n\r\t", R"("\b\f\n\r\t")"},
        {std::string("\x00\x01\x1f", 3), R"("\u0000\u0001\u001f")"},
        {"\x7f", "\"\x7f\""},
        {"caf\xc3\xa9", "\"caf\xc3\xa9\""},
        // a device name that is not UTF-8 still gives UTF-8 text
        {"/dev/tty\xff\xe2\x82", "\"/dev/tty\xef\xbf\xbd\xef\xbf\xbd\""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(kx::serial::json_string(c.in), c.out) << c.out;
    }
}

}  // namespace
