/* The Modbus RTU CRC-16 of the benchmark's C programs (independent of the kit's own). */
#pragma once

#include <stddef.h>
#include <stdint.h>

static inline uint16_t crc16(const uint8_t *data, size_t length) {
    uint16_t crc = 0xFFFF;
    for (size_t i = 0; i < length; ++i) {
        crc ^= data[i];
        for (int bit = 0; bit < 8; ++bit) crc = (crc & 1) ? (crc >> 1) ^ 0xA001 : crc >> 1;
    }
    return crc;
}
