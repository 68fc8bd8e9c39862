// The controller library on bytes: where each kind of reply ends, with
// and without the fence after it, and the decoders of every reply.

#include "crc32mpeg.h"
#include "tsbuilder.h"

#include "app/commandwalk.h"
#include "client/commandwords.h"
#include "client/replies.h"
#include "client/replyend.h"
#include "client/sections.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using z540ctl::Framing;
using z540ctl::ReplyForm;
using z540ctl::ReplyShape;

std::string text(const Bytes &bytes) { return std::string(bytes.begin(), bytes.end()); }

ReplyForm formOf(ReplyShape shape, bool fenced, size_t size = 0, const char *prefix = "", bool notConnected = false)
{
    ReplyForm form;
    form.shape = shape;
    form.fenced = fenced;
    form.size = size;
    form.prefix = prefix;
    form.mayBeNotConnected = notConnected;
    return form;
}

// A T2-MI packet of `payloadBytes` bytes with its CRC.
std::string t2miPacket(size_t payloadBytes)
{
    Bytes packet = {0x00, 0x03, 0x20, 0x00, uint8_t((payloadBytes * 8) >> 8), uint8_t(payloadBytes * 8)};
    packet.resize(packet.size() + payloadBytes, 0x5a);
    const uint32_t crc = crc32Mpeg(packet.data(), packet.size());
    for (int shift = 24; shift >= 0; shift -= 8)
        packet.push_back(uint8_t(crc >> shift));
    return text(packet);
}

// The library's words are the daemon's, in the order it tries them, with
// the same guards: a word the library lacked or put after another that it
// begins with would be sent as something else.
TEST(ControllerCommandWords, AreTheDaemonsInItsOrder)
{
    ASSERT_EQ(z540ctl::commandWordCount, dispatchTableSize);
    for (size_t i = 0; i < dispatchTableSize; ++i) {
        EXPECT_STREQ(z540ctl::commandWords[i].word, dispatchTable[i].word) << i;
        const Guard guard = dispatchTable[i].guard;
        const z540ctl::Guard expected = guard == Guard::DabStopped   ? z540ctl::Guard::dabStopped
                                        : guard == Guard::DabStarted ? z540ctl::Guard::dabRunning
                                                                     : z540ctl::Guard::none;
        EXPECT_EQ(z540ctl::commandWords[i].guard, expected) << dispatchTable[i].word;
    }
}

