#pragma once

#include "gpiosysfs.h"

#include <cstddef>
#include <cstdint>
#include <vector>

#include <linux/spi/spidev.h>

// An FPGA behind the SPI seam. Its done pin (the value file of GPIO 14 in
// a GpioSysfs) turns "1" only when the program pin was pulsed 1, 0, 1 and
// then the whole of its bitstream arrived, unchanged and carrying the sync
// word; anything short or different leaves it "0".
class SimulatedFpga {
public:
    SimulatedFpga(const GpioSysfs &gpio, std::vector<uint8_t> bitstream);

    // The seam: takes one transfer. Returns its length, or -1 for the
    // transfer set to fail.
    int transfer(int fd, const struct spi_ioc_transfer &transfer);

    // The transfer of this 0-based index fails; with `taken`, its bytes
    // reached the FPGA all the same (the failure is the bus's report).
    void failTransfer(size_t index, bool taken);

    struct Seen {
        std::vector<uint8_t> bytes;
        uint32_t speedHz;
        uint8_t bitsPerWord;
        uint16_t delayUsecs;
        uint8_t csChange;
    };
    const std::vector<Seen> &transfers() const { return m_transfers; }
    const std::vector<uint8_t> &received() const { return m_received; }

private:
    const GpioSysfs &m_gpio;
    std::vector<uint8_t> m_bitstream;
    std::vector<uint8_t> m_received;
    std::vector<Seen> m_transfers;
    bool m_failing = false;
    size_t m_failIndex = 0;
    bool m_failTaken = false;
};

// The Xilinx sync pattern: a dummy word, then the sync word.
inline constexpr uint8_t bitstreamSync[] = {0xFF, 0xFF, 0xFF, 0xFF, 0xAA, 0x99, 0x55, 0x66};

// The 32-bit version word of a build date.
uint32_t versionWord(unsigned day, unsigned month, unsigned year, unsigned hour, unsigned minute, unsigned second);

// A bitfile of `size` bytes: filler, the sync pattern at `syncAt` (none
// when `syncAt` is npos), the AXSS packet header and `word` at `axssAt`
// (none when npos).
std::vector<uint8_t> makeBitfile(size_t size, size_t syncAt, size_t axssAt, uint32_t word);
