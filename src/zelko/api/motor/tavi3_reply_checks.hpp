// Refusals of replies that hold fewer words than a decode needs: a decode never reads past what
// the bus returned.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

#include "utils/result.hpp"

namespace kx::zelko {

// "CommError: {read} returned insufficient data, expected {}, got {}".
Error insufficient_reply_error(std::string_view read, std::size_t expected, std::size_t got);

// The first word of a one-register read; an empty reply fails with "No values returned when
// reading register at address {} from slave {}".
Result<std::uint16_t> first_reply_word(std::span<const std::uint16_t> reply, std::uint16_t address,
                                       std::uint8_t slave_id);

}  // namespace kx::zelko
