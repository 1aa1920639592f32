// Only kernel headers here: <asm/termbits.h> and glibc's <termios.h> define the same names.
#include "serial/tty_ioctl.hpp"

#include <asm/ioctls.h>
#include <asm/termbits.h>
#include <fmt/format.h>
#include <linux/serial.h>
#include <sys/ioctl.h>

#include <cerrno>
#include <string>

#include "serial/os_error.hpp"

namespace kx::serial {

namespace {

constexpr const char* kSettingsNotApplied = "Settings did not apply correctly";

// Input processing that would alter or swallow bytes of a binary frame.
constexpr tcflag_t kRawInputClear =
    IGNBRK | BRKINT | PARMRK | ISTRIP | INLCR | IGNCR | ICRNL | IXON | IXOFF | IXANY | INPCK;
// With these on, the terminal could echo received bytes back to the device, hold input until a
// line end, or turn a control byte such as 0x03 into a signal.
constexpr tcflag_t kRawLocalClear = ECHO | ECHOE | ECHOK | ECHONL | ICANON | ISIG | IEXTEN;

// A signal can interrupt the call, which is then issued again. After any other failure errno is
// still that of the ioctl, as callers pass it straight to os_error.
int ioctl_retry(int fd, unsigned long request, void* arg) {
    int rc;
    do {
        rc = ::ioctl(fd, request, arg);
    } while (rc < 0 && errno == EINTR);
    return rc;
}

Result<termios2> get_termios2(int fd) {
    termios2 tio{};
    if (ioctl_retry(fd, TCGETS2, &tio) < 0) return os_error(errno);
    return tio;
}

// CSIZE is a field of several bits and CS5 is 0, so the size is compared as a whole value and not
// tested as a flag. CS8 takes the default branch.
int data_bits_of(tcflag_t cflag) {
    switch (cflag & CSIZE) {
        case CS5:
            return 5;
        case CS6:
            return 6;
        case CS7:
            return 7;
        default:
            return 8;
    }
}

// Any integer rate, input speed following the output speed (CIBAUD left as B0).
void put_speed(termios2& tio, std::uint32_t baud) {
    // BOTHER is a value within the CBAUD field, so the old rate bits must go first; left over,
    // they would select a different speed code. It tells the kernel to use the numbers in c_ispeed
    // and c_ospeed.
    tio.c_cflag &= ~(CBAUD | CIBAUD);
    tio.c_cflag |= BOTHER;
    tio.c_ispeed = baud;
    tio.c_ospeed = baud;
}

// A successful TCSETS2 does not prove the rate was taken, since a driver may settle on another. A
// failed read back also counts as not kept.
bool speed_kept(int fd, std::uint32_t baud) {
    auto applied = get_termios2(fd);
    return applied && applied->c_ospeed == baud && applied->c_ispeed == baud;
}

// Where the terminal's settings stand apart from raw 8N1 without flow control at `baud` with
// reads that never wait in the kernel: the names of what differs, empty when nothing does.
std::string differences(const termios2& got, std::uint32_t baud) {
    std::string found;
    const auto add = [&found](std::string what) {
        if (!found.empty()) found += ", ";
        found += what;
    };
    // Either direction off the rate is enough, but the text shows the output speed. A port at 9600
    // with RTS/CTS on, checked against 115200, gives "speed 9600 bit/s instead of 115200, flow
    // control on".
    if (got.c_ospeed != baud || got.c_ispeed != baud) {
        add(fmt::format("speed {} bit/s instead of {}", got.c_ospeed, baud));
    }
    // One comparison covers size, parity and stop bits: 7E1 and 8N2 both fail it.
    if ((got.c_cflag & (CSIZE | PARENB | CSTOPB)) != CS8) add("character format not 8N1");
    if ((got.c_cflag & (CREAD | CLOCAL)) != (CREAD | CLOCAL)) add("receiver or modem lines");
    // The XON/XOFF bits are masked out here because the next check reports them as flow control;
    // otherwise one change would be named twice.
    if ((got.c_iflag & kRawInputClear & ~(IXON | IXOFF | IXANY)) != 0 ||
        (got.c_oflag & OPOST) != 0 || (got.c_lflag & kRawLocalClear) != 0) {
        add("raw mode off");
    }
    if ((got.c_cflag & CRTSCTS) != 0 || (got.c_iflag & (IXON | IXOFF | IXANY)) != 0) {
        add("flow control on");
    }
    // With VMIN 0 a read that finds nothing can return 0 instead of failing with EAGAIN, so these
    // values count although they alter no byte.
    if (got.c_cc[VMIN] != 1 || got.c_cc[VTIME] != 0) {
        add(fmt::format("VMIN {} / VTIME {} instead of 1 / 0", got.c_cc[VMIN], got.c_cc[VTIME]));
    }
    return found;
}

}  // namespace

Status configure_raw_8n1(int fd, std::uint32_t baud) {
    auto current = get_termios2(fd);
    if (!current) return std::move(current).error();
    // Starts from the current settings, so flags and control characters not touched below keep
    // their values.
    termios2 tio = *current;

    tio.c_iflag &= ~kRawInputClear;
    tio.c_oflag &= ~OPOST;
    tio.c_lflag &= ~kRawLocalClear;
    // HUPCL stays as it was: the DTR line is left alone.
    tio.c_cflag &= ~(CSIZE | PARENB | PARODD | CMSPAR | CSTOPB | CRTSCTS);
    tio.c_cflag |= CS8 | CREAD | CLOCAL;
    put_speed(tio, baud);
    // VMIN 1 / VTIME 0: a non-blocking read with nothing waiting fails with EAGAIN.
    tio.c_cc[VMIN] = 1;
    tio.c_cc[VTIME] = 0;

    // TCSETS2 acts at once: it neither waits for unsent output nor drops received input.
    if (ioctl_retry(fd, TCSETS2, &tio) < 0) return os_error(errno);

    // The call can succeed when only part of the request took effect. The result is therefore
    // judged by the same comparison that changed_settings uses later.
    auto applied = get_termios2(fd);
    if (!applied) return std::move(applied).error();
    if (!differences(*applied, baud).empty()) return Error::runtime(kSettingsNotApplied);
    return {};
}

Result<std::string> changed_settings(int fd, std::uint32_t baud) {
    auto tio = get_termios2(fd);
    if (!tio) return std::move(tio).error();
    return differences(*tio, baud);
}

// The other settings are written back as just read, so changes by another program survive this
// call, and only the speed is verified.
Status set_baud_rate(int fd, std::uint32_t baud) {
    auto tio = get_termios2(fd);
    if (!tio) return std::move(tio).error();
    put_speed(*tio, baud);
    if (ioctl_retry(fd, TCSETS2, &*tio) < 0) return os_error(errno);
    if (!speed_kept(fd, baud)) return Error::runtime(kSettingsNotApplied);
    return {};
}

Result<TtySettings> read_tty_settings(int fd) {
    auto tio = get_termios2(fd);
    if (!tio) return std::move(tio).error();
    TtySettings s;
    s.input_baud = tio->c_ispeed;
    s.output_baud = tio->c_ospeed;
    s.data_bits = data_bits_of(tio->c_cflag);
    s.parity = (tio->c_cflag & PARENB) != 0;
    s.two_stop_bits = (tio->c_cflag & CSTOPB) != 0;
    s.rts_cts = (tio->c_cflag & CRTSCTS) != 0;
    // Software flow control in one direction is enough to give true.
    s.xon_xoff = (tio->c_iflag & (IXON | IXOFF)) != 0;
    s.receiver_enabled = (tio->c_cflag & CREAD) != 0;
    s.modem_lines_ignored = (tio->c_cflag & CLOCAL) != 0;
    s.raw = (tio->c_lflag & (ICANON | ECHO | ISIG)) == 0 && (tio->c_oflag & OPOST) == 0;
    return s;
}

// Both requests take no argument, hence the null pointer.
Status set_exclusive_mode(int fd, bool exclusive) {
    if (ioctl_retry(fd, exclusive ? TIOCEXCL : TIOCNXCL, nullptr) < 0) return os_error(errno);
    return {};
}

// TIOCSSERIAL writes the whole structure, so it is read first and only the one flag is added. When
// the flag is already set, nothing is written.
Status enable_low_latency(int fd) {
    serial_struct ss{};
    if (ioctl_retry(fd, TIOCGSERIAL, &ss) < 0) return os_error(errno);
    if ((static_cast<unsigned>(ss.flags) & ASYNC_LOW_LATENCY) != 0) return {};
    ss.flags = static_cast<int>(static_cast<unsigned>(ss.flags) | ASYNC_LOW_LATENCY);
    if (ioctl_retry(fd, TIOCSSERIAL, &ss) < 0) return os_error(errno);
    return {};
}

Status flush_input(int fd) {
    // TCFLSH takes its queue selector by value, not by pointer.
    if (::ioctl(fd, TCFLSH, TCIFLUSH) < 0) return os_error(errno);
    return {};
}

// TCIOFLUSH empties both queues in one call and, as in flush_input, is passed by value.
Status flush_input_output(int fd) {
    if (::ioctl(fd, TCFLSH, TCIOFLUSH) < 0) return os_error(errno);
    return {};
}

}  // namespace kx::serial
