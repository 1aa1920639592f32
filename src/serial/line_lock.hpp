// One line, one exchange at a time. Every opener of the same serial device in the process (two
// contexts on one port, one context per hand on one RS-485 line, discovery walking a port in use)
// shares one Line: a first-come-first-served lock that each exchange holds from the wait for a
// quiet line to the end of its reply, and the state of the line that the lock guards. A reply so
// always answers the request of the one exchange on the line. Whatever changes the device's
// settings (an opener configuring it, an exchange setting its own speed) holds the lock too, so
// that no exchange of another opener is on the line meanwhile.
//
// A device is known by what it is, not by the path that named it: a character device by its
// device number, anything else by its file system and inode. The registry of lines keeps a line
// while some opener or exchange holds it, and after the last one lets go while a mark of a late
// reply on it still owes its quiet time (late_replies.hpp): an opener of the device then finds
// the line as it was left. A line that nobody holds and whose marks' quiet times have all ended
// goes.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "serial/late_replies.hpp"
#include "utils/result.hpp"
#include "utils/runtime/clock.hpp"
#include "utils/runtime/fifo_mutex.hpp"
#include "utils/runtime/stop_token.hpp"

struct stat;

namespace kx::serial {

// What the exchanges on one line hand on to each other.
struct LineState {
    // The marks of replies of exchanges given up on the line, at whatever speed, that may still
    // come; while one stands, the line may hold stale input too (late_replies.hpp).
    LateReplies late_replies;
    // Whether the next request flushes the port's input once its speed is set and what waits on
    // the line is read away: the line changed under its input since the last request (it was
    // opened or set to other settings).
    bool flush_due = true;
    // The speed the device is set to, in bit/s; 0 before an opener set one. Openers of one
    // device may want different speeds: each exchange sets its own under its turn.
    std::uint32_t baud_rate = 0;

    // The device is about to be set to other settings: until speed_set(), it stands at no speed
    // anyone wants. The marks stay (late_replies.hpp says why).
    void changing_speed();
    // The device now stands at `baud`.
    void speed_set(std::uint32_t baud) { baud_rate = baud; }
};

// The identity of a device.
struct DeviceKey {
    bool character_device = false;
    dev_t device = 0;  // st_rdev of a character device, else st_dev
    ino_t inode = 0;   // 0 for a character device
    bool operator==(const DeviceKey&) const = default;
};
DeviceKey device_key(const struct stat& st);
// The identity of the device the path names (through links), as an opener of it finds it; none
// when the path cannot be looked at.
std::optional<DeviceKey> device_key_of_path(const std::string& path);

class Line;

// One exchange's hold on its line: the lock, and the line's state while it holds it.
class LineTurn {
public:
    LineState& operator*() const { return *guard_; }
    LineState* operator->() const { return &*guard_; }
    // Asks to be told whenever another opener waits for the line during this turn.
    void notify_contention(std::weak_ptr<rt::ContentionHook> hook) const {
        guard_.notify_contention(std::move(hook));
    }

private:
    friend class SharedLine;
    LineTurn(std::shared_ptr<Line> line, rt::FifoMutex<LineState>::Guard guard);

    std::shared_ptr<Line> line_;  // outlives the guard
    rt::FifoMutex<LineState>::Guard guard_;
};

// An opener's handle on its line.
class SharedLine {
public:
    // No line: every turn is refused (a closed port's client).
    SharedLine() = default;

    // The line of the device `fd` is open on, shared with its other openers in the process; a
    // line of its own when the descriptor cannot be looked at.
    static SharedLine of_descriptor(int fd);
    // The line of the device known as `key`.
    static SharedLine of_device(const DeviceKey& key);
    // A line shared with nobody (a stream that is no device, in tests).
    static SharedLine unshared();

    // Waits first come, first served (a stop point): Error::cancelled() when the token stops
    // first. Without a line, a runtime error.
    Result<LineTurn> take(const rt::StopToken& token) const;
    // Only when the line is free at once (never barges past a waiting opener).
    std::optional<LineTurn> try_take() const;

    bool shares_with(const SharedLine& other) const { return line_ && line_ == other.line_; }
    explicit operator bool() const { return line_ != nullptr; }

private:
    explicit SharedLine(std::shared_ptr<Line> line) : line_(std::move(line)) {}
    std::shared_ptr<Line> line_;
};

// How many devices have a line that an opener or exchange holds now (for tests and diagnostics).
std::size_t shared_line_count();
// How many devices the registry knows a line of, held or kept for a mark that still owes a quiet
// time (for tests).
std::size_t known_line_count();

}  // namespace kx::serial
