#include "can/socketcan/socketcan.hpp"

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
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <system_error>
#include <utility>

#include "can/dfu_mode.hpp"
#include "can/reply_matching.hpp"
#include "modbus/can_hooks.hpp"
#include "modbus/reply_marks.hpp"
#include "serial/os_error.hpp"
#include "utils/logging/log.hpp"
#include "utils/string_utils.hpp"
#include "utils/sysfs_file.hpp"
#include "utils/text_render.hpp"

namespace kx::can::socketcan {

namespace {

constexpr const char* kLogTarget = "kx_tavi3_sdk::can::socketcan";
constexpr const char* kDefaultInterface = "can0";
constexpr const char* kInterfaceEnv = "ZELKO_SOCKETCAN_IFACE";
constexpr int kRxAttempts = 20;
constexpr int kPollMs = 100;

static_assert(sizeof(canfd_frame) == kCanFdFrameSize);

struct SocketRecord {
    std::string iface;
    int fd = -1;

    SocketRecord(std::string name, int descriptor) : iface(std::move(name)), fd(descriptor) {}
    SocketRecord(const SocketRecord&) = delete;
    SocketRecord& operator=(const SocketRecord&) = delete;
    ~SocketRecord() {
        if (fd >= 0) ::close(fd);
        KX_DEBUG(kLogTarget, "SocketCAN closed: {}", iface);
        fd = -1;
    }
};

// The process-wide adapter; the mutex guards the record. The dirty marks of its reply
// identifiers lock themselves; they belong to the adapter rather than to one socket, because a
// socket opened again on the same bus hears a late reply just as well.
struct SocketCanDevice {
    std::mutex mutex;
    std::unique_ptr<SocketRecord> record;
    modbus::ReplyMarks marks;
};

// Never destroyed: exchanges on worker threads may still reach it during exit.
SocketCanDevice& device() {
    static auto* d = new SocketCanDevice;
    return *d;
}

std::string errno_text(int err) {
    return serial::os_error_text(err);
}

Error open_failed(std::string_view m) {
    return Error::runtime(fmt::format("Failed to open SocketCAN: {}", m));
}
Error bind_failed(std::string_view m) {
    return Error::runtime(fmt::format("Failed to bind interface: {}", m));
}
Error setopt_failed(std::string_view m) {
    return Error::runtime(fmt::format("Failed to set socket option: {}", m));
}
Error send_failed(std::string_view m) {
    return Error::runtime(fmt::format("Failed to send frame: {}", m));
}
Error interface_not_found(std::string_view m) {
    return Error::runtime(fmt::format("Interface not found: {}", m));
}

// A sysfs number of an interface (its type, its MTU): decimal text around white space.
std::optional<std::uint32_t> read_number(const std::filesystem::path& file) {
    const auto text = read_sysfs_file(file);
    if (!text) return std::nullopt;
    return parse_decimal_u32(trim_ascii_whitespace(*text));
}

bool is_can_type(const std::filesystem::path& iface_dir) {
    return read_number(iface_dir / "type") == kArphrdCan;
}

Error invalid_name_error(std::string_view name) {
    return interface_not_found(fmt::format(
        "{}: not a valid interface name (1 to 15 bytes, no '/', no NUL, not \".\" or \"..\")",
        text::quoted_text(name)));
}

// Polls the socket up to `poll_ms` and reads one frame (lock held). A time-out, a failed poll or
// read, a classic CAN frame and an error frame (logged) bring no frame.
std::optional<RxFrame> read_frame(SocketRecord& record, int poll_ms) {
    pollfd pfd{record.fd, POLLIN, 0};
    const int ready = ::poll(&pfd, 1, poll_ms);
    if (ready <= 0 || (pfd.revents & POLLIN) == 0) return std::nullopt;
    canfd_frame frame{};
    const ssize_t n = ::read(record.fd, &frame, sizeof frame);
    if (n != static_cast<ssize_t>(sizeof frame)) return std::nullopt;
    if ((frame.can_id & kErrorFrameBit) != 0) {
        KX_DEBUG(kLogTarget, "SocketCAN CANFD RX: skipping error frame can_id=0x{:X}",
                 frame.can_id);
        return std::nullopt;
    }
    RxFrame out;
    out.can_id = (frame.can_id & CAN_EFF_FLAG) != 0 ? (frame.can_id & CAN_EFF_MASK) : frame.can_id;
    const std::size_t len = std::min<std::size_t>(frame.len, CANFD_MAX_DLEN);
    out.data.assign(frame.data, frame.data + len);
    return out;
}

// One attempt of the receive loop (lock held for the poll and the read).
Result<std::optional<RxFrame>> fetch_one(SocketCanDevice& d) {
    std::lock_guard lock(d.mutex);
    if (!d.record || d.record->fd < 0) return Error::runtime("SocketCAN device not open");
    return read_frame(*d.record, kPollMs);
}

// The drain's look (see DropReplyFrames). A frame of another identifier is lost, as it is to a
// receive: there is no buffer.
Result<std::size_t> drop_reply_frames(SocketCanDevice& d, std::uint32_t expected_can_id,
                                      rt::Clock::time_point until) {
    std::lock_guard lock(d.mutex);
    if (!d.record || d.record->fd < 0) return std::size_t{0};
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(until - rt::Clock::now());
    const int poll_ms = static_cast<int>(std::clamp<std::int64_t>(left.count(), 0, kPollMs));
    const auto frame = read_frame(*d.record, poll_ms);
    return std::size_t{frame && exact_reply_match(expected_can_id, frame->can_id) ? 1u : 0u};
}

modbus::CanReplyGuard reply_guard() {
    SocketCanDevice& d = device();
    return adapter_reply_guard(d.marks,
                               [&d](std::uint32_t expected_can_id, rt::Clock::time_point until) {
                                   return drop_reply_frames(d, expected_can_id, until);
                               });
}

}  // namespace

bool is_valid_interface_name(std::string_view name) {
    if (name.empty() || name.size() > IFNAMSIZ - 1) return false;
    if (name == "." || name == "..") return false;
    return name.find('/') == std::string_view::npos && name.find('\0') == std::string_view::npos;
}

std::string resolve_interface_name(const std::optional<std::string>& iface) {
    if (iface) return *iface;
    if (const char* env = std::getenv(kInterfaceEnv); env != nullptr && is_valid_utf8(env)) {
        return env;
    }
    return kDefaultInterface;
}

Status socketcan_open(const std::optional<std::string>& iface) {
    const std::string name = resolve_interface_name(iface);
    // The name becomes an ifreq field; refuse what is not an interface name at all.
    if (!is_valid_interface_name(name)) return invalid_name_error(name);

    const int fd = ::socket(PF_CAN, SOCK_RAW | SOCK_CLOEXEC, CAN_RAW);
    if (fd < 0) return open_failed(fmt::format("socket() failed: {}", errno_text(errno)));

    const int enable = 1;
    if (::setsockopt(fd, SOL_CAN_RAW, CAN_RAW_FD_FRAMES, &enable, sizeof enable) != 0) {
        const int err = errno;
        ::close(fd);
        return setopt_failed(fmt::format("Failed to enable CANFD: {}", errno_text(err)));
    }

    ifreq ifr{};
    std::memcpy(ifr.ifr_name, name.data(), std::min(name.size(), std::size_t{IFNAMSIZ - 1}));
    if (::ioctl(fd, SIOCGIFINDEX, &ifr) != 0) {
        const int err = errno;
        ::close(fd);
        return interface_not_found(fmt::format("{}: {}", name, errno_text(err)));
    }

    sockaddr_can addr{};
    addr.can_family = AF_CAN;
    addr.can_ifindex = ifr.ifr_ifindex;
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
        const int err = errno;
        ::close(fd);
        return bind_failed(fmt::format("{}: {}", name, errno_text(err)));
    }

