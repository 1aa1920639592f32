#include "serial/serial_port.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>
#include <utility>

#include "serial/os_error.hpp"
#include "serial/tty_ioctl.hpp"

namespace kx::serial {

namespace {

constexpr const char* kSharedLockFailed = "Unable to acquire shared lock on serial port";
constexpr const char* kWriteTimedOut = "Operation timed out";

using Clock = SerialPort::Clock;

// Closes a descriptor on every early return of `open`.
class FdGuard {
public:
    explicit FdGuard(int fd) : fd_(fd) {}
    ~FdGuard() {
        if (fd_ >= 0) ::close(fd_);
    }
    FdGuard(const FdGuard&) = delete;
    FdGuard& operator=(const FdGuard&) = delete;
    int get() const { return fd_; }
    int release() { return std::exchange(fd_, -1); }

private:
    int fd_;
};

// Waits until `fd` is ready for `events` or `deadline` passes. Returns the revents (0 on
// time-out) or the errno of a failed poll.
Result<short> wait_ready(int fd, short events, Clock::time_point deadline) {
    for (;;) {
        const auto now = Clock::now();
        const auto left = deadline > now ? deadline - now : Clock::duration::zero();
        const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(left).count();
        timespec ts{};
        ts.tv_sec = static_cast<time_t>(ns / 1'000'000'000);
        ts.tv_nsec = static_cast<long>(ns % 1'000'000'000);
        pollfd pfd{fd, events, 0};
        const int rc = ::ppoll(&pfd, 1, &ts, nullptr);
        if (rc < 0) {
            if (errno == EINTR) continue;
            return os_error(errno);
        }
        if (rc == 0) {
            if (Clock::now() < deadline) continue;  // woke early: the clocks differ slightly
            return static_cast<short>(0);
        }
        if ((pfd.revents & POLLNVAL) != 0) return os_error(EBADF);
        return pfd.revents;
    }
}

}  // namespace

Result<SerialPort> SerialPort::open(std::string_view name, const SerialSettings& settings,
                                    const rt::StopToken& token) {
    const std::string path(name);
    // A rate of 0 means "hang up" to a terminal; a NUL would silently cut the path short.
    if (settings.baud_rate == 0 || path.find('\0') != std::string::npos) return os_error(EINVAL);

    int raw_fd;
    do {
        raw_fd = ::open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    } while (raw_fd < 0 && errno == EINTR);
    if (raw_fd < 0) return os_error(errno);
    FdGuard fd(raw_fd);

    if (settings.sharing == Sharing::Exclusive) {
        KX_TRY(configure_raw_8n1(fd.get(), settings.baud_rate));
        KX_TRY(set_exclusive_mode(fd.get(), true));
        return SerialPort(fd.release(), path, settings.baud_rate, SharedLine());
    }

    SharedLine line = SharedLine::of_descriptor(fd.get());
    {
        auto turn = line.take(token);
        if (!turn) return std::move(turn).error();
        // The line changes under its input: the next request drops what came before.
        (*turn)->changing_speed();
        KX_TRY(configure_raw_8n1(fd.get(), settings.baud_rate));
        (*turn)->speed_set(settings.baud_rate);
    }
    KX_TRY(set_exclusive_mode(fd.get(), false));
    if (::flock(fd.get(), LOCK_SH | LOCK_NB) < 0) return Error::runtime(kSharedLockFailed);
    return SerialPort(fd.release(), path, settings.baud_rate, std::move(line));
}

SerialPort::SerialPort(int fd, std::string name, std::uint32_t baud_rate, SharedLine line)
    : fd_(fd), name_(std::move(name)), baud_rate_(baud_rate), line_(std::move(line)) {}

SerialPort::SerialPort(SerialPort&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)),
      name_(std::move(other.name_)),
      baud_rate_(other.baud_rate_),
      line_(std::exchange(other.line_, SharedLine())),
      settings_in_doubt_(other.settings_in_doubt_),
      waited_in_vain_(other.waited_in_vain_) {}

SerialPort& SerialPort::operator=(SerialPort&& other) noexcept {
    if (this != &other) {
        (void)close();
        fd_ = std::exchange(other.fd_, -1);
        name_ = std::move(other.name_);
        baud_rate_ = other.baud_rate_;
        line_ = std::exchange(other.line_, SharedLine());
        settings_in_doubt_ = other.settings_in_doubt_;
        waited_in_vain_ = other.waited_in_vain_;
    }
    return *this;
}

SerialPort::~SerialPort() {
    (void)close();
}

Status SerialPort::close() {
    // The flock goes with the descriptor. Even a failing close releases it, so there is
    // nothing to retry.
    line_ = SharedLine();
    if (fd_ < 0) return {};
    if (::close(std::exchange(fd_, -1)) < 0 && errno != EINTR) return os_error(errno);
    return {};
}

Result<std::size_t> SerialPort::write(std::span<const std::uint8_t> bytes,
                                      Clock::time_point deadline) {
    std::size_t done = 0;
    bool hung_up = false;  // poll reported a hang-up or error condition
    while (done < bytes.size()) {
        const ssize_t n = ::write(fd_, bytes.data() + done, bytes.size() - done);
        if (n > 0) {
            done += static_cast<std::size_t>(n);
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && errno != EAGAIN) return os_error(errno);
        if (done > 0) break;  // the caller comes back for the rest
        if (hung_up) return os_error(EIO);
        if (deadline <= Clock::now()) break;  // nothing to wait for
        auto ready = wait_ready(fd_, POLLOUT, deadline);
        if (!ready) return std::move(ready).error();
        if (*ready == 0) break;
        hung_up = (*ready & (POLLHUP | POLLERR)) != 0;
    }
    return done;
}

Status SerialPort::write_all(std::span<const std::uint8_t> bytes, Clock::time_point deadline) {
    while (!bytes.empty()) {
        auto n = write(bytes, deadline);
        if (!n) return std::move(n).error();
        if (*n == 0) return Error::runtime(kWriteTimedOut);
        bytes = bytes.subspan(*n);
    }
    return {};
}

Result<std::size_t> SerialPort::read(std::span<std::uint8_t> buffer, Clock::time_point deadline) {
    if (buffer.empty()) return std::size_t{0};
    bool hung_up = false;  // poll reported a hang-up or error condition
    for (;;) {
        const ssize_t n = ::read(fd_, buffer.data(), buffer.size());
        if (n > 0) {
            if (std::exchange(waited_in_vain_, false)) input_came_unannounced();
            return static_cast<std::size_t>(n);
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && errno != EAGAIN) return os_error(errno);
        waited_in_vain_ = false;
        // Nothing to read. A read of nothing is no hang-up: with VMIN 0, which another program
        // may have set, a terminal returns 0 whenever no byte waits. Only poll tells a hang-up.
        if (n == 0) settings_in_doubt_ = true;
        if (hung_up) {
            // Nothing to read after a hang-up or error report: polling again would return at
            // once and spin until the deadline.
            return os_error(EIO);
        }
        // A caller that does not wait (an event loop's, told the descriptor turned readable)
        // is answered without a poll where the read's EAGAIN told that nothing waits.
        if (n < 0 && deadline <= Clock::now()) return std::size_t{0};
        auto ready = wait_ready(fd_, POLLIN, deadline);
        if (!ready) return std::move(ready).error();
        if (*ready == 0) {
            waited_in_vain_ = true;
            return std::size_t{0};
        }
        hung_up = (*ready & (POLLHUP | POLLERR)) != 0;
    }
}

Status SerialPort::suit_line(LineState& line) {
    if (line.baud_rate == baud_rate_) return {};
    line.changing_speed();
    KX_TRY(set_baud_rate(fd_, baud_rate_));
    line.speed_set(baud_rate_);
    return {};
}

Result<std::string> SerialPort::restore_settings(LineState& line) {
    settings_in_doubt_ = false;
    auto changed = changed_settings(fd_, baud_rate_);
    if (!changed || changed->empty()) return changed;
    line.changing_speed();  // the next request drops what came under the other settings
    KX_TRY(configure_raw_8n1(fd_, baud_rate_));
    line.speed_set(baud_rate_);
    return changed;
}

void SerialPort::discard_input() {
    // A failure here means the descriptor is gone; the next read reports it.
    (void)flush_input(fd_);
}

Status SerialPort::discard_all() {
    return flush_input_output(fd_);
}

}  // namespace kx::serial
