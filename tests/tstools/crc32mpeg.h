#pragma once

#include <cstddef>
#include <cstdint>

// CRC-32/MPEG-2 as the CRC_32 of PSI/SI sections: polynomial 0x04C11DB7,
// initial value 0xFFFFFFFF, no reflection, no final XOR. Over a whole
// section including its CRC_32 the result is 0.
uint32_t crc32Mpeg(const uint8_t *data, size_t size);
