#include "ffmpegstreams.h"
#include "sectionfields.h"
#include "sectionreader.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <set>
#include <stdexcept>

namespace {

class FfmpegStreamsTest : public testing::Test {
protected:
    void SetUp() override
    {
        const std::string reason = FfmpegStreams::unavailableReason();
        if (!reason.empty())
            GTEST_SKIP() << reason;
    }
};

std::set<uint8_t> streamTypes(const Bytes &pmt)
{
    std::set<uint8_t> types;
    for (const PmtStream &stream : pmtStreams(pmt))
        types.insert(stream.streamType);
    return types;
}

TEST_F(FfmpegStreamsTest, ProgramsServicesAndNitAsDescribed)
{
    FfmpegStreams::Description description;
    description.programs = {
        {0x10, "Alpha", "Provider A", "mpeg2video", 160, 90, "mp2"},
        {0x20, "Beta: two", "Provider B", "libx264", 176, 144, "aac"},
        {0x30, "Radio", "Provider C", "", 0, 0, "ac3"},
    };
    description.nit = true;
    description.seconds = 1;
    description.transportStreamId = 0x1234;
    description.originalNetworkId = 0x2345;
    const SectionReader reader = SectionReader::fromFile(FfmpegStreams().stream(description));

    const std::optional<Bytes> pat = reader.firstSection(tsPatPid, tableIdPat);
    ASSERT_TRUE(pat);
    EXPECT_EQ(sectionTableIdExtension(*pat), 0x1234);
    const std::map<uint16_t, uint16_t> pmtPids = reader.pmtPids();
    ASSERT_EQ(pmtPids.size(), 3u);

    // ISO 13818-1 stream types: MPEG-2 video 0x02, MPEG-1 audio 0x03,
    // AVC 0x1B, AAC 0x0F; DVB carries AC-3 as private data 0x06.
    const struct {
        uint16_t serviceId;
        std::set<uint8_t> types;
    } programs[] = {{0x10, {0x02, 0x03}}, {0x20, {0x1B, 0x0F}}, {0x30, {0x06}}};
    for (const auto &program : programs) {
        SCOPED_TRACE(program.serviceId);
        ASSERT_EQ(pmtPids.count(program.serviceId), 1u);
        const std::optional<Bytes> pmt = reader.firstSection(pmtPids.at(program.serviceId), tableIdPmt);
        ASSERT_TRUE(pmt);
        EXPECT_EQ(sectionTableIdExtension(*pmt), program.serviceId);
        EXPECT_EQ(streamTypes(*pmt), program.types);
    }

    const std::optional<Bytes> sdt = reader.firstSection(tsSdtPid, tableIdSdtActual);
    ASSERT_TRUE(sdt);
    EXPECT_EQ(sectionTableIdExtension(*sdt), 0x1234);
    const std::vector<SdtService> services = sdtServices(*sdt);
    ASSERT_EQ(services.size(), 3u);
    for (size_t i = 0; i < services.size(); ++i) {
        EXPECT_EQ(services[i].serviceId, description.programs[i].serviceId);
        EXPECT_EQ(services[i].name, description.programs[i].serviceName);
        EXPECT_EQ(services[i].provider, description.programs[i].provider);
    }

    ASSERT_TRUE(reader.networkPid());
    const std::optional<Bytes> nit = reader.firstSection(*reader.networkPid(), tableIdNitActual);
    ASSERT_TRUE(nit);
    EXPECT_EQ(sectionTableIdExtension(*nit), 0x2345);
}

TEST_F(FfmpegStreamsTest, NoNitWithoutTheFlag)
{
    FfmpegStreams::Description description;
    description.seconds = 1;
    const SectionReader reader = SectionReader::fromFile(FfmpegStreams().stream(description));
    EXPECT_EQ(reader.pmtPids(), (std::map<uint16_t, uint16_t>{{1, 0x1000}}));
    EXPECT_EQ(reader.networkPid(), std::nullopt);
    EXPECT_TRUE(reader.sections(0x10).empty());
    const std::optional<Bytes> sdt = reader.firstSection(tsSdtPid, tableIdSdtActual);
    ASSERT_TRUE(sdt);
    ASSERT_EQ(sdtServices(*sdt).size(), 1u);
    EXPECT_EQ(sdtServices(*sdt)[0].name, "Service01");
}

TEST_F(FfmpegStreamsTest, EncodesEachDescriptionOnce)
{
    char name[] = "/tmp/ffmpegstreams-test-XXXXXX";
    const std::string dir = mkdtemp(name);
    const FfmpegStreams streams(dir + "/cache");
    FfmpegStreams::Description description;
    description.seconds = 0.5;

    EXPECT_FALSE(streams.has(description));
    const std::string path = streams.stream(description);
    EXPECT_TRUE(streams.has(description));
    const auto made = std::filesystem::last_write_time(path);
    EXPECT_EQ(streams.stream(description), path);
    EXPECT_EQ(std::filesystem::last_write_time(path), made);

    description.transportStreamId = 2;
    EXPECT_FALSE(streams.has(description));
    const std::string other = streams.stream(description);
    EXPECT_TRUE(streams.has(description));
    EXPECT_NE(other, path);
    EXPECT_TRUE(std::filesystem::exists(other));
    // The streams, and the command line beside each; nothing half made.
    size_t files = 0;
    for (const auto &entry : std::filesystem::directory_iterator(dir + "/cache")) {
        const std::string extension = entry.path().extension();
        EXPECT_TRUE(extension == ".ts" || extension == ".txt") << entry.path();
        ++files;
    }
    EXPECT_EQ(files, 4u);
    std::filesystem::remove_all(dir);
}

TEST(FfmpegStreams, RefusesWhatFfmpegCannotBeGiven)
{
    FfmpegStreams::Description noPrograms;
    noPrograms.programs.clear();
    EXPECT_THROW(FfmpegStreams::arguments(noPrograms, "out.ts"), std::invalid_argument);
    FfmpegStreams::Description emptyProgram;
    emptyProgram.programs[0].videoCodec.clear();
    emptyProgram.programs[0].audioCodec.clear();
    EXPECT_THROW(FfmpegStreams::arguments(emptyProgram, "out.ts"), std::invalid_argument);
}

} // namespace
