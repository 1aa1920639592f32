/*
 * Holds the arithmetic and word layouts of a firmware transfer, without any I/O. A transport's
 * chunk size feeds the padding, size limit and block functions, so one transfer must use the same
 * value throughout. That value must be even and not zero.
 */
#include "zelko/ota_protocol.hpp"

#include <algorithm>
#include <limits>

namespace kx::zelko {

namespace {

// Indexed by status code, so the unnamed codes 5 to 9 need their placeholders to keep the errors
// at 10 to 14.
constexpr const char* kStatusNames[] = {
    "Idle",
    "Ready",
    "Writing",
    "Write OK",
    "Finish",
    "Unknown",
    "Unknown",
    "Unknown",
    "Unknown",
    "Unknown",
    "ERR_SIZE (firmware size is 0)",
    "ERR_PACKET (packet size is 0 or exceeds limit)",
    "ERR_OVERFLOW (offset + packet > total size)",
    "ERR_TIMEOUT (flash write timeout)",
    "ERR_WRITE (flash write failed)",
};

constexpr std::uint32_t kMinLagLimit = 384;
constexpr std::uint64_t kMaxTotal = std::numeric_limits<std::uint32_t>::max();

}  // namespace

const char* ota_status_name(std::uint16_t status) {
    if (status >= std::size(kStatusNames)) return "Unknown";
    return kStatusNames[status];
}

OtaTransport ota_transport(bool canfd) {
    const std::uint32_t chunk = canfd ? 46 : 128;
    // Three chunks are 138 bytes on CAN FD and 384 on Modbus, so both transports end up with a lag
    // limit of 384.
    return {chunk, canfd ? 2048u : 4096u, std::max(3 * chunk, kMinLagLimit)};
}

std::optional<std::uint32_t> ota_padded_total(std::uint64_t size, std::uint32_t chunk) {
    // With size 100 and chunk 46, (100 + 45) / 46 gives 3 chunks, so 138 bytes.
    const std::uint64_t total = (size + chunk - 1) / chunk * chunk;
    if (total > kMaxTotal) return std::nullopt;
    return static_cast<std::uint32_t>(total);
}

std::uint64_t ota_max_file_size(std::uint32_t chunk) {
    return kMaxTotal / chunk * chunk;
}

std::vector<std::uint16_t> ota_chunk_block(std::span<const std::uint8_t> file, std::uint64_t pos,
                                           std::uint32_t chunk) {
    std::vector<std::uint8_t> bytes(chunk, 0);
    // A position at or past the end leaves the block's data all zeros, and the subtraction below
    // cannot wrap.
    if (pos < file.size()) {
        const auto length =
            static_cast<std::size_t>(std::min<std::uint64_t>(chunk, file.size() - pos));
        std::copy_n(file.begin() + static_cast<std::ptrdiff_t>(pos), length, bytes.begin());
    }
    std::vector<std::uint16_t> block{static_cast<std::uint16_t>(chunk), 0, 0, 0};
    block.reserve(4 + chunk / 2);
    for (std::size_t i = 0; i + 1 < bytes.size(); i += 2) {
        block.push_back(static_cast<std::uint16_t>(bytes[i] << 8 | bytes[i + 1]));
    }
    return block;
}

std::optional<OtaStatusBlock> ota_status_block(std::span<const std::uint16_t> words) {
    if (words.size() < kOtaStatusBlockCount) return std::nullopt;
    // Words 1 and 2, the total size, are skipped. Offset words 0x0001 and 0x0200 give 0x10200, or
    // 66048; the cast widens the high word before the shift.
    return OtaStatusBlock{words[0], static_cast<std::uint32_t>(words[3]) << 16 | words[4]};
}

}  // namespace kx::zelko
