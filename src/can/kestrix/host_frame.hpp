// The Veldlink (gs_usb) host frame in its 80-byte CAN FD layout with time stamp, the CAN FD
// length codes, and the fixed bit-timing tables of the adapter.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace kx::can::kestrix {

inline constexpr std::size_t kHostFrameSize = 80;
inline constexpr std::size_t kHostFrameHeader = 12;
inline constexpr std::uint32_t kRxEchoId = 0xFFFFFFFF;

struct HostFrame {
    std::uint32_t echo_id = 0;
    std::uint32_t can_id = 0;  // decoded: without format flags
    bool error_frame = false;
    std::uint8_t channel = 0;
    std::uint8_t flags = 0;
    std::vector<std::uint8_t> data;
    std::uint32_t timestamp_us = 0;
};

// DLC of a data length (lengths above 48 give 15) and the length of a DLC (above 15 means 64).
std::uint8_t canfd_dlc(std::size_t length);
std::size_t canfd_length(std::uint8_t dlc);

// The frame the transmit hook writes: echo id 0, FD and BRS, data zero-filled to 64 bytes.
std::array<std::uint8_t, kHostFrameSize> encode_host_frame(std::uint32_t can_id,
                                                           std::uint8_t channel,
                                                           std::span<const std::uint8_t> data);

// Consecutive 80-byte frames of one bulk read; a trailing piece of at least 12 bytes is decoded
// with the data it holds, a shorter one ignored.
std::vector<HostFrame> decode_host_frames(std::span<const std::uint8_t> bytes);

struct BitTiming {
    std::uint32_t prop_seg, phase_seg1, phase_seg2, sjw, brp;
};

// Nullopt for a rate the adapter's table does not hold (the caller warns and falls back).
std::optional<BitTiming> nominal_timing(std::uint32_t rate);
std::optional<BitTiming> data_timing(std::uint32_t rate);
std::array<std::uint8_t, 20> timing_payload(const BitTiming& t);

}  // namespace kx::can::kestrix
