// The console's decoding of the daemon's replies: tables built by hand,
// the real tables of the 5-program capture, damaged sections, and the
// binary and text replies.

#include "crc32mpeg.h"
#include "sectionreader.h"
#include "tsbuilder.h"
#include "tools/decode.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

namespace {

std::string text(const Bytes &bytes) { return std::string(bytes.begin(), bytes.end()); }

std::string decodeOne(const Bytes &bytes)
{
    size_t consumed = 0;
    return decode::section(bytes.data(), bytes.size(), &consumed);
}

std::string littleEndian(const std::vector<int32_t> &values)
{
    std::string bytes;
    for (int32_t value : values)
        for (int i = 0; i < 4; ++i)
            bytes += static_cast<char>((static_cast<uint32_t>(value) >> (8 * i)) & 0xff);
    return bytes;
}

TEST(ConsoleDecode, TablesBuiltByHand)
{
    const std::string pat = decodeOne(TsBuilder::pat(7, {{0, 0x10}, {1, 0x1000}, {2, 0x1100}}));
    EXPECT_NE(pat.find("PAT (table 0x00), transport stream 0x0007"), std::string::npos) << pat;
    EXPECT_NE(pat.find("CRC ok"), std::string::npos) << pat;
    EXPECT_NE(pat.find("network  PID 0x0010 (NIT)"), std::string::npos) << pat;
    EXPECT_NE(pat.find("program 2 PMT PID 0x1100"), std::string::npos) << pat;

    const std::string pmt = decodeOne(TsBuilder::pmt(2, 0x100, {{0x1b, 0x100}, {0x81, 0x101}, {0x02, 0x102}}));
    EXPECT_NE(pmt.find("program 2, PCR PID 0x0100"), std::string::npos) << pmt;
    EXPECT_NE(pmt.find("stream PID 0x0100 type 0x1b (H.264 video)"), std::string::npos) << pmt;
    EXPECT_NE(pmt.find("stream PID 0x0101 type 0x81 (AC-3 audio)"), std::string::npos) << pmt;
    EXPECT_NE(pmt.find("stream PID 0x0102 type 0x02 (MPEG-2 video)"), std::string::npos) << pmt;

    const std::string sdt = decodeOne(TsBuilder::sdt(tableIdSdtActual, 7, 0xff01, {{5, 0x01, "Prov", "News"}}));
    EXPECT_NE(sdt.find("service 5 \"News\" (digital television, type 0x01), provider \"Prov\""), std::string::npos)
        << sdt;

    // getnit? sends its sections one after the other.
    const Bytes nit0 = TsBuilder::nit(tableIdNitActual, 0x3001, "Net", {{7, 0xff01}}, 0, 1);
    const Bytes nit1 = TsBuilder::nit(tableIdNitActual, 0x3001, "Net", {{8, 0xff01}}, 1, 1);
    const std::string nit = decode::reply("getnit?", text(nit0) + text(nit1));
    EXPECT_NE(nit.find("section 0 of 2"), std::string::npos) << nit;
    EXPECT_NE(nit.find("section 1 of 2"), std::string::npos) << nit;
    EXPECT_NE(nit.find("network 0x3001 \"Net\""), std::string::npos) << nit;
    EXPECT_NE(nit.find("transport stream 0x0008, original network 0xff01"), std::string::npos) << nit;
}

TEST(ConsoleDecode, RealTablesOfTheFiveProgramCapture)
{
    const std::string path = std::string(Z540_FIXTURES_DIR) + "/dvb-5prog-sdt-nit.ts";
    if (!std::filesystem::exists(path))
        GTEST_SKIP() << path << " is not there";
    const SectionReader reader = SectionReader::fromFile(path);
    const auto sdt = reader.firstSection(0x11, tableIdSdtActual);
    const auto nit = reader.firstSection(0x10, tableIdNitActual);
    ASSERT_TRUE(sdt && nit);

    const std::string services = decode::reply("streaminfo?", "<SDT>" + text(*sdt));
    EXPECT_NE(services.find("SDT actual (table 0x42), transport stream 0x0004"), std::string::npos) << services;
    EXPECT_NE(services.find("115 bytes, CRC ok"), std::string::npos) << services;
    // Every service the section lists, with the name its descriptor gives.
    for (const SdtService &service : sdtServices(*sdt))
        EXPECT_NE(services.find("service " + std::to_string(service.serviceId) + " \"" + service.name + "\""),
                  std::string::npos)
            << services;
    EXPECT_EQ(sdtServices(*sdt).size(), 5u);

    const std::string network = decode::reply("getnit?", text(*nit));
    EXPECT_NE(network.find("NIT actual (table 0x40)"), std::string::npos) << network;
    EXPECT_NE(network.find("635 bytes, CRC ok"), std::string::npos) << network;
    EXPECT_NE(network.find("transport stream 0x0004"), std::string::npos) << network;
    EXPECT_EQ(network.find("(no name)"), std::string::npos) << network;
}

TEST(ConsoleDecode, DamagedSectionsAreNamedNeverRead)
{
    const Bytes good = TsBuilder::sdt(tableIdSdtActual, 7, 0xff01, {{5, 0x01, "Prov", "News"}});
    Bytes badCrc = good;
    badCrc.back() ^= 0x01;
    Bytes badPayload = good;
    badPayload[12] ^= 0x40;
    Bytes longer = good; // section_length 100 bytes past the end
    longer[2] = static_cast<uint8_t>(longer[2] + 100);
    const Bytes cut(good.begin(), good.begin() + 20);
    Bytes shortForm = {0x42, 0x00, 0x02, 0xaa, 0xbb};

    const struct {
        const char *what;
        Bytes bytes;
        const char *says;
    } cases[] = {
        {"CRC byte flipped", badCrc, "CRC error"},
        {"payload byte flipped", badPayload, "CRC error"},
        {"length past the end", longer, "truncated"},
        {"cut short", cut, "truncated"},
        {"two bytes", Bytes{0x42, 0xf0}, "truncated"},
        {"no bytes", Bytes{}, "no section"},
        {"short form", shortForm, "too short"},
    };
    for (const auto &c : cases) {
        const std::string shown = decode::reply("streaminfo?", "<SDT>" + text(c.bytes));
        EXPECT_NE(shown.find(c.says), std::string::npos) << c.what << ": " << shown;
        EXPECT_EQ(shown.find("CRC ok"), std::string::npos) << c.what << ": " << shown;
    }
    // Every cut and every single-byte change of a good NIT: something is
    // said about each, and nothing is read past the bytes given.
    const Bytes nit = TsBuilder::nit(tableIdNitActual, 0x3001, "Net", {{7, 0xff01}, {8, 0xff01}});
    for (size_t size = 0; size < nit.size(); ++size) {
        const std::string shown = decode::reply("getnit?", text(Bytes(nit.begin(), nit.begin() + size)));
        EXPECT_TRUE(shown.find("truncated") != std::string::npos || shown.find("too short") != std::string::npos ||
                    shown.find("(no reply)") != std::string::npos)
            << size << ": " << shown;
    }
    for (size_t at = 0; at < nit.size(); ++at)
        for (uint8_t flip : {0x01, 0x80, 0xff}) {
            Bytes damaged = nit;
            damaged[at] ^= flip;
            const std::string shown = decode::reply("getnit?", text(damaged));
            EXPECT_EQ(shown.find("CRC ok"), std::string::npos) << at << ": " << shown;
        }
}

TEST(ConsoleDecode, MeasurementFieldsWithUnits)
{
    const std::string shown = decode::reply("getethernetmes?", littleEndian({1, 2167040, 3, 2, 188, 7, 10}));
    EXPECT_NE(shown.find("receiving:            yes"), std::string::npos) << shown;
    EXPECT_NE(shown.find("bit rate:             2167040 bit/s"), std::string::npos) << shown;
    EXPECT_NE(shown.find("delay factor:         3 ms"), std::string::npos) << shown;
    EXPECT_NE(shown.find("continuity errors:    2"), std::string::npos) << shown;
    EXPECT_NE(shown.find("TS packet size:       188 bytes"), std::string::npos) << shown;
    EXPECT_NE(shown.find("TS packets/datagram:  7"), std::string::npos) << shown;
    EXPECT_NE(decode::reply("getethernetmes?", littleEndian({1, 2})).find("truncated"), std::string::npos);
    EXPECT_EQ(decode::reply("getethernetmes?", "not connected\n"), "not connected\n");
}

TEST(ConsoleDecode, InterArrivalStatisticsAndHistogram)
{
    std::vector<long long> values;
    for (int i = 1; i <= 100; ++i)
        values.push_back(i * 10);
    const decode::IatStatistics s = decode::iatStatistics(values);
    EXPECT_EQ(s.count, 100u);
    EXPECT_EQ(s.min, 10);
    EXPECT_EQ(s.median, 500);
    EXPECT_EQ(s.p99, 990);
    EXPECT_EQ(s.max, 1000);
    EXPECT_DOUBLE_EQ(s.mean, 505);
    EXPECT_EQ(decode::histogram(values, 10, 10, 1000), std::vector<size_t>(10, 10));
    EXPECT_EQ(decode::histogram({5, 5, 5}, 4, 5, 5), (std::vector<size_t>{3, 0, 0, 0}));
    EXPECT_EQ(decode::histogram({1, 5, 9, 500}, 2, 1, 9), (std::vector<size_t>{1, 2}));

    const std::string shown = decode::reply("getiat?", "1000;1002;5000;");
    EXPECT_NE(shown.find("count 3, min 1000 us, median 1002 us, mean 2334.0 us, p99 5000 us, max 5000 us"), std::string::npos)
        << shown;
    EXPECT_NE(shown.find("|##"), std::string::npos) << shown;
    // One first packet after a long pause does not squash the histogram.
    std::vector<long long> withOutlier(200, 1000);
    withOutlier.push_back(1000000000);
    std::string outlierText;
    for (long long v : withOutlier)
        outlierText += std::to_string(v) + ";";
    const std::string outlier = decode::reply("getiat?", outlierText);
    EXPECT_NE(outlier.find("max 1000000000 us"), std::string::npos) << outlier;
    EXPECT_NE(outlier.find("1 above the p99"), std::string::npos) << outlier;

    std::vector<long long> parsed;
    EXPECT_TRUE(decode::parseIats("-3;7;", &parsed));
    EXPECT_EQ(parsed, (std::vector<long long>{-3, 7}));
    for (const char *malformed : {"12", "12;x;", ";", "-;", "99999999999999999999;"})
        EXPECT_FALSE(decode::parseIats(malformed, &parsed)) << malformed;
    EXPECT_NE(decode::reply("getiat?", "12;3").find("malformed"), std::string::npos);
}

TEST(ConsoleDecode, EbsReplies)
{
    const struct {
        const char *reply;
        const char *says;
    } cases[] = {
        {"*0C_d.SX", "EBS play: accepted"},
        {"*17_a.FL:02_NS:12$_DS:0a", "18 programs in the PAT, service number 10"},
        {"*32_e.DI:0002_0780_0438_0000_0002_0000_0000_0000_$", "video H.264 (code 2), 1920x1080, audio AC-3 (code 2)"},
        {"*32_e.DI:0001_02d0_0240_0000_0004_0000_0000_0000_$", "video MPEG-2 (code 1), 720x576, audio MPEG-1 layer 2"},
        {"*07_o.$", "audio level"},
        {"Service10", "EBS service name: Service10"},
        {"*32_e.DI:0001_02", "not recognised"},
    };
    for (const auto &c : cases) {
        const std::string shown = decode::reply("!07_E_&", c.reply);
        EXPECT_NE(shown.find(c.says), std::string::npos) << c.reply << ": " << shown;
    }
}

TEST(ConsoleDecode, T2miFrameHeaders)
{
    // A baseband-frame packet: type 0, count 3, superframe 2, 16 payload bits.
    Bytes packet = {0x00, 0x03, 0x20, 0x00, 0x00, 0x10, 0xab, 0xcd};
    const uint32_t crc = crc32Mpeg(packet.data(), packet.size());
    for (int shift = 24; shift >= 0; shift -= 8)
        packet.push_back(static_cast<uint8_t>(crc >> shift));
    const std::string shown = decode::reply("t2miframe?", text(packet));
    EXPECT_NE(shown.find("packet type 0x00 (baseband frame), count 3, superframe 2, payload 16 bits, CRC ok"),
              std::string::npos)
        << shown;
    Bytes damaged = packet;
    damaged[6] ^= 1;
    EXPECT_NE(decode::reply("t2miframe?", text(damaged)).find("CRC error"), std::string::npos);
    EXPECT_NE(decode::reply("t2miframe?", text(Bytes(packet.begin(), packet.begin() + 9))).find("truncated"),
              std::string::npos);
}

TEST(ConsoleDecode, OtherRepliesAsTextOrHex)
{
    EXPECT_EQ(decode::reply("videostatus?", "running"), "running\n");
    const std::string dump = decode::reply("PVR_reclist", std::string("\x01\x02" "ab", 4));
    EXPECT_NE(dump.find("4 bytes"), std::string::npos) << dump;
    EXPECT_NE(dump.find("01 02 61 62"), std::string::npos) << dump;
    EXPECT_NE(dump.find("..ab"), std::string::npos) << dump;
}

} // namespace
