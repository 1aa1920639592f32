#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "can/adapters.hpp"

namespace {

struct IndexCase {
    std::string port;
    std::optional<int> index;
};

TEST(KestrixDeviceIndex, FromPortNames) {
    const IndexCase cases[] = {
        {"kestrix", 0},     {"kestrix:3", 3},  {"kestrix:+7", 7},    {"kestrix:255", 255},
        {"kestrix:300", 0}, {"kestrix:", 0},   {"kestrix:+", 0},     {"kestrix:a", 0},
        {"kestrix:1a", 0},  {"kestrix:-1", 0}, {"/dev/ttyUSB0", {}}, {"kestrix0", {}},
        {"Kestrix:1", {}},  {"", {}},
    };
    for (const auto& c : cases) {
        auto got = kx::can::kestrix_device_index(c.port);
        ASSERT_EQ(got.has_value(), c.index.has_value()) << c.port;
        if (got) EXPECT_EQ(*got, *c.index) << c.port;
    }
}

TEST(SocketCanInterface, NamesThatAreNotCanInterfaces) {
    for (const char* name : {"", "lo", "..", "../lo", "kx-no-such-iface"}) {
        EXPECT_FALSE(kx::can::socketcan_interface_available(name)) << name;
    }
}

}  // namespace