    if (const int flags = ::fcntl(fd, F_GETFL); flags >= 0) {
        (void)::fcntl(fd, F_SETFL, flags | O_NONBLOCK);
    }
    KX_DEBUG(kLogTarget, "SocketCAN CANFD opened: iface={}, fd={}", name, fd);
    socketcan_adopt(name, fd);
    return {};
}

void socketcan_adopt(std::string iface, int fd) {
    SocketCanDevice& d = device();
    const std::string name = iface;
    {
        std::unique_ptr<SocketRecord> previous;
        std::lock_guard lock(d.mutex);
        previous = std::exchange(d.record, std::make_unique<SocketRecord>(std::move(iface), fd));
        previous.reset();
    }
    KX_DEBUG(kLogTarget, "SocketCAN CANFD device initialized: {}", name);
    modbus::set_can_tx_hook(&socketcan_send_frame);
    modbus::set_can_rx_hook(&socketcan_receive_response, reply_guard());
}

void socketcan_close() {
    SocketCanDevice& d = device();
    std::lock_guard lock(d.mutex);
    d.record.reset();
    KX_DEBUG(kLogTarget, "SocketCAN device closed");
}

bool socketcan_is_open() {
    SocketCanDevice& d = device();
    std::lock_guard lock(d.mutex);
    return d.record != nullptr;
}

bool socketcan_interface_available(std::string_view iface, const std::filesystem::path& net_root) {
    if (!is_valid_interface_name(iface)) return false;
    return is_can_type(net_root / std::string(iface));
}

