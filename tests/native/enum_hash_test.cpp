// SipHash-1-3 and the member hash built on it. The vectors were computed with an independent
// implementation that agrees with CPython's own SipHash-1-3 (hash of bytes with
// PYTHONHASHSEED=0).
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "proto/zelko/enum_traits.hpp"
#include "proto/zelko/siphash.hpp"

namespace {

using kx::proto::siphash13;

std::vector<std::uint8_t> ramp(std::size_t n) {
    std::vector<std::uint8_t> out(n);
    for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<std::uint8_t>(i);
    return out;
}

TEST(SipHash13, MatchesReferenceVectorsWithZeroKeys) {
    const struct {
        std::vector<std::uint8_t> data;
        std::uint64_t hash;
    } cases[] = {
        {{}, 0xd1fba762150c532cULL},           {{0x00}, 0x68a914128e01e473ULL},
        {{0x01}, 0x44bc103b1f8540edULL},       {{0x3c, 0x00}, 0x746454918edc72ddULL},
        {{0x00, 0x80}, 0x576cab4a43686664ULL}, {ramp(7), 0x2f098ab0c751325aULL},
        {ramp(8), 0xead411e67ebe2eeaULL},      {ramp(15), 0xf30eb725bb91c9eaULL},
        {ramp(16), 0x8972188433a5c5b7ULL},     {ramp(64), 0x75e05fd5bbc870c6ULL},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(siphash13(0, 0, c.data.data(), c.data.size()), c.hash) << c.data.size();
    }
}

TEST(MemberHash, HashesOneByteOrTwoLittleEndianBytesAsSigned) {
    using namespace kx::proto;
    // HandType.Left: the single byte 0.
    EXPECT_EQ(member_hash(enum_def<HandType>(), 0),
              static_cast<std::int64_t>(0x68a914128e01e473ULL));
    // RegAddrTavi3.MotorZeroOffsetBase: the two bytes 60, 0.
    EXPECT_EQ(member_hash(enum_def<RegAddrTavi3>(), 60),
              static_cast<std::int64_t>(0x746454918edc72ddULL));
    // EtherCATAddress.Config: 0x8000 as the bytes 0x00, 0x80.
    EXPECT_EQ(member_hash(enum_def<EtherCATAddress>(), 0x8000),
              static_cast<std::int64_t>(0x576cab4a43686664ULL));
    // The width decides the message length, not the value: 60 in an 8-bit class is one byte.
    EXPECT_NE(member_hash(enum_def<ControlMode>(), 60), member_hash(enum_def<RegAddrTavi3>(), 60));
    // Same value, different classes of the same width: same hash (equality tells them apart).
    EXPECT_EQ(member_hash(enum_def<TouchVendor>(), 1), member_hash(enum_def<HandType>(), 1));
}

}  // namespace
