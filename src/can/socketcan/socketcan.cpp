/*
 * Carries CAN FD frames over one socket, held in `socket_`: open_device puts a new one there,
 * close empties it, and transmit, fetch_frame and drop_reply_frames use it. Both reading methods
 * go through Socket::read_frame, which hides error frames from them. open_device, close, is_open
 * and drop_reply_frames take the adapter lock themselves; fetch_frame and transmit do not, so they
 * must be called with it held. No frame is stored between calls.
 */
#include "can/socketcan/socketcan.hpp"

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <utility>

#include "can/reply_matching.hpp"
#include "can/socketcan/socketcan_error.hpp"
#include "serial/os_error.hpp"
#include "utils/logging/log.hpp"
#include "utils/runtime/fork.hpp"
#include "utils/string_utils.hpp"
#include "utils/text_render.hpp"

namespace kx::can::socketcan {

namespace {

constexpr const char* kLogTarget = "kx_tavi3_sdk::can::socketcan";
constexpr const char* kDefaultInterface = "can0";
constexpr const char* kInterfaceEnv = "ZELKO_SOCKETCAN_IFACE";
constexpr int kPollMs = 100;

// read_bound has to stay equal to the wait fetch_frame uses, so both come from kPollMs. With 20
// attempts of at most 100 ms each, a receive without an answer lasts about 2000 ms.
constexpr CanFdKindRules kRules{
    .kind_name = "SocketCAN",
    .log_target = kLogTarget,
    .is_reply = exact_reply_match,
    .masters = modbus::MasterBytes::Exact,
    .rx_attempts = 20,
    .read_bound = std::chrono::milliseconds(kPollMs),
    .warns_on_read_error = false,
    .waiting_text =
        "SocketCAN CANFD RX: waiting, slave_id=0x{slave_id:02X}, "
        "expected_can_id=0x{expected_can_id:08X}, is_dfu={dfu}",
    .received_text =
        "SocketCAN CANFD RX: received - can_id=0x{can_id:08X}, slave=0x{slave:02X}, "
        "master=0x{master:02X}, data={data}",
    .matched_text = "",
    .timeout_text = "SocketCAN CANFD receive timeout after {attempts} attempts (~{ms}ms)",
};

Error not_open() {
    return Error::runtime("SocketCAN device not open");
}

Error invalid_name_error(std::string_view name) {
    return interface_not_found(fmt::format(
        "{}: not a valid interface name (1 to 15 bytes, no '/', no NUL, not \".\" or \"..\")",
        text::quoted_text(name)));
}

}  // namespace

// Sole owner of the descriptor: copying is deleted because two owners would close the same number
// twice.
struct SocketCanAdapter::Socket {
    std::string iface;
    int fd = -1;

    Socket(std::string name, int descriptor) : iface(std::move(name)), fd(descriptor) {}
    Socket(const Socket&) = delete;
    Socket& operator=(const Socket&) = delete;
    ~Socket() {
        if (fd >= 0) ::close(fd);
        KX_DEBUG(kLogTarget, "SocketCAN closed: {}", iface);
        fd = -1;
    }

