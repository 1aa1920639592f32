// The ZQWL adapter listing over fake sysfs trees: which serial ports are ZQWL adapters, in what
// order, with which identity, and how a failed enumeration reads.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "can/zqwl/zqwl.hpp"
#include "fake_sysfs.hpp"

namespace {

namespace fs = std::filesystem;
using kx::can::zqwl::list_zqwl_adapters;
using kx::can::zqwl::ZqwlPortInfo;
using kx::test::FakeSysfs;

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
    sysfs.add_acm("ttyACM5", 0x3562, 0x0105, "Z405");
    sysfs.add_acm("ttyACM0", 0x3562, 0x0100, "Z200");
    sysfs.add_acm("ttyACM1", 0x3562, 0x00FF);          // below the range
    sysfs.add_acm("ttyACM2", 0x3562, 0x0106);          // above the range
    sysfs.add_acm("ttyACM3", 0x3563, 0x0101);          // another vendor
    sysfs.add_acm("ttyACM4", 0x3562, 0x0104);          // classic CAN, still listed
    sysfs.add_acm("ttyUSB0", 0x0403, 0x6001, "FTDI");  // a plain converter
    sysfs.add_platform("ttyS0", "ttyS0");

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
    sysfs.add_acm("ttyUSB0", 0x0403, 0x6001);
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

// What discovery probes: one adapter, the first of a CAN FD model in listing order, or the one on
// the port asked for; the classic CAN models carry no hand's traffic.
TEST(ZqwlListing, DiscoveryProbesTheFirstCanFdAdapter) {
    FakeSysfs sysfs;
    sysfs.add_acm("ttyACM0", 0x3562, 0x0103);
    sysfs.add_acm("ttyACM1", 0x3562, 0x0100);
    sysfs.add_acm("ttyACM2", 0x3562, 0x0105);
    kx::can::zqwl::ZqwlAdapter adapter(&kx::can::zqwl::open_zqwl_serial_line,
                                       kx::can::system_adapter_time(), sysfs.root());
    const struct {
        std::optional<std::string> port;
        std::vector<std::string> probed;
    } cases[] = {
        {std::nullopt, {"/dev/ttyACM1"}},
        {"/dev/ttyACM2", {"/dev/ttyACM2"}},
        {"/dev/ttyACM0", {}},
        {"can0", {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.port.value_or("<any>"));
        auto channels = adapter.list(c.port);
        ASSERT_TRUE(channels.ok()) << channels.error().message;
        std::vector<std::string> probed;
        for (const auto& channel : *channels) probed.push_back(channel.port_name);
        EXPECT_EQ(probed, c.probed);
    }
}

}  // namespace
