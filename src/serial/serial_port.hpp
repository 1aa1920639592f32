// An open serial port: a non-blocking descriptor in raw 8N1 at any integer baud rate, read with
// deadlines through poll. It is the byte stream under the Modbus RTU client.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "serial/byte_stream.hpp"
#include "serial/line_lock.hpp"
#include "utils/result.hpp"
#include "utils/runtime/clock.hpp"
#include "utils/runtime/stop_token.hpp"

namespace kx::serial {

enum class Sharing {
    // Exclusive mode released, a shared advisory lock (flock) held: several programs may open
    // the port, one holding an exclusive flock keeps everyone else out.
    Shared,
    // The terminal's exclusive mode set: further opens fail with EBUSY (root excepted).
    Exclusive,
};

struct SerialSettings {
    std::uint32_t baud_rate = 0;
    Sharing sharing = Sharing::Shared;
};

class SerialPort final : public ByteStream {
public:
    using Clock = rt::Clock;

    // Opens `name` read-write, not as controlling terminal, close-on-exec and non-blocking, sets
    // raw 8N1 without flow control at the rate and applies the sharing. Errors carry the system's
    // text ("No such file or directory", "Permission denied", "Device or resource busy", ...),
    // "Settings did not apply correctly" or "Unable to acquire shared lock on serial port";
    // nothing stays open after a failure.
    //
    // A shared port takes its turn on the device's line (line_lock.hpp) to configure it, so that
    // no exchange of another opener is on the line while its settings change: a stop point, and
    // a stopped `token` gives Error::cancelled(). An exclusive port has no line.
    static Result<SerialPort> open(std::string_view name, const SerialSettings& settings,
                                   const rt::StopToken& token);

    SerialPort(SerialPort&& other) noexcept;
    SerialPort& operator=(SerialPort&& other) noexcept;
    SerialPort(const SerialPort&) = delete;
    SerialPort& operator=(const SerialPort&) = delete;
    ~SerialPort() override;

    // Writes what the driver takes now; when its buffer is full, waits for room until
    // `deadline`. Returns the number of bytes taken, 0 when the deadline passed first.
    Result<std::size_t> write(std::span<const std::uint8_t> bytes,
                              Clock::time_point deadline) override;

    // Writes every byte before `deadline`, else fails with "Operation timed out".
    Status write_all(std::span<const std::uint8_t> bytes, Clock::time_point deadline);

    // Returns the bytes that are already there or the first that arrive before `deadline` (at
    // least one), 0 when the deadline passes in silence (a deadline already past still takes
    // what is waiting). A hung-up or vanished device is an error; a read that finds no byte is
    // none, whatever VMIN another program set (the settings are in doubt then). A read that
    // finds bytes right after a wait of the read before ran out in silence finds them
    // unannounced (input_came_unannounced()): no system call more tells it.
    Result<std::size_t> read(std::span<std::uint8_t> buffer, Clock::time_point deadline) override;

    // Drops every byte received but not yet read (a late reply to an abandoned request).
    void discard_input() override;

    // Sets the device to this port's rate when the line stands at another.
    Status suit_line(LineState& line) override;

    bool settings_in_doubt() const override { return settings_in_doubt_; }
    void input_came_unannounced() override { settings_in_doubt_ = true; }
    Result<std::string> restore_settings(LineState& line) override;

    int readable_fd() const override { return fd_; }

    // Drops unread input and unsent output.
    Status discard_all();

    // Closes the descriptor and releases the lock; later calls fail with "Bad file descriptor".
    // Closing twice is harmless.
    Status close() override;

    int fd() const { return fd_; }
    const std::string& name() const { return name_; }
    std::uint32_t baud_rate() const { return baud_rate_; }
    // The line this port shares with the other openers of its device; none for an exclusive port.
    const SharedLine& line() const { return line_; }

private:
    SerialPort(int fd, std::string name, std::uint32_t baud_rate, SharedLine line);

    int fd_ = -1;
    std::string name_;
    std::uint32_t baud_rate_ = 0;
    SharedLine line_;
    bool settings_in_doubt_ = false;
    // The last read ended with a wait that its time ran out on, and no read has looked since.
    bool waited_in_vain_ = false;
};

}  // namespace kx::serial
