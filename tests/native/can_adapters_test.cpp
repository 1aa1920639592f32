/*
 * Checks how a port name leads to a CAN FD adapter and a channel on it. Kestrix names are parsed
 * and unsuitable interface names are refused on their own first; the last test then asks the
 * registered adapters in turn and stops at the first that returns a channel. Since the first claim
 * wins, the registry's order is part of the behaviour tested.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>

#include "can/adapter_registry.hpp"
#include "can/kestrix/veldlink.hpp"
#include "can/socketcan/can_interfaces.hpp"

namespace {

struct IndexCase {
    std::string port;
    std::optional<int> index;
};

TEST(KestrixDeviceIndex, FromPortNames) {
    // No index means that the name isn't a Kestrix one at all, while a Kestrix name whose number
    // is missing, malformed, negative or above 255 falls back to 0: "kestrix:300" gives 0,
    // "kestrix0" gives none. The prefix is case-sensitive.
    const IndexCase cases[] = {
        {"kestrix", 0},     {"kestrix:3", 3},  {"kestrix:+7", 7},    {"kestrix:255", 255},
        {"kestrix:300", 0}, {"kestrix:", 0},   {"kestrix:+", 0},     {"kestrix:a", 0},
        {"kestrix:1a", 0},  {"kestrix:-1", 0}, {"/dev/ttyUSB0", {}}, {"kestrix0", {}},
        {"Kestrix:1", {}},  {"", {}},
    };
    for (const auto& c : cases) {
        auto got = kx::can::kestrix::kestrix_device_index(c.port);
        // Presence is compared first, so that c.index surely holds a value when it is dereferenced
        // below.
        ASSERT_EQ(got.has_value(), c.index.has_value()) << c.port;
        if (got) {
            EXPECT_EQ(*got, *c.index) << c.port;
        }
    }
}

TEST(SocketCanInterface, NamesThatAreNotCanInterfaces) {
    for (const char* name : {"", "lo", "..", "../lo", "kx-no-such-iface"}) {
        EXPECT_FALSE(kx::can::socketcan::socketcan_interface_available(name)) << name;
    }
}

// Discovery and connecting share one order; a found hand's port name goes to the first kind that
// claims it, and the ZQWL adapter takes whatever the others leave.
TEST(AdapterRegistry, OrderAndTheKindAPortNameStandsFor) {
    std::vector<std::string_view> kinds;
    for (const kx::can::CanFdAdapter* a : kx::can::canfd_adapters())
        kinds.push_back(a->kind_name());
    EXPECT_EQ(kinds, (std::vector<std::string_view>{"SocketCAN", "Kestrix", "ZQWL"}));

    struct Case {
        std::string port;
        std::string_view kind;
        std::uint8_t number;
    };
    const Case cases[] = {
        {"kestrix:3", "Kestrix", 3},     {"kestrix", "Kestrix", 0},
        {"/dev/ttyACM0", "ZQWL", 0},     {"lo", "ZQWL", 0},  // a network interface, but no CAN one
        {"kx-no-such-iface", "ZQWL", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.port);
        const kx::can::CanFdAdapter* claimant = nullptr;
        std::optional<kx::can::CanFdChannel> channel;
        for (kx::can::CanFdAdapter* a : kx::can::canfd_adapters()) {
            channel = a->channel_named(c.port);
            if (channel) {
                claimant = a;
                break;
            }
        }
        // Without a claimant the channel is empty too, and the checks below would dereference
        // both.
        ASSERT_NE(claimant, nullptr);
        EXPECT_EQ(claimant->kind_name(), c.kind);
        EXPECT_EQ(channel->port_name, c.port);
        EXPECT_EQ(channel->number, c.number);
    }
}

}  // namespace
