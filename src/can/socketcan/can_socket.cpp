/*
 * Opens raw CAN FD sockets and converts between the kernel's canfd_frame and the driver's
 * identifiers and bytes. Opening runs in a fixed order: create the socket, enable FD frames, look
 * up the interface index, bind to it, then switch to non-blocking mode. The caller owns the
 * returned descriptor; on a failed step the socket is closed here.
 */
#include "can/socketcan/can_socket.hpp"

#include <fcntl.h>
#include <linux/can.h>
#include <linux/can/raw.h>
#include <net/if.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "can/socketcan/socketcan_error.hpp"
#include "serial/os_error.hpp"
#include "utils/logging/log.hpp"

namespace kx::can::socketcan {

namespace {

constexpr const char* kLogTarget = "kx_tavi3_sdk::can::socketcan";

// Both copies between the struct and the byte array rely on this equality.
static_assert(sizeof(canfd_frame) == kCanFdFrameSize);

// Closes the socket of a failed open, keeping the error of the step that failed.
Error close_and_fail(int fd, Error error) {
    ::close(fd);
    return error;
}

}  // namespace

Result<int> open_can_socket(const std::string& iface) {
    const int fd = ::socket(PF_CAN, SOCK_RAW | SOCK_CLOEXEC, CAN_RAW);
    if (fd < 0) {
        return open_failed(fmt::format("socket() failed: {}", serial::os_error_text(errno)));
    }

    const int enable = 1;
    if (::setsockopt(fd, SOL_CAN_RAW, CAN_RAW_FD_FRAMES, &enable, sizeof enable) != 0) {
        // errno is saved at once, because building the message or closing the socket may overwrite
        // it.
        const int err = errno;
        return close_and_fail(fd, setopt_failed(fmt::format("Failed to enable CANFD: {}",
                                                            serial::os_error_text(err))));
    }

    ifreq ifr{};
    // ifr starts zeroed and at most 15 bytes are copied, so the name stays NUL-terminated.
    std::memcpy(ifr.ifr_name, iface.data(), std::min(iface.size(), std::size_t{IFNAMSIZ - 1}));
    if (::ioctl(fd, SIOCGIFINDEX, &ifr) != 0) {
        const int err = errno;
        return close_and_fail(
            fd, interface_not_found(fmt::format("{}: {}", iface, serial::os_error_text(err))));
    }

    sockaddr_can addr{};
    addr.can_family = AF_CAN;
    addr.can_ifindex = ifr.ifr_ifindex;
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
        const int err = errno;
        return close_and_fail(
            fd, bind_failed(fmt::format("{}: {}", iface, serial::os_error_text(err))));
    }

    if (const int flags = ::fcntl(fd, F_GETFL); flags >= 0) {
        (void)::fcntl(fd, F_SETFL, flags | O_NONBLOCK);
    }
    KX_DEBUG(kLogTarget, "SocketCAN CANFD opened: iface={}, fd={}", iface, fd);
    return fd;
}

std::array<std::uint8_t, kCanFdFrameSize> encode_canfd_frame(std::uint32_t can_id,
                                                             std::span<const std::uint8_t> data) {
    canfd_frame frame{};
    // The flag marks a 29-bit extended identifier: 0x00050108 is sent as 0x80050108. Higher bits
    // of the argument are masked off so that they cannot act as kernel flags.
    frame.can_id = (can_id & CAN_EFF_MASK) | CAN_EFF_FLAG;
    const std::size_t len = std::min<std::size_t>(data.size(), CANFD_MAX_DLEN);
    frame.len = static_cast<std::uint8_t>(len);
    frame.flags = CANFD_BRS;
    if (len > 0) std::memcpy(frame.data, data.data(), len);  // empty data may have no buffer
    std::array<std::uint8_t, kCanFdFrameSize> out{};
    std::memcpy(out.data(), &frame, sizeof frame);
    return out;
}

std::optional<CanFdWireFrame> read_canfd_frame(int fd, int poll_ms) {
    pollfd pfd{fd, POLLIN, 0};
    const int ready = ::poll(&pfd, 1, poll_ms);
    if (ready <= 0 || (pfd.revents & POLLIN) == 0) return std::nullopt;
    canfd_frame frame{};
    const ssize_t n = ::read(fd, &frame, sizeof frame);
    // Only a full 72-byte FD frame is accepted. A classic CAN frame is read as 16 bytes and
    // dropped, and a failed read returns -1 and ends here too.
    if (n != static_cast<ssize_t>(sizeof frame)) return std::nullopt;
    const std::size_t len = std::min<std::size_t>(frame.len, CANFD_MAX_DLEN);
    return CanFdWireFrame{frame.can_id, std::vector<std::uint8_t>(frame.data, frame.data + len)};
}

// Undoes the flag for extended frames, so 0x80050108 becomes 0x00050108 and can be compared with a
// request's identifier. Other values pass unchanged, so an error flag without the extended flag
// stays visible.
std::uint32_t received_can_id(std::uint32_t raw_id) {
    return (raw_id & CAN_EFF_FLAG) != 0 ? (raw_id & CAN_EFF_MASK) : raw_id;
}

}  // namespace kx::can::socketcan