TEST(ControllerReplyEnd, EachShapeEndsWhereItsReplyDoes)
{
    const std::string fence = "UDP 239.0.0.1 1234\n";
    const std::string sdt = text(TsBuilder::sdt(tableIdSdtActual, 7, 0xff01, {{5, 0x01, "Prov", "News"}}));
    const std::string nit0 = text(TsBuilder::nit(tableIdNitActual, 0x3001, "Net", {{7, 0xff01}}, 0, 1));
    const std::string nit1 = text(TsBuilder::nit(tableIdNitActual, 0x3001, "Net", {{8, 0xff01}}, 1, 1));
    const std::string pmt = text(TsBuilder::pmt(1, 0x100, {{0x1b, 0x100}}));
    const std::string t2mi = t2miPacket(40);
    std::string manyTimes; // the most "getiat?" holds: 1024 values
    for (int i = 0; i < 1024; ++i)
        manyTimes += std::to_string(12000 + i % 700) + ";";
    const ReplyForm line = formOf(ReplyShape::line, false);
    const ReplyForm measurement = formOf(ReplyShape::fixed, false, 28, "", true);
    const ReplyForm silent = formOf(ReplyShape::none, true);
    const ReplyForm streaminfo = formOf(ReplyShape::sections, true, 0, "<SDT>");
    const ReplyForm sections = formOf(ReplyShape::sections, true);
    const ReplyForm packet = formOf(ReplyShape::t2miPacket, true);
    const ReplyForm fencedText = formOf(ReplyShape::text, true, 0, "", true);
    const ReplyForm exportTaken = formOf(ReplyShape::fixed, true, 14);
    const struct {
        const char *what;
        ReplyForm form;
        std::string bytes;
        Framing framing;
        size_t replySize;
    } cases[] = {
        {"a line", line, fence, Framing::complete, fence.size()},
        {"half a line", line, "UDP 239", Framing::incomplete, 0},
        {"a line and more", line, fence + "x", Framing::malformed, fence.size()},
        {"27 of 28 bytes", measurement, std::string(27, '\0'), Framing::incomplete, 0},
        {"28 bytes", measurement, std::string(28, '\0'), Framing::complete, 28},
        {"not connected", measurement, "not connected\n", Framing::complete, 14},
        {"not connected, cut", measurement, "not conn", Framing::incomplete, 0},
        {"silent, nothing yet", silent, "", Framing::incomplete, 0},
        {"silent, the fence begins", silent, "RTP_T2", Framing::incomplete, 0},
        {"silent, the fence", silent, "RTP_T2MI 239.0.0.3 1234\n", Framing::complete, 0},
        {"silent, something else", silent, "xyz\n", Framing::malformed, 0},
        {"silent, a word like a protocol's", silent, "UDPX 1.2.3.4 5\n", Framing::malformed, 0},
        {"silent, a greeting", silent, "HELLO !\r\n", Framing::malformed, 0},
        {"the SDT and the fence", streaminfo, "<SDT>" + sdt + fence, Framing::complete, 5 + sdt.size()},
        {"the SDT cut", streaminfo, "<SDT>" + sdt.substr(0, 9), Framing::incomplete, 0},
        {"the SDT, the fence begins", streaminfo, "<SDT>" + sdt + "UDP 2", Framing::incomplete, 0},
        {"no SDT: the fence alone", streaminfo, fence, Framing::complete, 0},
        {"not an SDT", streaminfo, "<XYZ>" + sdt + fence, Framing::malformed, 0},
        {"two NIT sections", sections, nit0 + nit1 + fence, Framing::complete, nit0.size() + nit1.size()},
        {"one NIT of two", sections, nit0 + nit1.substr(0, 5), Framing::incomplete, 0},
        {"a PMT", sections, pmt + fence, Framing::complete, pmt.size()},
        {"a T2-MI packet", packet, t2mi + fence, Framing::complete, t2mi.size()},
        {"a T2-MI packet cut", packet, t2mi.substr(0, 20), Framing::incomplete, 0},
        {"no T2-MI packet", packet, fence, Framing::complete, 0},
        {"a service name", fencedText, "Service10RTP 10.2.2.2 6000\n", Framing::complete, 9},
        {"a status", fencedText, "running" + fence, Framing::complete, 7},
        {"times", fencedText, "1000;1002;" + fence, Framing::complete, 10},
        {"times, no fence yet", fencedText, "1000;1002;", Framing::incomplete, 0},
        {"1024 times", fencedText, manyTimes + fence, Framing::complete, manyTimes.size()},
        {"lines", fencedText, "PING x\n64 bytes\n" + fence, Framing::complete, 16},
        {"lines, no fence yet", fencedText, "PING x\n64 bytes\n", Framing::incomplete, 0},
        {"port down", fencedText, "not connected\n" + fence, Framing::complete, 14},
        {"nothing, the fence", fencedText, fence, Framing::complete, 0},
        {"taken, the export runs", exportTaken, "PVR_export_ok\n", Framing::incomplete, 0},
        {"taken, the export ended", exportTaken, "PVR_export_ok\n" + fence, Framing::complete, 14},
        {"text without the fence", formOf(ReplyShape::text, false), "abc", Framing::malformed, 0},
    };
    for (const auto &c : cases) {
        const z540ctl::Framed framed = z540ctl::frameReply(c.form, c.bytes);
        EXPECT_EQ(framed.framing, c.framing) << c.what;
        if (c.framing == Framing::complete) {
            EXPECT_EQ(framed.replySize, c.replySize) << c.what;
        }
    }
}

