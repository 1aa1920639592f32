// An ordered stream of bytes read and written with deadlines: what a serial port offers to the
// protocol on top of it (the Modbus RTU client), and what tests script in place of a port.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

#include "utils/result.hpp"
#include "utils/runtime/clock.hpp"

namespace kx::serial {

struct LineState;

class ByteStream {
public:
    virtual ~ByteStream() = default;

    // Writes some of `bytes`, waiting for room until `deadline`; returns how many were taken
    // (0 when the deadline passed first). The client calls again for the rest.
    virtual Result<std::size_t> write(std::span<const std::uint8_t> bytes,
                                      rt::Clock::time_point deadline) = 0;

    // Waits until at least one byte is available or `deadline` passes, then reads what is there,
    // up to `buffer.size()` bytes. Returns 0 when the deadline passed with nothing to read. The
    // client calls it with short deadlines so that it can look at its stop token in between.
    virtual Result<std::size_t> read(std::span<std::uint8_t> buffer,
                                     rt::Clock::time_point deadline) = 0;

    // Drops every byte received and not yet read, so that a late answer to an abandoned request
    // is never taken for the answer to the next one.
    virtual void discard_input() = 0;

    // Before a request, under the line's turn: sets the line to the speed this stream's user
    // wants when it stands at another (and notes it in `line`). A stream with no speed of its own
    // has nothing to do.
    virtual Status suit_line(LineState& /*line*/) { return {}; }

    // Whether something the stream saw (a read of no byte that its own settings never give, or
    // input that was there unannounced) says another program may have changed its settings.
    virtual bool settings_in_doubt() const { return false; }
    // Input was there that a wait for it, ended by its time, had not reported: with the stream's
    // own settings a descriptor turns readable at the first byte, with a VMIN above 1 only once
    // that many wait. The settings are in doubt from then on.
    virtual void input_came_unannounced() {}
    // Under the line's turn: puts back the settings this stream's user made where another program
    // changed them (and notes it in `line`). What was changed, empty when nothing was. A stream
    // with no settings of its own has nothing to do.
    virtual Result<std::string> restore_settings(LineState& /*line*/) { return std::string(); }

    // The descriptor that turns readable when input arrives, for a caller that waits in an event
    // loop instead of in read(); -1 when the stream has none (or is closed).
    virtual int readable_fd() const { return -1; }

    // Ends the use of the stream (closes the port). Later reads and writes fail.
    virtual Status close() = 0;
};

}  // namespace kx::serial
