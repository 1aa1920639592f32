/*
 * Decides by the slave and master bytes of an identifier whether a frame answers a request, and
 * sets the pace of the receive loop. The low length byte is not compared, because a reply's length
 * may differ from its request's.
 */
#include "can/reply_matching.hpp"

#include <utility>

namespace kx::can {

bool exact_reply_match(std::uint32_t expected_id, std::uint32_t got_id) {
    return slave_of(got_id) == slave_of(expected_id) && master_of(got_id) == master_of(expected_id);
}

bool zqwl_reply_match(std::uint32_t expected_id, std::uint32_t got_id) {
    const std::uint8_t slave = slave_of(expected_id);
    const std::uint8_t master = master_of(got_id);
    return slave_of(got_id) == slave &&
           (master == 1 || master == master_of(expected_id) || master == slave);
}

int rx_attempts(bool dfu, int normal_attempts) {
    return dfu ? 200 : normal_attempts;
}

std::chrono::milliseconds rx_backoff(int attempt) {
    if (attempt < 5) return std::chrono::milliseconds(1);
    if (attempt < 10) return std::chrono::milliseconds(2);
    return std::chrono::milliseconds(3);
}

}  // namespace kx::can
