/*
 * Joins stale bytes from successive reads into frames, settles the marks of whole ones and keeps
 * an unfinished tail at the front of the buffer.
 */
#include "modbus/stale_frames.hpp"

#include <algorithm>

#include "modbus/reply_frame.hpp"

namespace kx::modbus {

bool StaleFrames::settle(std::span<const std::uint8_t> bytes, serial::LateReplies& marks,
                         rt::Clock::time_point at) {
    // Subtracting cannot wrap, as size_ stays within the buffer. With 515 bytes held, 6 more
    // exceed the 5 free and everything is dropped.
    if (bytes.size() > held_.size() - size_) {
        clear();
        return false;
    }
    std::copy(bytes.begin(), bytes.end(), held_.begin() + static_cast<std::ptrdiff_t>(size_));
    size_ += bytes.size();
    bool all_owed = true;
    std::size_t at_frame = 0;
    for (;;) {
        const std::span<const std::uint8_t> rest =
            std::span(held_).subspan(at_frame, size_ - at_frame);
        const std::optional<std::size_t> length = own_length(rest);
        if (!length || (*length != 0 && rest.size() >= *length && crc_fault(rest.first(*length)))) {
            // No reply begins so, or a frame broken on the line: noise, which may go on.
            clear();
            return false;
        }
        if (rest.empty() || *length == 0 || rest.size() < *length) break;
        // An unowed frame only spoils the answer; later frames are still settled.
        if (!marks.arrived(rest.front(), at)) all_owed = false;
        at_frame += *length;
    }
    // With a 7-byte frame and 3 bytes of the next, those 3 move to the front.
    std::copy(held_.begin() + static_cast<std::ptrdiff_t>(at_frame),
              held_.begin() + static_cast<std::ptrdiff_t>(size_), held_.begin());
    size_ -= at_frame;
    return all_owed && size_ == 0;
}

}  // namespace kx::modbus
