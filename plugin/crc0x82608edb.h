#pragma once
// The table of the most-significant-bit-first CRC-32 with the polynomial
// 0x04C11DB7 (CRC-32/MPEG-2), made at compile time: entry i is the
// remainder of the byte i placed in the top 8 bits of the register and
// shifted out. Every CRC-32/MPEG-2 of the daemon and of its plugin uses it.

#include <array>
#include <cstdint>

namespace crc32mpeg2 {

constexpr uint32_t polynomial = 0x04C11DB7u;

constexpr std::array<uint32_t, 256> makeTable()
{
    std::array<uint32_t, 256> table{};
    for (uint32_t i = 0; i < 256; ++i) {
        uint32_t crc = i << 24;
        for (int bit = 0; bit < 8; ++bit)
            crc = (crc & 0x80000000u) ? (crc << 1) ^ polynomial : crc << 1;
        table[i] = crc;
    }
    return table;
}

} // namespace crc32mpeg2

inline constexpr std::array<uint32_t, 256> crc0x82608EDB = crc32mpeg2::makeTable();
