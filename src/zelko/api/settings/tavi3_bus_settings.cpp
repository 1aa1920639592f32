/*
 * Translates between bit rates and register codes and builds and decodes the exchanges for a
 * hand's bus settings. One table per bus drives both directions: a write call looks up the code of
 * a rate, and a reply function extracts the word and looks up the rate of its code. The slave id
 * has no table and travels as a plain number. Nothing here sends a request; the write functions
 * return calls for the caller to carry out.
 */
#include "zelko/api/settings/tavi3_bus_settings.hpp"

#include <fmt/format.h>

#include <array>
#include <stdexcept>
#include <utility>

#include "zelko/api/motor/tavi3_block_addresses.hpp"

namespace kx::zelko {

namespace {

using proto::RegAddrTavi3;

// Each table serves both directions.
template <class Rate>
using CodeTable = std::array<std::pair<Rate, std::uint16_t>, 4>;

// A code is not its row's index: 5 Mbit/s sits in row 3 but has code 4. Lookups therefore compare
// the stored codes, and code 3 matches no row.
constexpr CodeTable<proto::Baudrate> kRs485Codes{{
    {proto::Baudrate::Baud1Mbps, 0},
    {proto::Baudrate::Baud2Mbps, 1},
    {proto::Baudrate::Baud3Mbps, 2},
    {proto::Baudrate::Baud5Mbps, 4},
}};

constexpr CodeTable<proto::BaudrateCAN> kCanFdCodes{{
    {proto::BaudrateCAN::Baud1Mbps, 0},
    {proto::BaudrateCAN::Baud2Mbps, 1},
    {proto::BaudrateCAN::Baud4Mbps, 2},
    {proto::BaudrateCAN::Baud5Mbps, 3},
}};

// Every member has a code; a value that is no member can only come from a cast inside the kit,
// which is a broken invariant and never reaches the hand.
template <class Rate>
std::uint16_t code_of(const CodeTable<Rate>& table, Rate rate) {
    for (const auto& [member, code] : table) {
        if (member == rate) return code;
    }
    throw std::logic_error(fmt::format("bit rate {} has no register code", fmt::underlying(rate)));
}

// Unlike an unknown rate in code_of, an unknown code comes from the hand, so it is an ordinary
// error and not an exception. `invalid` must be a format text that accepts one integer.
template <class Rate>
Result<Rate> rate_of(const CodeTable<Rate>& table, std::uint16_t code, const char* invalid) {
    for (const auto& [member, member_code] : table) {
        if (member_code == code) return member;
    }
    // The text arrives as a parameter and not as a constant, so fmt::runtime is needed; a
    // placeholder that doesn't fit would show up only when this line runs.
    return Error::runtime(fmt::format(fmt::runtime(invalid), code));
}

// A failed exchange keeps its own error; the `invalid` text appears only for a word that did
// arrive.
template <class Rate>
Result<Rate> rate_reply(const CodeTable<Rate>& table, Result<std::uint16_t> word,
                        const char* invalid) {
    if (!word.ok()) return std::move(word).error();
    return rate_of(table, *word, invalid);
}

constexpr const char* kInvalidRs485 = "Invalid RS485 baudrate register value: {}";
constexpr const char* kInvalidCanFd = "Invalid CANFD baudrate register value: {}";

}  // namespace

std::uint16_t rs485_baud_code(proto::Baudrate rate) {
    return code_of(kRs485Codes, rate);
}

std::uint16_t canfd_baud_code(proto::BaudrateCAN rate) {
    return code_of(kCanFdCodes, rate);
}

Result<proto::Baudrate> rs485_baudrate_of_code(std::uint16_t code) {
    return rate_of(kRs485Codes, code, kInvalidRs485);
}

Result<proto::BaudrateCAN> canfd_baudrate_of_code(std::uint16_t code) {
    return rate_of(kCanFdCodes, code, kInvalidCanFd);
}

modbus::RegisterCall rs485_baudrate_write_call(std::uint8_t slave_id, proto::Baudrate rate) {
    return modbus::write_single_call(slave_id, address_of(RegAddrTavi3::Rs485Baudrate),
                                     rs485_baud_code(rate), modbus::Delivery::Once);
}

modbus::RegisterCall canfd_baudrate_write_call(std::uint8_t slave_id, proto::BaudrateCAN rate) {
    return modbus::write_single_call(slave_id, address_of(RegAddrTavi3::CanFdBaudrate),
                                     canfd_baud_code(rate), modbus::Delivery::Once);
}

// The 8-bit id widens to a 16-bit word with a zero high byte, which slave_id_reply's mask gives
// back unchanged.
modbus::RegisterCall slave_id_write_call(std::uint8_t slave_id, std::uint8_t new_slave_id) {
    return modbus::write_single_call(slave_id, address_of(RegAddrTavi3::SlaveId), new_slave_id,
                                     modbus::Delivery::Once);
}

Result<proto::Baudrate> rs485_baudrate_reply(RegisterReply reply, const std::uint8_t& slave_id) {
    return rate_reply(kRs485Codes,
                      register_word<RegAddrTavi3::Rs485Baudrate>(std::move(reply), slave_id),
                      kInvalidRs485);
}

Result<proto::BaudrateCAN> canfd_baudrate_reply(RegisterReply reply, const std::uint8_t& slave_id) {
    return rate_reply(kCanFdCodes,
                      register_word<RegAddrTavi3::CanFdBaudrate>(std::move(reply), slave_id),
                      kInvalidCanFd);
}

Result<std::uint8_t> slave_id_reply(RegisterReply reply, const std::uint8_t& slave_id) {
    Result<std::uint16_t> word = register_word<RegAddrTavi3::SlaveId>(std::move(reply), slave_id);
    if (!word.ok()) return std::move(word).error();
    // The high byte is dropped without an error: a word of 0x0105 gives id 5.
    return static_cast<std::uint8_t>(*word & 0xFF);
}

}  // namespace kx::zelko
