/*
 * Turns a pair of bit rates into the one-byte code for the device and builds the two configuration
 * frames that ZqwlAdapter::configure writes, rates first and start second.
 */
#include "can/zqwl/zqwl_config.hpp"

#include <fmt/format.h>

#include <array>
#include <optional>

#include "can/zqwl/zqwl_error.hpp"

namespace kx::can::zqwl {

namespace {

struct RateCode {
    std::uint32_t rate;
    std::uint8_t code;
};

// These codes use only the upper four bits and those in kDataCodes, 0 to 10, only the lower four,
// so the two can be combined with OR. A new entry must keep to its half.
constexpr std::array<RateCode, 15> kArbCodes{{
    {1'000'000, 0x00},
    {800'000, 0x10},
    {500'000, 0x20},
    {400'000, 0x30},
    {250'000, 0x40},
    {200'000, 0x50},
    {125'000, 0x60},
    {100'000, 0x70},
    {50'000, 0x80},
    {40'000, 0x90},
    {25'000, 0xA0},
    {20'000, 0xB0},
    {15'000, 0xC0},
    {10'000, 0xD0},
    {5'000, 0xE0},
}};

constexpr std::array<RateCode, 11> kDataCodes{{
    {5'000'000, 0},
    {4'000'000, 1},
    {2'000'000, 2},
    {1'000'000, 3},
    {800'000, 4},
    {500'000, 5},
    {400'000, 6},
    {250'000, 7},
    {200'000, 8},
    {125'000, 9},
    {100'000, 10},
}};

template <std::size_t N>
std::optional<std::uint8_t> find_code(const std::array<RateCode, N>& table, std::uint32_t rate) {
    // Exact matches only; a rate between two entries is not rounded.
    for (const RateCode& rc : table) {
        if (rc.rate == rate) return rc.code;
    }
    return std::nullopt;
}

}  // namespace

Result<std::uint8_t> zqwl_rate_code(std::uint32_t arb_baudrate, std::uint32_t data_baudrate) {
    const auto arb = find_code(kArbCodes, arb_baudrate);
    if (!arb) return io_error(fmt::format("Unsupported arbitration baudrate: {}", arb_baudrate));
    const auto data = find_code(kDataCodes, data_baudrate);
    if (!data) return io_error(fmt::format("Unsupported data baudrate: {}", data_baudrate));
    // 500,000 and 2,000,000 give 0x20 | 2 = 0x22. 1,000,000 and 5,000,000 give 0x00, a valid code,
    // so zero cannot stand for failure.
    return static_cast<std::uint8_t>(*arb | *data);
}

ZqwlConfigFrame config_can_channel(std::uint8_t rate_code) {
    ZqwlConfigFrame f;
    f.is_write = 1;
    f.func_code = 0x42;
    f.data[2] = rate_code;
    return f;
}

ZqwlConfigFrame start_can() {
    ZqwlConfigFrame f;
    f.is_write = 1;
    f.func_code = 0x44;
    f.data[0] = 0x01;
    f.data[2] = 0x01;
    return f;
}

}  // namespace kx::can::zqwl
