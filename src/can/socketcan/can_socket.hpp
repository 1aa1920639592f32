// The raw CAN FD socket under the SocketCAN adapter and the frames on it (struct canfd_frame,
// 72 bytes). The adapter gets its socket from an opener, so that a test can hand it one end of
// a socket pair instead.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "utils/result.hpp"

namespace kx::can::socketcan {

inline constexpr std::size_t kCanFdFrameSize = 72;

// A bound, non-blocking descriptor that carries whole 72-byte frames, or an error with the
// kind's texts. The adapter owns the descriptor from then on.
using CanSocketOpener = std::function<Result<int>(const std::string& iface)>;

// A raw CAN socket with CAN FD frames enabled, bound to `iface`; on any failure the socket is
// closed again.
Result<int> open_can_socket(const std::string& iface);

// The frame the transmit hook writes: extended format, BRS, at most 64 data bytes, zero-filled.
std::array<std::uint8_t, kCanFdFrameSize> encode_canfd_frame(std::uint32_t can_id,
                                                             std::span<const std::uint8_t> data);

struct CanFdWireFrame {
    std::uint32_t raw_id = 0;  // with the format and error flags
    std::vector<std::uint8_t> data;
};

// Polls `fd` for up to `poll_ms` and reads one frame: nothing on a time-out, a failed poll or
// read, or anything but a whole CAN FD frame (a classic CAN frame is 16 bytes).
std::optional<CanFdWireFrame> read_canfd_frame(int fd, int poll_ms);

// The identifier of a received frame: without the format flags when it is extended.
std::uint32_t received_can_id(std::uint32_t raw_id);

}  // namespace kx::can::socketcan
