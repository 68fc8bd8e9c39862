#pragma once
// The two checksums of the T2-MI stream: CRC-32/MPEG-2 over every T2-MI
// packet and the DVB CRC-8 (polynomial 0xD5) over the baseband header.

#include <cstddef>
#include <cstdint>

// CRC-32/MPEG-2: polynomial 0x04C11DB7, initial value 0xFFFFFFFF, no
// reflection, no final XOR. Over data followed by its own CRC it gives 0.
uint32_t crc32Mpeg2(const uint8_t *data, size_t size);
// The same by table look-ups alone, whatever the processor offers.
uint32_t crc32Mpeg2Tables(const uint8_t *data, size_t size);
// crc32Mpeg2 folds with carry-less multiplication on this processor
// (x86-64 with PCLMULQDQ, AArch64 with PMULL); otherwise it uses the tables.
bool crc32Mpeg2Folds();

// CRC-8 with polynomial 0xD5, initial value 0, no reflection.
uint8_t crc8Dvb(const uint8_t *data, size_t size);
