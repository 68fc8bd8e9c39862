#include "simulatedfpga.h"

#include <algorithm>
#include <fstream>
#include <iterator>
#include <string>

namespace {

constexpr int donePin = 14;
constexpr int programPin = 101;

bool carriesSync(const std::vector<uint8_t> &bytes)
{
    return std::search(bytes.begin(), bytes.end(), std::begin(bitstreamSync), std::end(bitstreamSync)) != bytes.end();
}

} // namespace

SimulatedFpga::SimulatedFpga(const GpioSysfs &gpio, std::vector<uint8_t> bitstream)
    : m_gpio(gpio), m_bitstream(std::move(bitstream))
{
}

void SimulatedFpga::failTransfer(size_t index, bool taken)
{
    m_failing = true;
    m_failIndex = index;
    m_failTaken = taken;
}

int SimulatedFpga::transfer(int, const struct spi_ioc_transfer &transfer)
{
    const auto *tx = reinterpret_cast<const uint8_t *>(static_cast<uintptr_t>(transfer.tx_buf));
    Seen seen{std::vector<uint8_t>(tx, tx + transfer.len), transfer.speed_hz, transfer.bits_per_word,
              transfer.delay_usecs, transfer.cs_change};
    const bool fails = m_failing && m_transfers.size() == m_failIndex;
    m_transfers.push_back(seen);
    if (fails && !m_failTaken)
        return -1;

    // A configuration begins with the pulse; the writes to the program
    // pin's value file follow one another on one open file.
    if (m_received.empty() && fileText(m_gpio.valuePath(programPin)) != "101")
        return fails ? -1 : static_cast<int>(transfer.len);
    m_received.insert(m_received.end(), seen.bytes.begin(), seen.bytes.end());
    if (m_received == m_bitstream && carriesSync(m_received)) {
        std::ofstream done(m_gpio.valuePath(donePin), std::ios::trunc);
        done << "1\n";
    }
    return fails ? -1 : static_cast<int>(transfer.len);
}

uint32_t versionWord(unsigned day, unsigned month, unsigned year, unsigned hour, unsigned minute, unsigned second)
{
    return day << 27 | month << 23 | (year - 2000) << 17 | hour << 12 | minute << 6 | second;
}

std::vector<uint8_t> makeBitfile(size_t size, size_t syncAt, size_t axssAt, uint32_t word)
{
    // Filler that holds neither pattern, like the configuration words.
    std::vector<uint8_t> bytes(size, 0x20);
    const std::string header = "Z540MQX;UserID=0XFFFFFFFF";
    std::copy_n(header.begin(), std::min(header.size(), size), bytes.begin());
    auto place = [&bytes](size_t at, const std::vector<uint8_t> &piece) {
        for (size_t i = 0; i < piece.size() && at + i < bytes.size(); ++i)
            bytes[at + i] = piece[i];
    };
    if (syncAt != std::string::npos)
        place(syncAt, std::vector<uint8_t>(std::begin(bitstreamSync), std::end(bitstreamSync)));
    if (axssAt != std::string::npos)
        place(axssAt, {0x30, 0x01, 0xA0, 0x01, static_cast<uint8_t>(word >> 24), static_cast<uint8_t>(word >> 16),
                       static_cast<uint8_t>(word >> 8), static_cast<uint8_t>(word)});
    return bytes;
}
