// Terminal ioctls on an open serial descriptor. The implementation talks to the kernel through
// termios2 (so any integer baud rate works) and must not see <termios.h>, whose struct termios
// clashes with the kernel's; this header therefore exposes only plain types.
#pragma once

#include <cstdint>
#include <string>

#include "utils/result.hpp"

namespace kx::serial {

// What the terminal reports about itself; used to check that settings were kept.
struct TtySettings {
    std::uint32_t input_baud = 0;
    std::uint32_t output_baud = 0;
    int data_bits = 0;
    bool parity = false;
    bool two_stop_bits = false;
    bool rts_cts = false;
    bool xon_xoff = false;
    bool receiver_enabled = false;
    bool modem_lines_ignored = false;
    bool raw = false;  // no canonical mode, echo, signals or output processing
};

// Raw 8N1 without flow control at `baud` (any integer), receiver on, modem lines ignored, reads
// that never wait in the kernel. Reads the settings back and fails with "Settings did not apply
// correctly" when the terminal did not keep them.
Status configure_raw_8n1(int fd, std::uint32_t baud);

// What another program changed of the settings configure_raw_8n1 made at `baud`: the names of
// what differs (speed, character format, raw mode, flow control, VMIN/VTIME), empty when
// nothing does.
Result<std::string> changed_settings(int fd, std::uint32_t baud);

// Only the rate, both ways, the other settings unchanged; "Settings did not apply correctly" when
// the terminal did not keep it.
Status set_baud_rate(int fd, std::uint32_t baud);

Result<TtySettings> read_tty_settings(int fd);

// The terminal's exclusive mode (TIOCEXCL / TIOCNXCL): further opens fail with EBUSY.
Status set_exclusive_mode(int fd, bool exclusive);

// Sets ASYNC_LOW_LATENCY in the driver's serial_struct unless it is already set. The error is the
// failing ioctl's system error (a pseudo-terminal has no serial_struct).
Status enable_low_latency(int fd);

// Drops bytes received but not yet read.
Status flush_input(int fd);

// Drops unread input and unsent output.
Status flush_input_output(int fd);

}  // namespace kx::serial
