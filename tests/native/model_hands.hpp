// What the model tests of the links share: hands on a bus that hear their own id and, some of
// them, the broadcast id; the requests they are asked, and the words by which every reply tells
// which hand sent it to which request, so that each outcome tells what it took.
#pragma once

#include <cstddef>
#include <cstdint>
#include <sstream>
#include <string>
#include <vector>

#include "modbus/rtu_frame.hpp"

namespace kx::test {

inline constexpr std::uint8_t kNobody = 9;  // an id no hand answers
inline constexpr std::uint16_t kProbeRegister = 108;

struct ModelHand {
    std::uint8_t id;
    bool answers_broadcast;
};

inline bool hears(const ModelHand& hand, std::uint8_t slave) {
    return slave == hand.id || (slave == 0 && hand.answers_broadcast);
}

enum class Kind { Read, ReadInput, Write, Probe, Identity, BlockRead, BlockWrite };

inline const char* name_of(Kind kind) {
    switch (kind) {
        case Kind::Read:
            return "read of the probe's shape";
        case Kind::ReadInput:
            return "read of two input registers";
        case Kind::Write:
            return "write";
        case Kind::Probe:
            return "presence probe";
        case Kind::Identity:
            return "identity read";
        case Kind::BlockRead:
            return "read of many registers";
        case Kind::BlockWrite:
            return "write of many registers";
    }
    return "?";
}

// The request of a kind, the `seq`th of its schedule: a write's value tells it too.
inline modbus::Request request_of(Kind kind, std::size_t seq) {
    switch (kind) {
        case Kind::ReadInput:
            return modbus::ReadInputRegisters{50, 2};
        case Kind::Write:
            return modbus::WriteSingleRegister{200, static_cast<std::uint16_t>(seq + 1)};
        case Kind::BlockRead:
            // 2 to 29 registers: one frame, whose reply differs in length with the count.
            return modbus::ReadHoldingRegisters{300, static_cast<std::uint16_t>(2 + seq * 5 % 28)};
        case Kind::BlockWrite:
            return modbus::WriteMultipleRegisters{
                400, std::vector<std::uint16_t>(2 + seq * 7 % 26, static_cast<std::uint16_t>(seq))};
        default:
            return modbus::ReadHoldingRegisters{kProbeRegister, 1};
    }
}

// The word a hand's read reply carries: which request it answers and which hand sent it.
inline std::uint16_t word_of(std::size_t seq, std::size_t hand) {
    return static_cast<std::uint16_t>(0x4000 | (seq << 2) | hand);
}

// What a read asked of whom, as far as judging what it took goes.
struct Asking {
    Kind kind;
    std::uint8_t slave;
};

// Whether the words a read took answer the `seq`th of `asked`: its own reply from a hand that
// heard it, or, for a presence probe, another probe's reply from a hand it asked (a true answer
// to it: the hand is there).
inline bool own_words(const std::vector<ModelHand>& hands, const std::vector<Asking>& asked,
                      std::size_t seq, const std::vector<std::uint16_t>& words) {
    if (words.empty() || words.front() < 0x4000) return false;
    const std::size_t replied = (words.front() & 0x3FFF) >> 2;
    const std::size_t hand = words.front() & 3;
    if (hand >= hands.size() || replied >= asked.size()) return false;
    const Asking& a = asked[seq];
    if (a.kind != Kind::Probe) return replied == seq && hears(hands[hand], a.slave);
    return asked[replied].kind == Kind::Probe && hears(hands[hand], asked[replied].slave) &&
           (a.slave == 0 || a.slave == hands[hand].id);
}

// Who sent the reply a read took, and to which request.
inline std::string taken_words(const std::vector<std::uint16_t>& words) {
    if (words.empty()) return "a write's echo";
    std::ostringstream said;
    said << "the reply of hand " << (words.front() & 3) << " to request #"
         << ((words.front() & 0x3FFF) >> 2);
    return said.str();
}

}  // namespace kx::test
