#include "plugin/t2micrc.h"

#include "plugin/crc0x82608edb.h"

#include <array>

#if defined(__x86_64__)
#include <immintrin.h>
#elif defined(__aarch64__)
#include <arm_neon.h>
#include <sys/auxv.h>
#endif

namespace {

// Slicing-by-8: table k holds the CRC of a byte followed by k zero bytes,
// so eight input bytes are folded in with eight look-ups.
struct Crc32Tables {
    std::array<std::array<uint32_t, 256>, 8> t;
    Crc32Tables()
    {
        t[0] = crc0x82608EDB;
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

uint32_t crc32Table(uint32_t crc, const uint8_t *data, size_t size)
{
    const auto &t = crc32Tables.t;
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

#if defined(__x86_64__) || defined(__aarch64__)
// Folding with carry-less multiplication. The message is read as one
// polynomial, first byte highest. A 128-bit accumulator X = H x^64 + L
// moved n bits on is congruent to H (x^(n+64) mod P) + L (x^n mod P),
// which fits in 128 bits again; eight accumulators run side by side over
// 128-byte blocks. What is left is 16 bytes whose table CRC, from 0, is the
// CRC of everything folded into them.

// x^n mod P, for P = x^32 + 0x04C11DB7.
uint64_t xPowerMod(unsigned n)
{
    uint64_t r = 1;
    for (unsigned i = 0; i < n; ++i) {
        r <<= 1;
        if (r & (uint64_t(1) << 32))
            r ^= 0x104C11DB7u;
    }
    return r;
}

const uint64_t fold128High = xPowerMod(128 + 64), fold128Low = xPowerMod(128);
const uint64_t fold1024High = xPowerMod(1024 + 64), fold1024Low = xPowerMod(1024);
#endif

#if defined(__x86_64__)

inline __attribute__((target("pclmul,ssse3"), always_inline)) __m128i load(const uint8_t *data)
{
    const __m128i reverse = _mm_set_epi8(0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15);
    return _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i *>(data)), reverse);
}

inline __attribute__((target("pclmul,ssse3"), always_inline)) __m128i fold(__m128i x, __m128i constants, __m128i next)
{
    return _mm_xor_si128(_mm_xor_si128(_mm_clmulepi64_si128(x, constants, 0x11), _mm_clmulepi64_si128(x, constants, 0x00)),
                         next);
}

// Needs size >= 128.
__attribute__((target("pclmul,ssse3"))) uint32_t crc32Folding(uint32_t crc, const uint8_t *data, size_t size)
{
    const size_t block = 8 * 16;
    const __m128i by128 = _mm_set_epi64x(int64_t(fold128High), int64_t(fold128Low));
    const __m128i by1024 = _mm_set_epi64x(int64_t(fold1024High), int64_t(fold1024Low));
    // Eight lanes written out, so that they stay in registers. The initial
    // value goes into the first four bytes.
    __m128i a0 = _mm_xor_si128(load(data), _mm_set_epi32(int(crc), 0, 0, 0));
    __m128i a1 = load(data + 16), a2 = load(data + 32), a3 = load(data + 48);
    __m128i a4 = load(data + 64), a5 = load(data + 80), a6 = load(data + 96), a7 = load(data + 112);
    data += block;
    size -= block;
    for (; size >= block; data += block, size -= block) {
        a0 = fold(a0, by1024, load(data));
        a1 = fold(a1, by1024, load(data + 16));
        a2 = fold(a2, by1024, load(data + 32));
        a3 = fold(a3, by1024, load(data + 48));
        a4 = fold(a4, by1024, load(data + 64));
        a5 = fold(a5, by1024, load(data + 80));
        a6 = fold(a6, by1024, load(data + 96));
        a7 = fold(a7, by1024, load(data + 112));
    }
    __m128i x = fold(a0, by128, a1);
    for (__m128i next : {a2, a3, a4, a5, a6, a7})
        x = fold(x, by128, next);
    for (; size >= 16; data += 16, size -= 16)
        x = fold(x, by128, load(data));
    alignas(16) uint8_t rest[16];
    const __m128i reverse = _mm_set_epi8(0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15);
    _mm_store_si128(reinterpret_cast<__m128i *>(rest), _mm_shuffle_epi8(x, reverse));
    return crc32Table(crc32Table(0, rest, sizeof rest), data, size);
}

const bool haveFolding = [] {
    __builtin_cpu_init();
    return __builtin_cpu_supports("pclmul") && __builtin_cpu_supports("ssse3");
}();
#elif defined(__aarch64__)
// The same fold with the crypto extension's 64-bit polynomial multiply. A
// 128-bit value is held as two 64-bit lanes, the high half (the first
// eight bytes of the message) in lane 1.

inline __attribute__((target("+crypto"), always_inline)) uint64x2_t load(const uint8_t *data)
{
    const uint8x16_t halvesReversed = vrev64q_u8(vld1q_u8(data));
    return vreinterpretq_u64_u8(vextq_u8(halvesReversed, halvesReversed, 8));
}

inline __attribute__((target("+crypto"), always_inline)) uint64x2_t fold(uint64x2_t x, uint64x2_t constants,
                                                                        uint64x2_t next)
{
    const poly128_t high = vmull_high_p64(vreinterpretq_p64_u64(x), vreinterpretq_p64_u64(constants));
    const poly128_t low = vmull_p64(vgetq_lane_u64(x, 0), vgetq_lane_u64(constants, 0));
    return veorq_u64(veorq_u64(vreinterpretq_u64_p128(high), vreinterpretq_u64_p128(low)), next);
}

uint64x2_t pair(uint64_t high, uint64_t low)
{
    return vcombine_u64(vcreate_u64(low), vcreate_u64(high));
}

// Needs size >= 128.
__attribute__((target("+crypto"))) uint32_t crc32Folding(uint32_t crc, const uint8_t *data, size_t size)
{
    const size_t block = 8 * 16;
    const uint64x2_t by128 = pair(fold128High, fold128Low);
    const uint64x2_t by1024 = pair(fold1024High, fold1024Low);
    // The initial value goes into the first four bytes.
    uint64x2_t a0 = veorq_u64(load(data), pair(uint64_t(crc) << 32, 0));
    uint64x2_t a1 = load(data + 16), a2 = load(data + 32), a3 = load(data + 48);
    uint64x2_t a4 = load(data + 64), a5 = load(data + 80), a6 = load(data + 96), a7 = load(data + 112);
    data += block;
    size -= block;
    for (; size >= block; data += block, size -= block) {
        a0 = fold(a0, by1024, load(data));
        a1 = fold(a1, by1024, load(data + 16));
        a2 = fold(a2, by1024, load(data + 32));
        a3 = fold(a3, by1024, load(data + 48));
        a4 = fold(a4, by1024, load(data + 64));
        a5 = fold(a5, by1024, load(data + 80));
        a6 = fold(a6, by1024, load(data + 96));
        a7 = fold(a7, by1024, load(data + 112));
    }
    uint64x2_t x = fold(a0, by128, a1);
    for (uint64x2_t next : {a2, a3, a4, a5, a6, a7})
        x = fold(x, by128, next);
    for (; size >= 16; data += 16, size -= 16)
        x = fold(x, by128, load(data));
    // Back to bytes, first byte highest: the reverse of load().
    const uint8x16_t bytes = vreinterpretq_u8_u64(x);
    uint8_t rest[16];
    vst1q_u8(rest, vrev64q_u8(vextq_u8(bytes, bytes, 8)));
    return crc32Table(crc32Table(0, rest, sizeof rest), data, size);
}

const bool haveFolding = (getauxval(AT_HWCAP) & HWCAP_PMULL) != 0;
#endif

} // namespace

uint32_t crc32Mpeg2Tables(const uint8_t *data, size_t size)
{
    return crc32Table(0xFFFFFFFFu, data, size);
}

bool crc32Mpeg2Folds()
{
#if defined(__x86_64__) || defined(__aarch64__)
    return haveFolding;
#else
    return false;
#endif
}

uint32_t crc32Mpeg2(const uint8_t *data, size_t size)
{
#if defined(__x86_64__) || defined(__aarch64__)
    if (haveFolding && size >= 128)
        return crc32Folding(0xFFFFFFFFu, data, size);
#endif
    return crc32Table(0xFFFFFFFFu, data, size);
}

uint8_t crc8Dvb(const uint8_t *data, size_t size)
{
    uint8_t crc = 0;
    for (size_t i = 0; i < size; ++i)
        crc = crc8Table.t[crc ^ data[i]];
    return crc;
}
