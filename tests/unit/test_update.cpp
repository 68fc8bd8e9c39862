// The update's CRC-32 and the size its argument announces.

#include "commands/uart_command.h"
#include "plugin/crc0x82608edb.h"
#include "plugin/t2micrc.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

namespace {

unsigned int crcOf(const std::string &text)
{
    return FAPI_SYS_CalculateCrc32(reinterpret_cast<const unsigned char *>(text.data()),
                                   static_cast<unsigned int>(text.size()), crc0x82608EDB.data());
}

// The register shifted out bit by bit, most significant first: what the
// table stands for.
uint32_t bitwiseCrc(const std::vector<uint8_t> &bytes)
{
    uint32_t crc = 0xFFFFFFFFu;
    for (uint8_t byte : bytes) {
        crc ^= uint32_t(byte) << 24;
        for (int bit = 0; bit < 8; ++bit)
            crc = (crc & 0x80000000u) ? (crc << 1) ^ 0x04C11DB7u : crc << 1;
    }
    return crc;
}

TEST(UpdateCrc, CheckValues)
{
    EXPECT_EQ(crcOf("123456789"), 0x0376E6E7u);
    EXPECT_EQ(crcOf("abc"), 0x9B73448Cu);
    EXPECT_EQ(crcOf(""), 0xFFFFFFFFu);
}

TEST(UpdateCrc, TableIsThePolynomialShiftedOut)
{
    EXPECT_EQ(crc0x82608EDB[0], 0u);
    EXPECT_EQ(crc0x82608EDB[1], 0x04C11DB7u);
    EXPECT_EQ(crc0x82608EDB[255], 0xB1F740B4u);
    for (uint32_t i = 0; i < 256; ++i) {
        uint32_t crc = i << 24;
        for (int bit = 0; bit < 8; ++bit)
            crc = (crc & 0x80000000u) ? (crc << 1) ^ 0x04C11DB7u : crc << 1;
        EXPECT_EQ(crc0x82608EDB[i], crc) << "entry " << i;
    }
}

// One CRC in the daemon: the update's and the T2-MI code's agree with the
// bit-by-bit register on packages of every length around the fast path's blocks.
TEST(UpdateCrc, AgreesWithTheStreamCrcAndTheRegister)
{
    std::mt19937 random(11);
    for (size_t size : {1u, 7u, 8u, 127u, 128u, 129u, 1000u, 4099u}) {
        std::vector<uint8_t> bytes(size);
        for (uint8_t &byte : bytes)
            byte = static_cast<uint8_t>(random());
        const unsigned int update =
            FAPI_SYS_CalculateCrc32(bytes.data(), static_cast<unsigned int>(size), crc0x82608EDB.data());
        EXPECT_EQ(update, bitwiseCrc(bytes)) << size << " bytes";
        EXPECT_EQ(update, crc32Mpeg2(bytes.data(), size)) << size << " bytes";
    }
}

struct SizeCase {
    const char *argument;
    bool fits;
    size_t bytes;
};

TEST(UpdateSize, ReadLikeADecimalAndBounded)
{
    const std::string limit = std::to_string(maxUpdatePackageBytes);
    const std::string beyond = std::to_string(maxUpdatePackageBytes + 1);
    const SizeCase cases[] = {
        {"300000\n", true, 300000},
        {"  \t42\r\n", true, 42},
        {"+17", true, 17},
        {"12abc", true, 12},
        {"0", true, 0},
        {"-0", true, 0},
        {"", false, 0},
        {"\n", false, 0},
        {"abc", false, 0},
        {"- 5", false, 0},
        {"+", false, 0},
        {"-5", false, 0},
        {"-2147483648", false, 0},
        {"2000000000", false, 0},
        {"99999999999999999999999999", false, 0},
        {limit.c_str(), true, static_cast<size_t>(maxUpdatePackageBytes)},
        {beyond.c_str(), false, 0},
    };
    for (const SizeCase &c : cases) {
        const UpdateSize size = UpdateSizeOf(c.argument);
        EXPECT_EQ(size.fits, c.fits) << "'" << c.argument << "'";
        EXPECT_EQ(size.bytes, c.bytes) << "'" << c.argument << "'";
    }
}

// The whole transfer is bounded by the package's time at the line's rate,
// with a margin: a full-rate sender always fits, a dripping one does not
// hold the loop for ever.
TEST(UpdateSize, TransferBoundFollowsTheSizeAtTheLinesRate)
{
    struct BoundCase {
        size_t bytes;
        long long atLeastMs, atMostMs;
    };
    const BoundCase cases[] = {
        {0, 20000, 20000},
        {10, 20000, 20010},
        // 1 MB: 87 s at 115200 baud.
        {1000000, 87000 + 20000, 2 * 87000 + 20000},
        // 32 MiB: some 49 minutes at 115200 baud.
        {static_cast<size_t>(maxUpdatePackageBytes), 2912000 + 20000, 2 * 2912000 + 20000},
    };
    for (const BoundCase &c : cases) {
        const long long bound = UpdateTransferLimitMs(c.bytes);
        EXPECT_GE(bound, c.atLeastMs) << c.bytes << " bytes";
        EXPECT_LE(bound, c.atMostMs) << c.bytes << " bytes";
    }
}

} // namespace