TEST(ControllerReplies, TextRepliesDecoded)
{
    z540ctl::Server server;
    ASSERT_TRUE(z540ctl::parseServer("RTP_T2MI 239.0.0.3 1234\n", &server));
    EXPECT_EQ(server.protocol, "RTP_T2MI");
    EXPECT_EQ(server.address, "239.0.0.3");
    EXPECT_EQ(server.port, 1234);
    for (const char *bad : {"TCP 1.2.3.4 5\n", "UDP 1.2.3.4\n", "UDP 1.2.3.4 x\n", "UDP 1.2.3.4 5", "UDP 1 2\n\n"})
        EXPECT_FALSE(z540ctl::parseServer(bad, &server)) << bad;

    z540ctl::InterfaceStatus status;
    ASSERT_TRUE(z540ctl::parseInterfaceStatus("10.254.40.50 255.255.255.0\n", &status));
    EXPECT_EQ(status.address, "10.254.40.50");
    EXPECT_EQ(status.netmask, "255.255.255.0");
    EXPECT_FALSE(z540ctl::parseInterfaceStatus("10.254.40.50\n", &status));

    z540ctl::Version version;
    ASSERT_TRUE(z540ctl::parseVersion("SV: mx8 1.4 FPGA: 5/3/2021 14:7:9 done=OK\n", &version));
    EXPECT_EQ(version.software, "mx8 1.4");
    EXPECT_EQ(version.fpga, "5/3/2021 14:7:9 done=OK");
    EXPECT_FALSE(z540ctl::parseVersion("SV: mx8 1.4\n", &version));

    unsigned number = 0;
    EXPECT_TRUE(z540ctl::parseServiceName("Service255", &number));
    EXPECT_EQ(number, 255u);
    EXPECT_FALSE(z540ctl::parseServiceName("Service", &number));
    EXPECT_FALSE(z540ctl::parseServiceName("Servicex1", &number));
    long long size = -1;
    EXPECT_TRUE(z540ctl::parseReclist("reclist file:35532 Bytes", &size));
    EXPECT_EQ(size, 35532);
    EXPECT_FALSE(z540ctl::parseReclist("reclist file: Bytes", &size));
    EXPECT_FALSE(z540ctl::parseReclist("reclist file:12 Byte", &size));
}

TEST(ControllerReplies, BinaryAndEbsRepliesDecoded)
{
    std::string bytes;
    for (int32_t value : {1, 2167040, 3, 2, 188, 7, 10})
        for (int i = 0; i < 4; ++i)
            bytes += char((uint32_t(value) >> (8 * i)) & 0xff);
    z540ctl::Measurement m;
    ASSERT_TRUE(z540ctl::decodeMeasurement(bytes, &m));
    EXPECT_EQ(m.receiving, 1);
    EXPECT_EQ(m.bitRate, 2167040);
    EXPECT_EQ(m.delayFactorMs, 3);
    EXPECT_EQ(m.continuityErrors, 2);
    EXPECT_EQ(m.tsPacketSize, 188);
    EXPECT_EQ(m.tsPacketsPerDatagram, 7);
    EXPECT_EQ(m.constant, 10);
    EXPECT_FALSE(z540ctl::decodeMeasurement(bytes.substr(1), &m));

    z540ctl::EbsStatus status;
    ASSERT_TRUE(z540ctl::parseEbsStatus("*17_a.FL:02_NS:12$_DS:0a", &status));
    EXPECT_EQ(status.programs, 0x12u);
    EXPECT_EQ(status.service, 0x0au);
    EXPECT_FALSE(z540ctl::parseEbsStatus("*17_a.FL:02_NS:1x$_DS:0a", &status));
    z540ctl::EbsDecoder decoder;
    ASSERT_TRUE(z540ctl::parseEbsDecoder("*32_e.DI:0002_0780_0438_0000_0002_0000_0000_0000_$", &decoder));
    EXPECT_EQ(decoder.video, 2u);
    EXPECT_EQ(decoder.width, 1920u);
    EXPECT_EQ(decoder.height, 1080u);
    EXPECT_EQ(decoder.audio, 2u);
    EXPECT_FALSE(z540ctl::parseEbsDecoder("*32_e.DI:0002_0780_0438_0001_0002_0000_0000_0000_$", &decoder));
    EXPECT_FALSE(z540ctl::parseEbsDecoder("*32_e.DI:0002_0780", &decoder));

    const std::string packet = t2miPacket(2);
    z540ctl::T2miPacket header;
    ASSERT_EQ(z540ctl::readT2miPacket(reinterpret_cast<const uint8_t *>(packet.data()), packet.size(), &header),
              z540ctl::T2miRead::ok);
    EXPECT_EQ(header.count, 3);
    EXPECT_EQ(header.superframe, 2);
    EXPECT_EQ(header.payloadBits, 16u);
    EXPECT_EQ(header.size, packet.size());
    EXPECT_TRUE(header.crcOk);
    std::string damaged = packet;
    damaged[7] ^= 1;
    z540ctl::readT2miPacket(reinterpret_cast<const uint8_t *>(damaged.data()), damaged.size(), &header);
    EXPECT_FALSE(header.crcOk);
    EXPECT_EQ(z540ctl::readT2miPacket(reinterpret_cast<const uint8_t *>(packet.data()), packet.size() - 1, &header),
              z540ctl::T2miRead::truncated);

    const std::string check = "123456789";
    EXPECT_EQ(z540ctl::crc32Mpeg2(check), 0x0376E6E7u);
    EXPECT_EQ(z540ctl::crc32Mpeg2(""), 0xFFFFFFFFu);
}

