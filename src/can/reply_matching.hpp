// What the CAN FD adapters share on their receive side: the decomposition of an identifier, the
// rules by which a frame is accepted as the reply to a request, and the attempt counts and
// back-off sleeps of the receive loop (which is PollingCanFdAdapter's).
//
// There is no reader thread: a receive hook polls its device on the thread of the exchange,
// one bounded read per attempt, and sleeps only while it holds no lock.
#pragma once

#include <chrono>
#include <cstdint>
#include <vector>

namespace kx::can {

// Identifier bits 16..23 hold the slave id, bits 8..15 the master id, bits 0..7 the length of
// the unpadded Modbus frame.
constexpr std::uint8_t slave_of(std::uint32_t can_id) {
    return static_cast<std::uint8_t>((can_id >> 16) & 0xFF);
}
constexpr std::uint8_t master_of(std::uint32_t can_id) {
    return static_cast<std::uint8_t>((can_id >> 8) & 0xFF);
}

// A received identifier with this bit reports a bus error and is never a reply.
inline constexpr std::uint32_t kErrorFrameBit = 0x20000000;

// Veldlink and SocketCAN: the reply carries exactly the request's slave and master ids.
bool exact_reply_match(std::uint32_t expected_id, std::uint32_t got_id);

// ZQWL: the slave id must agree; the ZQWL firmware answers with master 1 or with the slave's own
// id as often as with the request's master id, so all three are accepted.
bool zqwl_reply_match(std::uint32_t expected_id, std::uint32_t got_id);

// Attempts of one receive call: 200 while a firmware transfer runs, else the adapter's own count.
int rx_attempts(bool dfu, int normal_attempts);

// Sleep after an attempt that brought no candidate: 1 ms for the first five, 2 ms for the next
// five, 3 ms from then on.
std::chrono::milliseconds rx_backoff(int attempt);
inline constexpr std::chrono::milliseconds kLongestRxBackoff{3};

// A candidate frame of a receive.
struct RxFrame {
    std::uint32_t can_id = 0;
    std::vector<std::uint8_t> data;
};

}  // namespace kx::can
