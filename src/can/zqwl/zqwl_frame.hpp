// The ZQWL adapter's serial framing: the data frame that carries one CAN FD frame each way, the
// 22-byte configuration frame, and the stream parser that cuts received bytes into data frames
// and configuration replies while it skips heartbeats and garbage.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <span>
#include <vector>

#include "can/frame_buffer.hpp"
#include "utils/result.hpp"

namespace kx::can::zqwl {

inline constexpr std::uint8_t kFrameHeader = 0x5A;
inline constexpr std::uint8_t kFrameTrailer = 0xA5;
inline constexpr std::size_t kConfigFrameSize = 22;
inline constexpr std::size_t kMaxTxData = 64;

struct ZqwlConfigFrame {
    std::uint8_t is_write = 0;  // 1 for 'W', 0 for 'R'
    std::uint8_t func_code = 0;
    std::array<std::uint8_t, 16> data{};

    bool operator==(const ZqwlConfigFrame&) const = default;
};

struct ZqwlCanFrame {
    std::uint32_t can_id = 0;
    std::vector<std::uint8_t> data;
    bool extended = false;
    bool canfd = true;
    std::uint8_t channel = 0;
    // Flag bits 0, 1 and 6 of byte 2, carried through but not interpreted.
    bool flag0 = true;
    bool flag1 = false;
    bool flag6 = false;
};

// The frame the transmit path builds: channel 0, extended above 0x7FF, at most 64 data bytes.
ZqwlCanFrame make_tx_frame(std::uint32_t can_id, std::span<const std::uint8_t> data);

std::vector<std::uint8_t> encode_data_frame(const ZqwlCanFrame& frame);
Result<ZqwlCanFrame> decode_data_frame(std::span<const std::uint8_t> bytes);

std::array<std::uint8_t, kConfigFrameSize> encode_config_frame(const ZqwlConfigFrame& frame);
Result<ZqwlConfigFrame> decode_config_frame(std::span<const std::uint8_t> bytes);

// The receive side of the adapter: bytes not yet parsed, data frames not yet handed out (per CAN
// identifier) and configuration replies not yet consumed.
struct ZqwlStream {
    std::vector<std::uint8_t> rx;
    FrameBuffer<std::uint32_t, ZqwlCanFrame> frames;
    std::deque<ZqwlConfigFrame> configs;

    ZqwlStream() { rx.reserve(1024); }

    // Consumes `rx` from the front; an incomplete frame stays for the next read. Never fails.
    // The identifiers of the data frames it queued are appended to `queued` when given.
    void parse(std::vector<std::uint32_t>* queued = nullptr);
};

}  // namespace kx::can::zqwl