TEST(ControllerSections, TablesDecodedWithTheirLoops)
{
    const auto readOk = [](const Bytes &bytes) {
        const z540ctl::SectionRead read = z540ctl::readSection(bytes.data(), bytes.size());
        EXPECT_EQ(read.check, z540ctl::SectionCheck::ok);
        EXPECT_EQ(read.consumed, bytes.size());
        return read.section;
    };
    z540ctl::Pat pat;
    ASSERT_TRUE(z540ctl::decodePat(readOk(TsBuilder::pat(7, {{0, 0x10}, {1, 0x1000}})), &pat));
    EXPECT_EQ(pat.transportStreamId, 7);
    ASSERT_EQ(pat.programs.size(), 2u);
    EXPECT_EQ(pat.programs[1].programNumber, 1);
    EXPECT_EQ(pat.programs[1].pid, 0x1000);

    z540ctl::Pmt pmt;
    ASSERT_TRUE(z540ctl::decodePmt(readOk(TsBuilder::pmt(2, 0x100, {{0x1b, 0x100}, {0x81, 0x101}})), &pmt));
    EXPECT_EQ(pmt.programNumber, 2);
    EXPECT_EQ(pmt.pcrPid, 0x100);
    ASSERT_EQ(pmt.streams.size(), 2u);
    EXPECT_EQ(pmt.streams[1].streamType, 0x81);
    EXPECT_EQ(pmt.streams[1].pid, 0x101);

    z540ctl::Sdt sdt;
    const z540ctl::Section sdtSection =
        readOk(TsBuilder::sdt(tableIdSdtActual, 7, 0xff01, {{5, 0x19, "Prov", "News"}, {6, 0x02, "P2", "Radio"}}));
    EXPECT_EQ(sdtSection.tableIdExtension, 7);
    ASSERT_TRUE(z540ctl::decodeSdt(sdtSection, &sdt));
    EXPECT_EQ(sdt.originalNetworkId, 0xff01);
    ASSERT_EQ(sdt.services.size(), 2u);
    EXPECT_EQ(sdt.services[0].serviceId, 5);
    EXPECT_EQ(sdt.services[0].serviceType, 0x19);
    EXPECT_EQ(sdt.services[0].provider, "Prov");
    EXPECT_EQ(sdt.services[1].name, "Radio");
    EXPECT_FALSE(z540ctl::decodePmt(sdtSection, &pmt)) << "an SDT is no PMT";

    z540ctl::Nit nit;
    const z540ctl::Section nitSection = readOk(TsBuilder::nit(tableIdNitActual, 0x3001, "Net", {{7, 0xff01}}, 1, 2));
    EXPECT_EQ(nitSection.sectionNumber, 1);
    EXPECT_EQ(nitSection.lastSectionNumber, 2);
    ASSERT_TRUE(z540ctl::decodeNit(nitSection, &nit));
    EXPECT_EQ(nit.networkId, 0x3001);
    EXPECT_TRUE(nit.named);
    EXPECT_EQ(nit.name, "Net");
    ASSERT_EQ(nit.streams.size(), 1u);
    EXPECT_EQ(nit.streams[0].transportStreamId, 7);

    // A descriptor loop that runs past the section: the table is not read
    // (the CRC made good again, so that only the loop is wrong).
    Bytes overrun = TsBuilder::sdt(tableIdSdtActual, 7, 0xff01, {{5, 0x01, "Prov", "News"}});
    overrun[15] = 0xff; // the service's descriptors_loop_length
    const uint32_t crc = crc32Mpeg(overrun.data(), overrun.size() - 4);
    for (int i = 0; i < 4; ++i)
        overrun[overrun.size() - 4 + i] = uint8_t(crc >> (24 - 8 * i));
    EXPECT_FALSE(z540ctl::decodeSdt(readOk(overrun), &sdt));
}

