#include "crc32mpeg.h"
#include "tsbuilder.h"

#include <gtest/gtest.h>

#include <string>

namespace {

TEST(Crc32Mpeg, CheckValues)
{
    const struct {
        std::string bytes;
        uint32_t crc;
    } cases[] = {
        {"123456789", 0x0376E6E7}, // the catalogue's check value of CRC-32/MPEG-2
        {"", 0xFFFFFFFF},          // the initial value, with no final XOR
        {std::string("\xFF\xFF\xFF\xFF", 4), 0x00000000}, // the initial value cancelled
    };
    for (const auto &c : cases)
        EXPECT_EQ(crc32Mpeg(reinterpret_cast<const uint8_t *>(c.bytes.data()), c.bytes.size()), c.crc)
            << "over '" << c.bytes << "'";
}

TEST(Crc32Mpeg, BuiltSectionsEndInTheirCrc)
{
    // The PAT of one program on PMT PID 0x1000 that muxers commonly send,
    // byte for byte with its CRC_32.
    const Bytes commonPat{0x00, 0xB0, 0x0D, 0x00, 0x01, 0xC1, 0x00, 0x00,
                          0x00, 0x01, 0xF0, 0x00, 0x2A, 0xB1, 0x04, 0xB2};
    EXPECT_EQ(TsBuilder::pat(1, {{1, 0x1000}}), commonPat);
    EXPECT_EQ(crc32Mpeg(commonPat.data(), commonPat.size()), 0u);

    const Bytes sdt = TsBuilder::sdt(tableIdSdtActual, 7, 8, {{1, 0x01, "Provider", "Name"}});
    EXPECT_EQ(crc32Mpeg(sdt.data(), sdt.size()), 0u);
}

} // namespace
