// The bit-rate codes of a hand's bus settings, in both directions.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <utility>

#include "proto/zelko/enums.hpp"
#include "zelko/api/settings/tavi3_bus_settings.hpp"

namespace {

using kx::proto::Baudrate;
using kx::proto::BaudrateCAN;

TEST(BusSettings, EachRateHasItsCodeBothWays) {
    // The codes have a gap: 5 Mbps is 4 and no rate has 3, so a code can't be taken from a rate's
    // position in the list.
    const std::pair<Baudrate, std::uint16_t> rs485[] = {{Baudrate::Baud1Mbps, 0},
                                                        {Baudrate::Baud2Mbps, 1},
                                                        {Baudrate::Baud3Mbps, 2},
                                                        {Baudrate::Baud5Mbps, 4}};
    for (auto [rate, code] : rs485) {
        EXPECT_EQ(kx::zelko::rs485_baud_code(rate), code);
        auto back = kx::zelko::rs485_baudrate_of_code(code);
        // Stops the test on a failed lookup, since the next line dereferences the result.
        ASSERT_TRUE(back.ok());
        EXPECT_EQ(*back, rate);
    }
    // The two buses don't share one numbering: 5 Mbps is 3 here but 4 on RS485.
    const std::pair<BaudrateCAN, std::uint16_t> canfd[] = {{BaudrateCAN::Baud1Mbps, 0},
                                                           {BaudrateCAN::Baud2Mbps, 1},
                                                           {BaudrateCAN::Baud4Mbps, 2},
                                                           {BaudrateCAN::Baud5Mbps, 3}};
    for (auto [rate, code] : canfd) {
        EXPECT_EQ(kx::zelko::canfd_baud_code(rate), code);
        auto back = kx::zelko::canfd_baudrate_of_code(code);
        ASSERT_TRUE(back.ok());
        EXPECT_EQ(*back, rate);
    }
}

TEST(BusSettings, CodesThatStandForNoRateFailNamingTheCode) {
    // 3 is the gap in the RS485 codes, 5 lies just past the last one, and 0xFFFF is the register's
    // largest value, which the message gives in decimal as 65535.
    for (std::uint16_t code : {3, 5, 0xFFFF}) {
        auto rate = kx::zelko::rs485_baudrate_of_code(code);
        ASSERT_FALSE(rate.ok());
        EXPECT_EQ(rate.error().message,
                  "Invalid RS485 baudrate register value: " + std::to_string(code));
    }
    // 4 is a valid code on RS485 only. 0x0100 has a zero low byte, so a lookup that dropped the
    // high byte would take it for code 0.
    for (std::uint16_t code : {4, 0x0100}) {
        auto rate = kx::zelko::canfd_baudrate_of_code(code);
        ASSERT_FALSE(rate.ok());
        EXPECT_EQ(rate.error().message,
                  "Invalid CANFD baudrate register value: " + std::to_string(code));
    }
}

}  // namespace