TEST(ControllerSections, DamageIsNamed)
{
    const Bytes good = TsBuilder::sdt(tableIdSdtActual, 7, 0xff01, {{5, 0x01, "Prov", "News"}});
    Bytes badCrc = good;
    badCrc.back() ^= 1;
    Bytes longer = good;
    longer[2] = uint8_t(longer[2] + 100);
    const struct {
        const char *what;
        Bytes bytes;
        z540ctl::SectionCheck check;
        size_t consumed;
    } cases[] = {
        {"CRC", badCrc, z540ctl::SectionCheck::crcError, good.size()},
        {"length past the end", longer, z540ctl::SectionCheck::truncated, good.size()},
        {"cut", Bytes(good.begin(), good.begin() + 20), z540ctl::SectionCheck::truncated, 20},
        {"two bytes", Bytes{0x42, 0xf0}, z540ctl::SectionCheck::truncated, 2},
        {"short form", Bytes{0x42, 0x00, 0x02, 0xaa, 0xbb}, z540ctl::SectionCheck::tooShort, 5},
    };
    for (const auto &c : cases) {
        const z540ctl::SectionRead read = z540ctl::readSection(c.bytes.data(), c.bytes.size());
        EXPECT_EQ(read.check, c.check) << c.what;
        EXPECT_EQ(read.consumed, c.consumed) << c.what;
    }
    // Sections in a row stop at the first damaged one.
    const std::vector<z540ctl::SectionRead> reads = z540ctl::readSections(text(good) + text(badCrc) + text(good));
    ASSERT_EQ(reads.size(), 2u);
    EXPECT_EQ(reads[1].check, z540ctl::SectionCheck::crcError);
}

TEST(ControllerSections, DvbTextInUtf8)
{
    const struct {
        std::string bytes;
        std::string utf8;
    } cases[] = {
        {"News", "News"},
        {"\x05" "Caf\xe9", "Caf\xc3\xa9"},           // a one-byte table: Latin-1
        {"\x15" "Caf\xc3\xa9", "Caf\xc3\xa9"},       // UTF-8 as it is
        {std::string("\x11\x00\x41\x20\xac", 5), "A\xe2\x82\xac"}, // UCS-2: "A€"
        {std::string("\x10\x00\x01" "Ab", 5), "Ab"}, // three-byte selector
        {"Two\x8aLines", "TwoLines"},                 // a control code dropped
        {"", ""},
    };
    for (const auto &c : cases)
        EXPECT_EQ(z540ctl::dvbText(reinterpret_cast<const uint8_t *>(c.bytes.data()), c.bytes.size()), c.utf8)
            << c.bytes;
}

} // namespace