Result<std::vector<SocketCanInterface>> socketcan_list_interfaces(
    const std::filesystem::path& net_root) {
    std::error_code ec;
    (void)std::filesystem::status(net_root, ec);
    if (ec || !std::filesystem::exists(net_root, ec)) return std::vector<SocketCanInterface>{};
    std::filesystem::directory_iterator it(net_root, ec);
    if (ec) {
        return open_failed(
            fmt::format("Failed to read {}: {}", net_root.string(), errno_text(ec.value())));
    }
    std::vector<SocketCanInterface> out;
    for (; it != std::filesystem::directory_iterator(); it.increment(ec)) {
        if (ec) break;
        const std::filesystem::path dir = it->path();
        if (!is_can_type(dir)) continue;
        SocketCanInterface entry;
        entry.name = utf8_lossy(dir.filename().string());
        if (const auto state = read_sysfs_file(dir / "operstate")) {
            entry.is_up = trim_ascii_whitespace(*state) == "up";
        }
        const auto mtu = read_number(dir / "mtu");
        entry.supports_fd = mtu && *mtu >= kCanFdFrameSize;
        out.push_back(std::move(entry));
    }
    std::stable_sort(
        out.begin(), out.end(),
        [](const SocketCanInterface& a, const SocketCanInterface& b) { return a.name < b.name; });
    return out;
}

std::array<std::uint8_t, kCanFdFrameSize> encode_canfd_frame(std::uint32_t can_id,
                                                             std::span<const std::uint8_t> data) {
    canfd_frame frame{};
    frame.can_id = (can_id & CAN_EFF_MASK) | CAN_EFF_FLAG;
    const std::size_t len = std::min<std::size_t>(data.size(), CANFD_MAX_DLEN);
    frame.len = static_cast<std::uint8_t>(len);
    frame.flags = CANFD_BRS;
    if (len > 0) std::memcpy(frame.data, data.data(), len);  // empty data may have no buffer
    std::array<std::uint8_t, kCanFdFrameSize> out{};
    std::memcpy(out.data(), &frame, sizeof frame);
    return out;
}

Status socketcan_send_frame(std::uint8_t slave_id, std::uint32_t can_id,
                            std::vector<std::uint8_t> data) {
    KX_DEBUG(kLogTarget, "SocketCAN CANFD TX: slave_id=0x{:02X}, can_id=0x{:08X}, data={}",
             slave_id, can_id, frame_data_text(data));
    SocketCanDevice& d = device();
    std::lock_guard lock(d.mutex);
    if (!d.record || d.record->fd < 0) return Error::runtime("SocketCAN device not open");
    const auto bytes = encode_canfd_frame(can_id, data);
    ssize_t n;
    do {
        // send() rather than write(): a vanished peer must not raise SIGPIPE in the host.
        n = ::send(d.record->fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    } while (n < 0 && errno == EINTR);
    if (n == static_cast<ssize_t>(bytes.size())) return {};
    const int err = n < 0 ? errno : 0;
    const Error e = send_failed(fmt::format("write() returned {}: {}", n, errno_text(err)));
    return Error::runtime(fmt::format("SocketCAN CANFD send error: {}", e.message));
}

Result<modbus::CanFrame> socketcan_receive_response(std::uint8_t slave_id,
                                                    std::uint32_t expected_can_id,
                                                    std::uint32_t /*flag*/) {
    const bool dfu = dfu_mode(AdapterKind::SocketCan);
    const int attempts = rx_attempts(dfu, kRxAttempts);
    KX_DEBUG(kLogTarget,
             "SocketCAN CANFD RX: waiting, slave_id=0x{:02X}, expected_can_id=0x{:08X}, is_dfu={}",
             slave_id, expected_can_id, dfu);
    SocketCanDevice& d = device();
    RxLoop loop;
    loop.attempts = attempts;
    loop.fetch = [&d](int) { return fetch_one(d); };
    loop.matches = [expected_can_id](const RxFrame& f) {
        return exact_reply_match(expected_can_id, f.can_id);
    };
    loop.on_received = [](const RxFrame& f) {
        KX_DEBUG(kLogTarget,
                 "SocketCAN CANFD RX: received - can_id=0x{:08X}, slave=0x{:02X}, "
                 "master=0x{:02X}, data={}",
                 f.can_id, slave_of(f.can_id), master_of(f.can_id), frame_data_text(f.data));
    };
    // A closed socket ends the call at once and without a log.
    loop.on_fetch_error = nullptr;
    loop.on_exhausted = [attempts]() {
        KX_DEBUG(kLogTarget, "SocketCAN CANFD receive timeout after {} attempts (~{}ms)", attempts,
                 attempts * 2);
    };
    return run_rx_loop(loop);
}

}  // namespace kx::can::socketcan
