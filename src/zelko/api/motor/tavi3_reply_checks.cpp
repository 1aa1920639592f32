/*
 * Turns replies that are too short into errors: one function formats the message for a caller that
 * has already measured the reply, the other tests for an empty reply itself before it takes the
 * first word.
 */
#include "zelko/api/motor/tavi3_reply_checks.hpp"

#include <fmt/format.h>

namespace kx::zelko {

Error insufficient_reply_error(std::string_view read, std::size_t expected, std::size_t got) {
    return Error::runtime(fmt::format(
        "CommError: {} returned insufficient data, expected {}, got {}", read, expected, got));
}

Result<std::uint16_t> first_reply_word(std::span<const std::uint16_t> reply, std::uint16_t address,
                                       std::uint8_t slave_id) {
    if (reply.empty()) {
        return Error::runtime(
            fmt::format("No values returned when reading register at address {} from slave {}",
                        address, slave_id));
    }
    return reply.front();
}

}  // namespace kx::zelko
