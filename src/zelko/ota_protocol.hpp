// The hand's firmware-update registers and the pure rules of the transfer: the device's status
// codes and their texts, the chunk size and flow-control window of each transport, the padded
// total, the chunk blocks and the status block.
//
// Registers (holding): 500 command (1 start, 3 finish, 4 abort), 501 status, 502..503 total size
// (high, low), 504..505 the bytes the device has taken (high, low), 506 the first word of every
// chunk block (the chunk size), 508 the target, 510 on the chunk's data.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "proto/zelko/reg_addr_tavi3.hpp"

namespace kx::zelko {

inline constexpr auto kOtaCmdRegister = static_cast<std::uint16_t>(proto::RegAddrTavi3::OtaCmd);
inline constexpr auto kOtaStatusRegister =
    static_cast<std::uint16_t>(proto::RegAddrTavi3::OtaStatus);
inline constexpr auto kOtaTotalSizeRegister =
    static_cast<std::uint16_t>(proto::RegAddrTavi3::OtaTotalSizeH);
inline constexpr auto kOtaBlockRegister =
    static_cast<std::uint16_t>(proto::RegAddrTavi3::OtaPacketSize);
inline constexpr auto kOtaTargetRegister =
    static_cast<std::uint16_t>(proto::RegAddrTavi3::OtaTarget);
// Status, total size and device offset, read as one block.
inline constexpr std::uint16_t kOtaStatusBlockCount = 5;

enum class OtaCommand : std::uint16_t { Start = 1, Finish = 3, Abort = 4 };

inline constexpr std::uint16_t kOtaStatusIdle = 0;
inline constexpr std::uint16_t kOtaStatusReady = 1;
// From here on a status is a device error.
inline constexpr std::uint16_t kOtaFirstErrorStatus = 10;

// The status's text in messages: "Idle", "Ready", ..., "ERR_WRITE (flash write failed)";
// "Unknown" for 5..9 and above 14.
const char* ota_status_name(std::uint16_t status);

// During the transfer 1..9 are healthy; 0 means the device was reset, 10 and above an error.
inline bool ota_status_healthy(std::uint16_t status) {
    return status != kOtaStatusIdle && status < kOtaFirstErrorStatus;
}

// What one transport carries: file bytes per chunk, bytes sent ahead of the device's offset
// before the transfer waits for it, and how far behind a periodic check lets the device be.
struct OtaTransport {
    std::uint32_t chunk;
    std::uint32_t window;
    std::uint32_t lag_limit;
};

// CAN FD: 46 bytes (a block of 27 registers, one frame), window 2048. Modbus RTU: 128 bytes (68
// registers), window 4096. Lag limit max(3 x chunk, 384).
OtaTransport ota_transport(bool canfd);

// `size` rounded up to a multiple of `chunk`, or nothing when that does not fit the 32 bits the
// device's size registers hold.
std::optional<std::uint32_t> ota_padded_total(std::uint64_t size, std::uint32_t chunk);

// The largest file the transport can carry (its padded total still fits 32 bits).
std::uint64_t ota_max_file_size(std::uint32_t chunk);

// The block written at 506 for the chunk at `pos`: [chunk, 0, 0, 0], then the chunk's bytes two
// to a word, high byte first, zeros past the end of the file.
std::vector<std::uint16_t> ota_chunk_block(std::span<const std::uint8_t> file, std::uint64_t pos,
                                           std::uint32_t chunk);

struct OtaStatusBlock {
    std::uint16_t status;
    std::uint32_t offset;  // the bytes the device has taken
};

// Nothing for a reply of fewer than 5 words.
std::optional<OtaStatusBlock> ota_status_block(std::span<const std::uint16_t> words);

}  // namespace kx::zelko
