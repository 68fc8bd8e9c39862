#include "plugin/t2micrc.h"

#include <array>

namespace {

// Slicing-by-8: table k holds the CRC of a byte followed by k zero bytes,
// so eight input bytes are folded in with eight look-ups.
struct Crc32Tables {
    std::array<std::array<uint32_t, 256>, 8> t;
    Crc32Tables()
    {
        for (uint32_t i = 0; i < 256; ++i) {
            uint32_t crc = i << 24;
            for (int bit = 0; bit < 8; ++bit)
                crc = (crc & 0x80000000u) ? (crc << 1) ^ 0x04C11DB7u : crc << 1;
            t[0][i] = crc;
        }
        for (size_t k = 1; k < t.size(); ++k)
            for (uint32_t i = 0; i < 256; ++i)
                t[k][i] = (t[k - 1][i] << 8) ^ t[0][t[k - 1][i] >> 24];
    }
};

struct Crc8Table {
    std::array<uint8_t, 256> t;
    Crc8Table()
    {
        for (unsigned i = 0; i < 256; ++i) {
            unsigned crc = i;
            for (int bit = 0; bit < 8; ++bit)
                crc = (crc & 0x80) ? ((crc << 1) ^ 0xD5) & 0xff : (crc << 1) & 0xff;
            t[i] = static_cast<uint8_t>(crc);
        }
    }
};

const Crc32Tables crc32Tables;
const Crc8Table crc8Table;

uint32_t loadBigEndian32(const uint8_t *p)
{
    return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | uint32_t(p[3]);
}

} // namespace

uint32_t crc32Mpeg2(const uint8_t *data, size_t size)
{
    const auto &t = crc32Tables.t;
    uint32_t crc = 0xFFFFFFFFu;
    for (; size >= 8; data += 8, size -= 8) {
        uint32_t high = crc ^ loadBigEndian32(data);
        uint32_t low = loadBigEndian32(data + 4);
        crc = t[7][high >> 24] ^ t[6][(high >> 16) & 0xff] ^ t[5][(high >> 8) & 0xff] ^ t[4][high & 0xff] ^
              t[3][low >> 24] ^ t[2][(low >> 16) & 0xff] ^ t[1][(low >> 8) & 0xff] ^ t[0][low & 0xff];
    }
    for (; size > 0; ++data, --size)
        crc = (crc << 8) ^ t[0][(crc >> 24) ^ *data];
    return crc;
}

uint8_t crc8Dvb(const uint8_t *data, size_t size)
{
    uint8_t crc = 0;
    for (size_t i = 0; i < size; ++i)
        crc = crc8Table.t[crc ^ data[i]];
    return crc;
}
