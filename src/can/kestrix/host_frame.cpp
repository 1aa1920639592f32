/*
 * Converts between frames in memory and the little-endian 80-byte records exchanged with the
 * adapter, and supplies the bit-timing values for the rates it supports. Encoding fills one record
 * of fixed size; decoding cuts the bytes of a bulk read into as many frames as they hold. Both
 * directions share the byte helpers and the length-code mapping, so a layout change has to be made
 * on both sides. Nothing here keeps state between calls, so they need no lock or order.
 */
#include "can/kestrix/host_frame.hpp"

#include <algorithm>
#include <cstring>

namespace kx::can::kestrix {

namespace {

void put_u32(std::uint8_t* p, std::uint32_t v) {
    p[0] = static_cast<std::uint8_t>(v);
    p[1] = static_cast<std::uint8_t>(v >> 8);
    p[2] = static_cast<std::uint8_t>(v >> 16);
    p[3] = static_cast<std::uint8_t>(v >> 24);
}

std::uint32_t get_u32(const std::uint8_t* p) {
    return static_cast<std::uint32_t>(p[0]) | (static_cast<std::uint32_t>(p[1]) << 8) |
           (static_cast<std::uint32_t>(p[2]) << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
}

constexpr std::uint8_t kFlagsFdBrs = 0x06;

}  // namespace

// Rounds up to the next length CAN FD can carry: 13 bytes give code 10, which stands for 16, so
// the receiver sees three bytes of padding.
std::uint8_t canfd_dlc(std::size_t length) {
    if (length <= 8) return static_cast<std::uint8_t>(length);
    if (length <= 12) return 9;
    if (length <= 16) return 10;
    if (length <= 20) return 11;
    if (length <= 24) return 12;
    if (length <= 32) return 13;
    if (length <= 48) return 14;
    return 15;
}

std::size_t canfd_length(std::uint8_t dlc) {
    static constexpr std::size_t kLengths[16] = {0, 1,  2,  3,  4,  5,  6,  7,
                                                 8, 12, 16, 20, 24, 32, 48, 64};
    return dlc > 15 ? 64 : kLengths[dlc];
}

std::array<std::uint8_t, kHostFrameSize> encode_host_frame(std::uint32_t can_id,
                                                           std::uint8_t channel,
                                                           std::span<const std::uint8_t> data) {
    std::array<std::uint8_t, kHostFrameSize> out{};
    // The format follows from the value alone: 0x800 goes out as 0x80000800, marked extended by
    // bit 31, while anything up to 0x7FF is sent as a standard identifier.
    const std::uint32_t wire_id =
        can_id > 0x7FF ? ((can_id & 0x1FFFFFFF) | 0x80000000) : (can_id & 0x7FF);
    const std::size_t len = std::min<std::size_t>(data.size(), 64);
    put_u32(&out[0], 0);
    put_u32(&out[4], wire_id);
    out[8] = canfd_dlc(len);
    out[9] = channel;
    out[10] = kFlagsFdBrs;
    out[11] = 0;
    if (len > 0) std::memcpy(&out[12], data.data(), len);  // empty data may have no buffer
    put_u32(&out[76], 0);
    return out;
}

std::vector<HostFrame> decode_host_frames(std::span<const std::uint8_t> bytes) {
    std::vector<HostFrame> out;
    for (std::size_t off = 0; off < bytes.size(); off += kHostFrameSize) {
        const auto piece = bytes.subspan(off, std::min(kHostFrameSize, bytes.size() - off));
        // Only the last piece can be short, so stopping here loses no whole frame.
        if (piece.size() < kHostFrameHeader) break;
        HostFrame f;
        f.echo_id = get_u32(&piece[0]);
        const std::uint32_t raw_id = get_u32(&piece[4]);
        if ((raw_id & 0x20000000) != 0) {
            f.error_frame = true;
            f.can_id = raw_id & 0x3FFFFFFF;
        } else if ((raw_id & 0x80000000) != 0) {
            f.can_id = raw_id & 0x1FFFFFFF;
        } else {
            f.can_id = raw_id & 0x7FF;
        }
        f.channel = piece[9];
        f.flags = piece[10];
        const std::size_t len = canfd_length(piece[8]);
        // A cut-off record yields fewer bytes than its length code claims: a 20-byte piece with
        // code 15 gives 8 bytes, not 64.
        const std::size_t present = std::min(len, piece.size() - kHostFrameHeader);
        const std::size_t take = std::min<std::size_t>(present, 64);
        f.data.assign(piece.begin() + kHostFrameHeader,
                      piece.begin() + static_cast<std::ptrdiff_t>(kHostFrameHeader + take));
        f.timestamp_us = piece.size() == kHostFrameSize ? get_u32(&piece[76]) : 0;
        out.push_back(std::move(f));
    }
    return out;
}

// A bit lasts 1 + prop_seg + phase_seg1 + phase_seg2 quanta, here 80. Rate times quanta times brp
// is 80,000,000 in each row (500,000 * 80 * 2), and the data table agrees (5,000,000 * 16 * 1), so
// a new row has to meet the same product.
std::optional<BitTiming> nominal_timing(std::uint32_t rate) {
    switch (rate) {
        case 1'000'000:
            return BitTiming{0, 63, 16, 16, 1};
        case 500'000:
            return BitTiming{0, 63, 16, 16, 2};
        case 250'000:
            return BitTiming{0, 63, 16, 16, 4};
        default:
            return std::nullopt;
    }
}

std::optional<BitTiming> data_timing(std::uint32_t rate) {
    switch (rate) {
        case 1'000'000:
            return BitTiming{0, 63, 16, 16, 1};
        case 2'000'000:
            return BitTiming{0, 15, 4, 4, 2};
        case 5'000'000:
            return BitTiming{0, 12, 3, 3, 1};
        default:
            return std::nullopt;
    }
}

// Written field by field, so the bytes do not depend on the host's byte order or struct layout.
std::array<std::uint8_t, 20> timing_payload(const BitTiming& t) {
    std::array<std::uint8_t, 20> out{};
    put_u32(&out[0], t.prop_seg);
    put_u32(&out[4], t.phase_seg1);
    put_u32(&out[8], t.phase_seg2);
    put_u32(&out[12], t.sjw);
    put_u32(&out[16], t.brp);
    return out;
}

}  // namespace kx::can::kestrix
