/*
 * Hashes a byte buffer under two key words into 64 bits: siphash13 seeds a State, compresses whole
 * 8-byte blocks, then a length-tagged tail, and folds the words together after three final rounds.
 */
#include "proto/zelko/siphash.hpp"

#include <bit>

namespace kx::proto {

namespace {

struct State {
    std::uint64_t v0, v1, v2, v3;

    void round() {
        v0 += v1;
        v1 = std::rotl(v1, 13);
        v1 ^= v0;
        v0 = std::rotl(v0, 32);
        v2 += v3;
        v3 = std::rotl(v3, 16);
        v3 ^= v2;
        v0 += v3;
        v3 = std::rotl(v3, 21);
        v3 ^= v0;
        v2 += v1;
        v1 = std::rotl(v1, 17);
        v1 ^= v2;
        v2 = std::rotl(v2, 32);
    }

    void compress(std::uint64_t m) {
        v3 ^= m;
        round();
        v0 ^= m;
    }
};

// Shifting byte by byte makes the result independent of host byte order and alignment; n may be at
// most 8.
std::uint64_t load_le(const std::uint8_t* p, std::size_t n) {
    std::uint64_t m = 0;
    for (std::size_t i = 0; i < n; ++i) m |= static_cast<std::uint64_t>(p[i]) << (8 * i);
    return m;
}

}  // namespace

std::uint64_t siphash13(std::uint64_t k0, std::uint64_t k1, const std::uint8_t* data,
                        std::size_t len) {
    State s{k0 ^ 0x736f6d6570736575ULL, k1 ^ 0x646f72616e646f6dULL, k0 ^ 0x6c7967656e657261ULL,
            k1 ^ 0x7465646279746573ULL};
    const std::size_t whole = len - len % 8;
    for (std::size_t i = 0; i < whole; i += 8) s.compress(load_le(data + i, 8));
    // Eleven bytes leave three here plus 0x0b in the top byte. An empty tail is still compressed.
    const std::uint64_t last =
        load_le(data + whole, len - whole) | (static_cast<std::uint64_t>(len & 0xff) << 56);
    s.compress(last);
    s.v2 ^= 0xff;
    s.round();
    s.round();
    s.round();
    return s.v0 ^ s.v1 ^ s.v2 ^ s.v3;
}

}  // namespace kx::proto
