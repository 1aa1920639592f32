// SipHash-1-3 (one compression round, three finalisation rounds), the hash of the kit's
// enumeration members.
#pragma once

#include <cstddef>
#include <cstdint>

namespace kx::proto {

std::uint64_t siphash13(std::uint64_t k0, std::uint64_t k1, const std::uint8_t* data,
                        std::size_t len);

}  // namespace kx::proto
