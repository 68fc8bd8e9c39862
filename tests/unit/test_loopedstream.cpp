#include "continuitycount.h"
#include "ffmpegstreams.h"
#include "loopedstream.h"

#include <gtest/gtest.h>

#include <cctype>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <map>
#include <sstream>
#include <stdexcept>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

Bytes passes(const LoopedStream &looped, uint64_t first, uint64_t count)
{
    Bytes out;
    for (uint64_t pass = first; pass < first + count; ++pass)
        for (size_t i = 0; i < looped.packetCount(); ++i) {
            uint8_t packet[tsPacketSize];
            looped.packet(pass, i, packet);
            out.insert(out.end(), packet, packet + tsPacketSize);
        }
    return out;
}

Bytes fileBytes(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    return Bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// The PCR bases of the stream by PID, in the order sent.
std::map<uint16_t, std::vector<uint64_t>> pcrBases(const Bytes &stream)
{
    std::map<uint16_t, std::vector<uint64_t>> bases;
    for (size_t at = 0; at + tsPacketSize <= stream.size(); at += tsPacketSize) {
        const uint8_t *p = stream.data() + at;
        if ((tsAdaptationFieldControl(p) & 0x2) && p[4] >= 7 && (p[5] & 0x10))
            bases[tsPid(p)].push_back(uint64_t(p[6]) << 25 | uint64_t(p[7]) << 17 | uint64_t(p[8]) << 9 |
                                      uint64_t(p[9]) << 1 | p[10] >> 7);
    }
    return bases;
}

// ffprobe's presentation times (90 kHz) of the packets of stream `index`
// in the file, in the order of the file.
std::vector<long long> probedPts(const std::string &path, int index)
{
    const std::string command = "timeout 60 ffprobe -v error -select_streams " + std::to_string(index) +
                                " -show_entries packet=pts -of csv=p=0 '" + path + "'";
    std::vector<long long> values;
    FILE *out = popen(command.c_str(), "r");
    if (!out)
        return values;
    char line[256];
    while (std::fgets(line, sizeof line, out))
        if (std::isdigit(static_cast<unsigned char>(line[0]))) // a packet's line, not the blank one after it
            values.push_back(std::atoll(line));
    pclose(out);
    return values;
}

// One packet by hand: `control` is the adaptation_field_control; an
// adaptation field, when there is one, is a single byte of flags 0.
Bytes handPacket(uint16_t pid, int control, uint8_t counter)
{
    Bytes p(tsPacketSize, tsStuffingByte);
    p[0] = tsSyncByte;
    p[1] = static_cast<uint8_t>(pid >> 8);
    p[2] = static_cast<uint8_t>(pid);
    p[3] = static_cast<uint8_t>(control << 4 | counter);
    if (control & 0x2) {
        p[4] = control == 0x2 ? tsPacketSize - 5 : 1;
        p[5] = 0;
    }
    return p;
}

TEST(LoopedStream, PassesOfAnFfmpegStreamPlayAsOneStream)
{
    const std::string reason = FfmpegStreams::unavailableReason();
    if (!reason.empty())
        GTEST_SKIP() << reason;
    // Two programs as the simulated board sends them, a second long.
    FfmpegStreams::Description description;
    description.programs = {{1, "One", "P", "libx264", 160, 90, "ac3"}, {2, "Two", "P", "mpeg2video", 160, 90, "mp2"}};
    description.seconds = 1;
    const std::string path = FfmpegStreams().stream(description);
    const Bytes file = fileBytes(path);
    const LoopedStream looped(file);
    EXPECT_EQ(looped.passTicks(), 90000u) << "25 frames at 25 frames/s";

    const Bytes three = passes(looped, 0, 3);
    ASSERT_EQ(continuityBreaks(file), 0u) << "the file itself";
    EXPECT_EQ(continuityBreaks(three), 0u);
    EXPECT_EQ(Bytes(three.begin(), three.begin() + static_cast<std::ptrdiff_t>(file.size())), file) << "pass 0";

    // Each PCR moves on by the playing time a pass; across the seams
    // they keep rising.
    const std::map<uint16_t, std::vector<uint64_t>> inFile = pcrBases(file);
    ASSERT_FALSE(inFile.empty());
    for (const auto &[pid, bases] : pcrBases(three)) {
        SCOPED_TRACE("PCR PID " + std::to_string(pid));
        const std::vector<uint64_t> &original = inFile.at(pid);
        ASSERT_EQ(bases.size(), 3 * original.size());
        for (size_t i = 0; i < bases.size(); ++i) {
            EXPECT_EQ(bases[i], original[i % original.size()] + i / original.size() * 90000) << i;
            if (i > 0) {
                EXPECT_GT(bases[i], bases[i - 1]) << i;
            }
        }
    }

    // As ffprobe reads them: the pictures one frame apart all through, the
    // sound in order.
    char name[] = "/tmp/looped-XXXXXX.ts";
    const int fd = mkstemps(name, 3);
    ASSERT_NE(fd, -1);
    ASSERT_EQ(write(fd, three.data(), three.size()), static_cast<ssize_t>(three.size()));
    close(fd);
    std::vector<std::vector<long long>> probed;
    for (int index = 0; index < 4; ++index)
        probed.push_back(probedPts(name, index));
    unlink(name);
    for (size_t index = 0; index < probed.size(); ++index) {
        SCOPED_TRACE("stream " + std::to_string(index));
        const std::vector<long long> &pts = probed[index];
        const bool video = index % 2 == 0; // each program's video first, then its sound
        EXPECT_EQ(pts.size() == 75, video) << pts.size() << " packets";
        ASSERT_GT(pts.size(), 30u);
        for (size_t i = 1; i < pts.size(); ++i) {
            const long long step = pts[i] - pts[i - 1];
            EXPECT_TRUE(video ? step == 3600 : step > 0) << "packet " << i << " comes " << step << " after";
        }
    }
}

TEST(LoopedStream, CountersRunOnWhateverThePacketsCarry)
{
    const std::vector<Bytes> packets = {
        handPacket(0x20, 0x2, 5), // adaptation field only: the PID's next payload carries 6
        handPacket(0x21, 0x1, 3),
        handPacket(0x20, 0x1, 6),
        handPacket(tsNullPid, 0x1, 0),
        handPacket(0x21, 0x3, 4),
        handPacket(0x20, 0x3, 7),
        handPacket(0x22, 0x1, 9), // the only packet of its PID
        handPacket(0x21, 0x2, 4), // adaptation field only, last of its PID
        handPacket(tsNullPid, 0x1, 7),
    };
    Bytes file;
    for (const Bytes &p : packets)
        file.insert(file.end(), p.begin(), p.end());
    ASSERT_EQ(continuityBreaks(file), 0u);
    const LoopedStream looped(file);
    EXPECT_EQ(looped.passTicks(), 0u) << "no PES header";

    const uint64_t far = 1000000000007ull; // the products wrap, the counters do not break
    for (uint64_t first : {uint64_t(0), far}) {
        SCOPED_TRACE(first);
        const Bytes sent = passes(looped, first, 3);
        EXPECT_EQ(continuityBreaks(sent), 0u);
        for (size_t at = 0; at < sent.size(); at += tsPacketSize) {
            const size_t index = at / tsPacketSize % packets.size();
            Bytes packet(sent.begin() + static_cast<std::ptrdiff_t>(at),
                         sent.begin() + static_cast<std::ptrdiff_t>(at + tsPacketSize));
            if (tsPid(packet.data()) != tsNullPid) // null packets go as they are
                packet[3] = static_cast<uint8_t>((packet[3] & 0xF0) | (packets[index][3] & 0x0F));
            EXPECT_EQ(packet, packets[index]) << "packet " << at / tsPacketSize << ": only its counter moves";
        }
    }
}

TEST(LoopedStream, WantsWholePackets)
{
    EXPECT_THROW(LoopedStream{Bytes()}, std::invalid_argument);
    EXPECT_THROW(LoopedStream{Bytes(tsPacketSize + 1, tsSyncByte)}, std::invalid_argument);
}

} // namespace
