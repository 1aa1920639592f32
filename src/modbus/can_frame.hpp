// One CAN FD frame as the receive side hands it over: identifier and data bytes. The pair
// (0, no data) means that no answer came.
#pragma once

#include <cstdint>
#include <vector>

namespace kx::modbus {

struct CanFrame {
    std::uint32_t can_id = 0;
    std::vector<std::uint8_t> data;
};

}  // namespace kx::modbus