    // One frame within `poll_ms`: nothing on silence, and an error frame (logged) is none.
    std::optional<RxFrame> read_frame(int poll_ms) const {
        auto frame = read_canfd_frame(fd, poll_ms);
        if (!frame) return std::nullopt;
        // Tested on the raw identifier, before received_can_id can take flags off. Returning
        // nothing makes an error frame look like silence to the callers.
        if ((frame->raw_id & kErrorFrameBit) != 0) {
            KX_DEBUG(kLogTarget, "SocketCAN CANFD RX: skipping error frame can_id=0x{:X}",
                     frame->raw_id);
            return std::nullopt;
        }
        return RxFrame{received_can_id(frame->raw_id), std::move(frame->data)};
    }
};

std::string resolve_interface_name(const std::optional<std::string>& iface) {
    if (iface) return *iface;
    if (const char* env = std::getenv(kInterfaceEnv); env != nullptr && is_valid_utf8(env)) {
        return env;
    }
    return kDefaultInterface;
}

SocketCanAdapter::SocketCanAdapter(CanSocketOpener open_socket, AdapterTime time,
                                   std::filesystem::path net_root)
    : PollingCanFdAdapter(std::move(time), kRules),
      open_socket_(std::move(open_socket)),
      net_root_(std::move(net_root)) {}

// Defined here because the unique_ptr destroys a Socket, which is an incomplete type in the
// header.
SocketCanAdapter::~SocketCanAdapter() = default;

Result<std::vector<CanFdChannel>> SocketCanAdapter::list(const std::optional<std::string>& port) {
    if (port) return std::vector<CanFdChannel>{{*port, 0}};
    auto listed = socketcan_list_interfaces(net_root_);
    if (!listed) return std::move(listed).error();
    std::vector<CanFdChannel> out;
    for (const SocketCanInterface& i : *listed) {
        if (i.is_up && i.supports_fd) out.push_back({i.name, 0});
    }
    return out;
}

std::optional<CanFdChannel> SocketCanAdapter::channel_named(std::string_view port_name) {
    if (!socketcan_interface_available(port_name, net_root_)) return std::nullopt;
    return CanFdChannel{std::string(port_name), 0};
}

std::string SocketCanAdapter::opening_text(const CanFdChannel& channel, std::uint32_t) const {
    return fmt::format("SocketCAN CANFD {}", channel.port_name);
}

// The new socket is opened before the old one is given up, and without the lock, so a refused name
// or a failed open leaves the current connection in place.
Status SocketCanAdapter::open_device(const CanFdChannel& channel, std::uint32_t, std::uint32_t) {
    const std::string& name = channel.port_name;
    // The name becomes an ifreq field; refuse what is not an interface name at all.
    if (!is_valid_interface_name(name)) return invalid_name_error(name);
    auto fd = open_socket_(name);
    if (!fd) return std::move(fd).error();
    {
        std::unique_ptr<Socket> previous;
        std::lock_guard lock(mutex_);
        previous = std::exchange(socket_, std::make_unique<Socket>(name, *fd));
        // Closes the old descriptor with the lock still held; left to its destructor, `previous`
        // would outlive the lock and close it later.
        previous.reset();
    }
    KX_DEBUG(kLogTarget, "SocketCAN CANFD device initialized: {}", name);
    return {};
}

// The lock keeps the descriptor open while another holder reads or sends. A second close only
// logs.
void SocketCanAdapter::close() {
    std::lock_guard lock(mutex_);
    socket_.reset();
    KX_DEBUG(kLogTarget, "SocketCAN device closed");
}

bool SocketCanAdapter::is_open() {
    std::lock_guard lock(mutex_);
    return socket_ != nullptr;
}

Result<std::vector<modbus::CanFrame>> SocketCanAdapter::drop_reply_frames(
    std::uint8_t /*channel*/, std::uint32_t expected_can_id, rt::Clock::time_point until) {
    // A frame of another identifier is lost, as it is to a receive: there is no buffer. The look
    // reads the socket until it brings nothing, so that no frame waits behind another.
    std::vector<modbus::CanFrame> dropped;
    std::lock_guard lock(mutex_);
    if (!socket_ || socket_->fd < 0) return dropped;
    // Rounded up so that a remainder under a millisecond still waits: 0.4 ms left polls for 1 ms,
    // 250 ms left for 100 ms, and a deadline already past for 0.
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(until - now());
    int poll_ms = static_cast<int>(std::clamp<std::int64_t>(left.count(), 0, kPollMs));
    // The cap ends the loop, and with it the hold on the lock, on a bus that never falls silent.
    for (int reads = 0; reads < 256; ++reads) {
        auto frame = socket_->read_frame(poll_ms);
        if (!frame) break;
        if (is_reply(expected_can_id, frame->can_id)) {
            dropped.push_back({frame->can_id, std::move(frame->data)});
        }
        // Only the first read may wait; the later ones take what is already queued.
        poll_ms = 0;
    }
    return dropped;
}

Result<std::optional<RxFrame>> SocketCanAdapter::fetch_frame(std::uint8_t /*channel*/,
                                                             std::uint32_t /*expected_can_id*/,
                                                             int /*attempt*/) {
    // The frame goes back whatever its identifier, since the expected one is ignored here; telling
    // a reply from other traffic is left to the caller.
    if (!socket_ || socket_->fd < 0) return not_open();
    return socket_->read_frame(kPollMs);
}

Status SocketCanAdapter::transmit(std::uint8_t /*channel*/, std::uint32_t can_id,
                                  std::vector<std::uint8_t> data) {
    if (!socket_ || socket_->fd < 0) return not_open();
    const auto bytes = encode_canfd_frame(can_id, data);
    ssize_t n;
    // An interrupted send has queued nothing, so repeating it cannot put the frame on the bus
    // twice.
    do {
        // send() rather than write(): a vanished peer must not raise SIGPIPE in the host.
        n = ::send(socket_->fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    } while (n < 0 && errno == EINTR);
    if (n == static_cast<ssize_t>(bytes.size())) return {};
    // errno means something only after a negative result; a short count, say 16 of 72 bytes, is
    // also a failure but is reported with error 0.
    const int err = n < 0 ? errno : 0;
    return send_error(
        send_failed(fmt::format("write() returned {}: {}", n, serial::os_error_text(err))));
}

SocketCanAdapter& socketcan_adapter() {
    // Never destroyed: exchanges on worker threads may still reach it during exit. A forked
    // child opens a device of its own: the parent's is the parent's.
    static constinit rt::PerProcess<SocketCanAdapter> adapter;
    return *adapter.get([](SocketCanAdapter*) { return new SocketCanAdapter(&open_can_socket); });
}

}  // namespace kx::can::socketcan
