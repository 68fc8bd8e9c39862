#include "sectionfields.h"
#include "sectionreader.h"
#include "tsbuilder.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

namespace {

constexpr uint16_t testPid = 0x0100;

// A long section of `total` bytes in all, with a payload that differs from
// one `seed` to the next.
Bytes sectionOfSize(size_t total, uint8_t seed)
{
    Bytes payload(total - longSectionHeaderSize - sectionCrcSize);
    for (size_t i = 0; i < payload.size(); ++i)
        payload[i] = static_cast<uint8_t>(seed + 7 * i);
    return TsBuilder::longSection(0x80 + seed, seed, 0, 0, 0, payload);
}

struct RoundTrip {
    const char *name;
    std::vector<size_t> sectionSizes;
    Packetising how;
    size_t packets;                      // the builder's packets
    std::vector<size_t> removedPackets;  // lost on the way, highest first
    int corruptedSection;                // a payload byte changed; -1 for none
    std::vector<size_t> expected;        // the sections read back
};

class SectionReaderRoundTrip : public testing::TestWithParam<RoundTrip> {};

TEST_P(SectionReaderRoundTrip, ReadsBackWhatWasBuilt)
{
    const RoundTrip &c = GetParam();
    std::vector<Bytes> sections;
    for (size_t i = 0; i < c.sectionSizes.size(); ++i)
        sections.push_back(sectionOfSize(c.sectionSizes[i], static_cast<uint8_t>(i + 1)));
    if (c.corruptedSection >= 0)
        sections[c.corruptedSection][longSectionHeaderSize] ^= 0x01;

    TsBuilder builder;
    builder.addSections(testPid, sections, c.how);
    EXPECT_EQ(builder.packetCount(), c.packets);
    for (size_t index : c.removedPackets)
        builder.removePacket(index);

    std::vector<Bytes> expected;
    for (size_t index : c.expected)
        expected.push_back(sections[index]);
    EXPECT_EQ(SectionReader(builder.bytes()).sections(testPid), expected);
}

const Packetising separate{};
const Packetising packed{true, -1};

INSTANTIATE_TEST_SUITE_P(
    Cases, SectionReaderRoundTrip,
    testing::Values(
        RoundTrip{"OneSectionInOnePacket", {100}, separate, 1, {}, -1, {0}},
        RoundTrip{"SectionSpanningPackets", {500}, separate, 3, {}, -1, {0}},
        RoundTrip{"LargestSection", {4096}, separate, 23, {}, -1, {0}},
        RoundTrip{"EachSectionInItsOwnPacket", {60, 80}, separate, 2, {}, -1, {0, 1}},
        RoundTrip{"TwoSectionsInOnePacket", {60, 80}, packed, 1, {}, -1, {0, 1}},
        RoundTrip{"PackedSectionsSpanningPackets", {150, 150, 150}, packed, 3, {}, -1, {0, 1, 2}},
        // 1 + 181 bytes leave two: the next header is split across packets.
        RoundTrip{"HeaderSplitAcrossPackets", {181, 100}, packed, 2, {}, -1, {0, 1}},
        RoundTrip{"HeaderSplitAfterItsFirstByte", {182, 100}, packed, 2, {}, -1, {0, 1}},
        // The second section would first start on the last byte of a packet
        // without a pointer_field: it waits for the next packet.
        RoundTrip{"NoSectionStartsOnTheLastByte", {366, 100}, packed, 3, {}, -1, {0, 1}},
        RoundTrip{"AdaptationField", {300}, {false, 30}, 2, {}, -1, {0}},
        RoundTrip{"EmptyAdaptationFieldPacked", {100, 100}, {true, 0}, 2, {}, -1, {0, 1}},
        RoundTrip{"LostPacketLeavesTheBrokenSectionOut", {400, 100}, separate, 4, {1}, -1, {1}},
        RoundTrip{"LostLastPacketOfASection", {400, 100}, separate, 4, {2}, -1, {1}},
        RoundTrip{"LostPacketInPackedSections", {150, 150, 150}, packed, 3, {1}, -1, {0}},
        RoundTrip{"WrongCrcLeavesTheSectionOut", {60, 80}, packed, 1, {}, 0, {1}}),
    [](const testing::TestParamInfo<RoundTrip> &info) { return std::string(info.param.name); });

// Packets of `a` and `b` taken in turn.
Bytes interleave(const Bytes &a, const Bytes &b)
{
    Bytes out;
    for (size_t at = 0; at < std::max(a.size(), b.size()); at += tsPacketSize)
        for (const Bytes *source : {&a, &b})
            if (at < source->size())
                out.insert(out.end(), source->begin() + at, source->begin() + at + tsPacketSize);
    return out;
}

TEST(SectionReader, KeepsToItsPidAmongOthers)
{
    const Bytes wanted = sectionOfSize(600, 1);
    const Bytes other = sectionOfSize(600, 2);
    TsBuilder a, b;
    a.addSection(testPid, wanted);
    b.addSection(testPid + 1, other);
    b.addNullPackets(2);
    const SectionReader reader(interleave(a.bytes(), b.bytes()));
    EXPECT_EQ(reader.sections(testPid), std::vector<Bytes>{wanted});
    EXPECT_EQ(reader.sections(testPid + 1), std::vector<Bytes>{other});
    EXPECT_TRUE(reader.sections(tsNullPid).empty());
}

TEST(SectionReader, ShortFormSectionHasNoCrcToCheck)
{
    // A time and date section: section_syntax_indicator 0, five bytes of UTC time.
    const Bytes tdt{0x70, 0x70, 0x05, 0xE7, 0x4A, 0x12, 0x34, 0x56};
    TsBuilder builder;
    builder.addSection(0x14, tdt);
    EXPECT_EQ(SectionReader(builder.bytes()).sections(0x14), std::vector<Bytes>{tdt});
}

TEST(SectionReader, RepeatsComeInOrderOfArrival)
{
    // A repeated PAT of equal length with different contents.
    const Bytes first = TsBuilder::pat(1, {{1, 0x1000}});
    const Bytes second = TsBuilder::pat(1, {{2, 0x1000}});
    ASSERT_EQ(first.size(), second.size());
    TsBuilder builder;
    builder.addSections(tsPatPid, {first, second, first});
    EXPECT_EQ(SectionReader(builder.bytes()).sections(tsPatPid), (std::vector<Bytes>{first, second, first}));
}

TEST(SectionReader, FindsSectionsByTableAndNumber)
{
    const Bytes nit1 = TsBuilder::nit(tableIdNitActual, 5, "Net", {{1, 2}}, 1, 1);
    const Bytes nit0 = TsBuilder::nit(tableIdNitActual, 5, "Net", {{3, 4}}, 0, 1);
    const Bytes nit0Again = TsBuilder::nit(tableIdNitActual, 5, "Net", {{3, 4}}, 0, 1, 1); // a new version
    const Bytes nitOther = TsBuilder::nit(tableIdNitOther, 6, "Other", {{7, 8}}, 2, 2);
    TsBuilder builder;
    builder.addSections(0x10, {nitOther, nit1, nit0, nit0Again});
    const SectionReader reader(builder.bytes());

    EXPECT_EQ(reader.firstSection(0x10, tableIdNitActual), nit1);
    EXPECT_EQ(reader.firstSection(0x10, tableIdNitOther), nitOther);
    EXPECT_EQ(reader.firstSection(0x10, tableIdSdtActual), std::nullopt);
    EXPECT_EQ(reader.firstSection(0x11, tableIdNitActual), std::nullopt);
    const std::map<int, Bytes> expected{{0, nit0}, {1, nit1}}; // the first arrival of each number
    EXPECT_EQ(reader.sectionsByNumber(0x10, tableIdNitActual), expected);
}

TEST(SectionReader, PmtPidsAndNetworkPidFromThePat)
{
    TsBuilder withNetwork;
    withNetwork.addSection(tsPatPid, TsBuilder::pat(9, {{0, 0x10}, {3, 0x1000}, {4, 0x1010}}));
    const SectionReader reader(withNetwork.bytes());
    EXPECT_EQ(reader.pmtPids(), (std::map<uint16_t, uint16_t>{{3, 0x1000}, {4, 0x1010}}));
    EXPECT_EQ(reader.networkPid(), std::optional<uint16_t>(0x10));

    TsBuilder withoutNetwork;
    withoutNetwork.addSection(tsPatPid, TsBuilder::pat(9, {{3, 0x1000}}));
    EXPECT_EQ(SectionReader(withoutNetwork.bytes()).networkPid(), std::nullopt);
    EXPECT_TRUE(SectionReader(Bytes{}).pmtPids().empty());
}

TEST(SectionReader, GarbageGivesOnlyWellFormedSections)
{
    // Packets with a sync byte and random contents, over a few PIDs.
    std::mt19937 random(540);
    Bytes stream(2000 * tsPacketSize);
    for (size_t i = 0; i < stream.size(); ++i)
        stream[i] = static_cast<uint8_t>(random());
    for (size_t at = 0; at < stream.size(); at += tsPacketSize) {
        stream[at] = tsSyncByte;
        stream[at + 1] &= 0xE0; // PIDs 0 to 3
        stream[at + 2] &= 0x03;
    }
    stream.resize(stream.size() - 100); // and a packet cut short
    const SectionReader reader(stream);
    for (uint16_t pid = 0; pid < 4; ++pid)
        for (const Bytes &section : reader.sections(pid)) {
            ASSERT_GE(section.size(), 3u);
            EXPECT_EQ(section.size(), 3u + (((section[1] & 0x0F) << 8) | section[2]));
        }
}

TEST(TsBuilderMakers, FieldsReadBack)
{
    const Bytes pat = TsBuilder::pat(0x1234, {{0, 0x10}, {0x20, 0x1020}}, 3);
    EXPECT_EQ(sectionTableId(pat), tableIdPat);
    EXPECT_EQ(sectionTableIdExtension(pat), 0x1234);
    EXPECT_EQ(sectionVersion(pat), 3);
    ASSERT_EQ(patPrograms(pat).size(), 2u);
    EXPECT_EQ(patPrograms(pat)[1].programNumber, 0x20);
    EXPECT_EQ(patPrograms(pat)[1].pid, 0x1020);

    const Bytes pmt = TsBuilder::pmt(0x20, 0x101, {{0x02, 0x101}, {0x03, 0x102}});
    EXPECT_EQ(sectionTableIdExtension(pmt), 0x20);
    ASSERT_EQ(pmtStreams(pmt).size(), 2u);
    EXPECT_EQ(pmtStreams(pmt)[1].streamType, 0x03);
    EXPECT_EQ(pmtStreams(pmt)[1].pid, 0x102);

    const Bytes sdt = TsBuilder::sdt(tableIdSdtOther, 0x2222, 0x3333,
                                     {{0x20, 0x01, "Prov", "First"}, {0x21, 0x02, "", "Second"}});
    EXPECT_EQ(sectionTableId(sdt), tableIdSdtOther);
    EXPECT_EQ(sectionTableIdExtension(sdt), 0x2222);
    const std::vector<SdtService> services = sdtServices(sdt);
    ASSERT_EQ(services.size(), 2u);
    EXPECT_EQ(services[0].provider, "Prov");
    EXPECT_EQ(services[0].name, "First");
    EXPECT_EQ(services[1].serviceId, 0x21);
    EXPECT_EQ(services[1].serviceType, 0x02);
    EXPECT_EQ(services[1].name, "Second");

    const Bytes nit = TsBuilder::nit(tableIdNitOther, 0x4444, "Net", {{1, 2}}, 2, 3);
    EXPECT_EQ(sectionTableId(nit), tableIdNitOther);
    EXPECT_EQ(sectionTableIdExtension(nit), 0x4444);
    EXPECT_EQ(sectionNumber(nit), 2);
    EXPECT_EQ(lastSectionNumber(nit), 3);
    // network_descriptors_length, then the network_name_descriptor.
    const Bytes nameDescriptor{0xF0, 0x05, networkNameDescriptorTag, 0x03, 'N', 'e', 't'};
    EXPECT_EQ(Bytes(nit.begin() + 8, nit.begin() + 15), nameDescriptor);
}

TEST(TsBuilder, ContinuityCountersRunPerPid)
{
    TsBuilder builder;
    for (int i = 0; i < 17; ++i)
        builder.addSection(testPid, sectionOfSize(20, 1));
    builder.addSection(testPid + 1, sectionOfSize(20, 1));
    const Bytes &stream = builder.bytes();
    for (size_t i = 0; i < 17; ++i)
        EXPECT_EQ(tsContinuityCounter(&stream[i * tsPacketSize]), static_cast<int>(i % 16)) << "packet " << i;
    EXPECT_EQ(tsContinuityCounter(&stream[17 * tsPacketSize]), 0);
}

} // namespace
