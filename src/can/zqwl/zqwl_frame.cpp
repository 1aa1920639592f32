/*
 * Turns CAN frames and configuration requests into the adapter's serial bytes and cuts received
 * bytes back into both. Sending goes through make_tx_frame and encode_data_frame, or through
 * encode_config_frame. For receiving, the bytes must already be in rx; ZqwlStream::parse then
 * finds a frame's bounds, checks its trailer, removes it from rx and hands a copy to the matching
 * decoder, which checks again and so also works by itself. Decoded data frames go to the frames
 * buffer under their CAN identifier, configuration replies to configs.
 */
#include "can/zqwl/zqwl_frame.hpp"

#include <algorithm>
#include <iterator>

#include "can/reply_matching.hpp"
#include "can/zqwl/zqwl_error.hpp"
#include "modbus/op_text.hpp"
#include "utils/logging/log.hpp"
#include "utils/text_render.hpp"

namespace kx::can::zqwl {

namespace {

constexpr const char* kLogTarget = "kx_tavi3_sdk::can::zqwl";

// The parser skips heartbeats by these fixed sizes, which count the packet from its 0x5A header
// on.
constexpr std::size_t kQuadHeartbeatSize = 32;
constexpr std::size_t kHeartbeatSize = 17;
constexpr std::size_t kDumpLimit = 32;

std::string head_text(std::span<const std::uint8_t> bytes) {
    return text::hex_bytes(bytes.first(std::min(bytes.size(), kDumpLimit)));
}

bool starts_config(std::span<const std::uint8_t> b) {
    return b.size() >= 2 && b[0] == 'I' && b[1] == ';';
}

// A whole data frame as a dump: the frame's bytes, unless its data write the factory key.
std::string raw_frame_text(std::span<const std::uint8_t> frame) {
    // Offset 7 is the first data byte, and size minus 8 leaves out the seven leading bytes and the
    // trailer, so only the payload is tested. The size test comes first because the subtraction
    // would wrap around below 8.
    return modbus::loggable_bytes(
        frame,
        frame.size() >= 8 && modbus::frame_touches_secret(frame.subspan(7, frame.size() - 8)));
}

}  // namespace

ZqwlCanFrame make_tx_frame(std::uint32_t can_id, std::span<const std::uint8_t> data) {
    ZqwlCanFrame f;
    f.can_id = can_id;
    const auto n = std::min(data.size(), kMaxTxData);
    f.data.assign(data.begin(), data.begin() + static_cast<std::ptrdiff_t>(n));
    f.extended = can_id > 0x7FF;
    return f;
}

std::vector<std::uint8_t> encode_data_frame(const ZqwlCanFrame& frame) {
    // The length shares its byte with the channel's low bit in bit 7, so it must stay within seven
    // bits or it would alter the channel.
    const std::size_t len = std::min<std::size_t>(frame.data.size(), 0x7F);
    std::vector<std::uint8_t> out;
    out.reserve(len + 8);
    out.push_back(kFrameHeader);
    out.push_back(static_cast<std::uint8_t>(len | ((frame.channel & 0x01) << 7)));
    std::uint8_t flags = 0;
    if (frame.flag0) flags |= 0x01;
    if (frame.flag1) flags |= 0x02;
    if (frame.extended) flags |= 0x04;
    // The channel number is split: bit 0 went into the length byte, bits 1 and 2 go to flag bits 3
    // and 4. Channel 5 sets bit 7 of the length byte and adds 0x10 here.
    flags |= static_cast<std::uint8_t>(((frame.channel >> 1) & 0x03) << 3);
    if (frame.flag6) flags |= 0x40;
    out.push_back(flags);
    // Bit 7 marks CAN FD, which leaves 31 bits for the identifier, written high byte first.
    out.push_back(
        static_cast<std::uint8_t>((frame.canfd ? 0x80 : 0x00) | ((frame.can_id >> 24) & 0x7F)));
    out.push_back(static_cast<std::uint8_t>(frame.can_id >> 16));
    out.push_back(static_cast<std::uint8_t>(frame.can_id >> 8));
    out.push_back(static_cast<std::uint8_t>(frame.can_id));
    out.insert(out.end(), frame.data.begin(),
               frame.data.begin() + static_cast<std::ptrdiff_t>(len));
    out.push_back(kFrameTrailer);
    return out;
}

// A frame without data has 8 bytes, so the first check makes the fixed positions readable; the
// second length check must pass before the trailer at len + 7 is read. Bytes after the trailer are
// ignored.
Result<ZqwlCanFrame> decode_data_frame(std::span<const std::uint8_t> bytes) {
    if (bytes.size() < 8) return invalid_frame_length(bytes.size());
    if (bytes[0] != kFrameHeader) return invalid_frame_header(bytes[0]);
    const std::size_t len = bytes[1] & 0x7F;
    if (bytes.size() < len + 8) return invalid_frame_length(bytes.size());
    if (bytes[len + 7] != kFrameTrailer) return invalid_frame_footer(bytes[len + 7]);
    if ((bytes[3] & 0x80) == 0) return unsupported_protocol();
    ZqwlCanFrame f;
    f.can_id = (static_cast<std::uint32_t>(bytes[3] & 0x7F) << 24) |
               (static_cast<std::uint32_t>(bytes[4]) << 16) |
               (static_cast<std::uint32_t>(bytes[5]) << 8) | bytes[6];
    f.data.assign(bytes.begin() + 7, bytes.begin() + 7 + static_cast<std::ptrdiff_t>(len));
    const std::uint8_t flags = bytes[2];
    f.flag0 = (flags & 0x01) != 0;
    f.flag1 = (flags & 0x02) != 0;
    f.extended = (flags & 0x04) != 0;
    f.flag6 = (flags & 0x40) != 0;
    f.channel = static_cast<std::uint8_t>((((flags >> 3) & 0x03) << 1) | (bytes[1] >> 7));
    f.canfd = true;
    return f;
}

// The 16 data bytes fill positions 4 to 19, between the four leading bytes and the two-byte
// footer.
std::array<std::uint8_t, kConfigFrameSize> encode_config_frame(const ZqwlConfigFrame& frame) {
    std::array<std::uint8_t, kConfigFrameSize> out{};
    out[0] = 'I';
    out[1] = ';';
    out[2] = frame.func_code;
    out[3] = frame.is_write != 0 ? 'W' : 'R';
    std::copy(frame.data.begin(), frame.data.end(), out.begin() + 4);
    out[20] = 'E';
    out[21] = '.';
    return out;
}

Result<ZqwlConfigFrame> decode_config_frame(std::span<const std::uint8_t> bytes) {
    if (bytes.size() < kConfigFrameSize) return invalid_frame_length(bytes.size());
    if (bytes[0] != 'I' || bytes[1] != ';') return invalid_frame_header(bytes[0]);
    if (bytes[20] != 'E' || bytes[21] != '.') return invalid_frame_footer(bytes[20]);
    // Only function codes from 0x40 to 0x44 are accepted. In byte 3, anything but 'W' counts as a
    // read.
    if (bytes[2] < 0x40 || bytes[2] > 0x44) return invalid_func_code(bytes[2]);
    ZqwlConfigFrame f;
    f.is_write = bytes[3] == 'W' ? 1 : 0;
    f.func_code = bytes[2];
    std::copy(bytes.begin() + 4, bytes.begin() + 20, f.data.begin());
    return f;
}

// Each round of the loop either returns or shortens rx before it starts over, so the loop ends on
// any input. A return with bytes left means that the front frame is incomplete; the next call
// starts at its first byte again.
void ZqwlStream::parse(std::vector<std::uint32_t>* queued) {
    auto drop_front = [this](std::size_t n) {
        rx.erase(rx.begin(), rx.begin() + static_cast<std::ptrdiff_t>(std::min(n, rx.size())));
    };
    while (!rx.empty()) {
        KX_TRACE(kLogTarget, "🔍 Parsing buffer, size: {}, first 32 bytes: {}", rx.size(),
                 head_text(rx));

        if (starts_config(rx)) {
            if (rx.size() < kConfigFrameSize) {
                KX_TRACE(kLogTarget, "Incomplete config frame, need {} bytes, have {}",
                         kConfigFrameSize, rx.size());
                return;
            }
            if (rx[20] != 'E' || rx[21] != '.') {
                KX_WARN(kLogTarget, "Invalid config frame footer, skipping first byte");
                drop_front(1);
                continue;
            }
            // The copy lets the frame leave rx before it is decoded, so a frame that fails to
            // decode is dropped as well and cannot be met again.
            const std::vector<std::uint8_t> raw(rx.begin(), rx.begin() + kConfigFrameSize);
            drop_front(kConfigFrameSize);
            KX_DEBUG(kLogTarget, "Parsing config frame ({} bytes): {}", raw.size(),
                     text::hex_bytes(raw));
            auto decoded = decode_config_frame(raw);
            if (!decoded.ok()) {
                KX_WARN(kLogTarget, "Failed to decode config frame: {}", decoded.error().message);
                continue;
            }
            KX_INFO(kLogTarget, "✅ Received config frame - func_code: 0x{:02X}, is_write: {}",
                    decoded->func_code, decoded->is_write != 0);
            configs.push_back(*decoded);
            continue;
        }

        const auto header = std::find(rx.begin(), rx.end(), kFrameHeader);
        if (header == rx.end()) {
            KX_WARN(kLogTarget, "No frame header (0x5A) found in buffer, clearing {} bytes: {}",
                    rx.size(), head_text(rx));
            rx.clear();
            return;
        }
        const auto skip = static_cast<std::size_t>(std::distance(rx.begin(), header));
        if (skip > 0) {
            KX_DEBUG(kLogTarget, "Skipping {} bytes before frame header: {}", skip,
                     text::hex_bytes(std::span<const std::uint8_t>(rx.data(), skip)));
            drop_front(skip);
        }
        if (rx.size() < 2) {
            KX_TRACE(kLogTarget, "Buffer too short for header check");
            return;
        }
        // Both heartbeat markers must be tested before the length is taken: 0xFE would pass for a
        // length of 126 and make the parser wait for 134 bytes.
        if (rx[1] == 0xFE) {
            if (rx.size() < kQuadHeartbeatSize) {
                KX_TRACE(kLogTarget, "Incomplete heartbeat packet (quad)");
                return;
            }
            KX_DEBUG(kLogTarget, "Skipping heartbeat packet (quad channel)");
            drop_front(kQuadHeartbeatSize);
            continue;
        }
        if (rx[1] == 0xFF) {
            if (rx.size() < kHeartbeatSize) {
                KX_TRACE(kLogTarget, "Incomplete heartbeat packet");
                return;
            }
            drop_front(kHeartbeatSize);
            continue;
        }

        // Eight bytes surround the data: seven before it and the trailer. A byte 1 of 0xC0 means
        // 64 data bytes, so 72 in all with the trailer at index 71.
        const std::size_t len = rx[1] & 0x7F;
        const std::size_t frame_len = len + 8;
        KX_TRACE(kLogTarget, "CAN frame: byte1=0x{:02X}, dlc={}, frame_len={}", rx[1], len,
                 frame_len);
        if (rx.size() < frame_len) {
            KX_TRACE(kLogTarget, "Incomplete CAN frame, need {} bytes, have {}", frame_len,
                     rx.size());
            return;
        }
        if (rx[frame_len - 1] != kFrameTrailer) {
            KX_WARN(kLogTarget, "Invalid frame footer at position {}: 0x{:02X}, expected 0x{:02X}",
                    frame_len - 1, rx[frame_len - 1], kFrameTrailer);
            // Dropping the 0x5A alone makes the next round look for another header within the same
            // bytes, not after the length this one claimed.
            drop_front(1);
            continue;
        }
        const std::vector<std::uint8_t> raw(rx.begin(),
                                            rx.begin() + static_cast<std::ptrdiff_t>(frame_len));
        drop_front(frame_len);
        KX_TRACE(kLogTarget, "Parsing CAN frame ({} bytes): {}", raw.size(), raw_frame_text(raw));
        auto decoded = decode_data_frame(raw);
        if (!decoded.ok()) {
            KX_WARN(kLogTarget, "Failed to parse CAN frame: {}", decoded.error().message);
            continue;
        }
        KX_DEBUG(kLogTarget, "✅ Received CAN frame - ID: 0x{:X}, DLC: {}, Data: {}",
                 decoded->can_id, decoded->data.size(), modbus::loggable_frame(decoded->data));
        const std::uint32_t id = decoded->can_id;
        frames.push(id, std::move(*decoded));
        if (queued != nullptr) queued->push_back(id);
    }
}

}  // namespace kx::can::zqwl
