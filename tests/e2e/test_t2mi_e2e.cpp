// T2-MI over IP on the virtual board: a stream made here (an ffmpeg
// stream wrapped by the test encapsulator on PID 4096, PLP 0) sent by
// tssend in the network's namespace, decapsulated by the board's UDP and
// RTP sources, and the last T2-MI packet read back with "t2miframe?".

#include "crc32mpeg.h"
#include "ffmpegstreams.h"
#include "sectionfields.h"
#include "sectionreader.h"
#include "t2miencapsulator.h"
#include "virtualboard.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

std::string text(const Bytes &bytes) { return std::string(bytes.begin(), bytes.end()); }



// The inner stream's SDT, and every T2-MI packet of the outer stream.
struct T2miStream {
    Bytes ts;
    Bytes innerSdt;
    std::vector<Bytes> packets;
};

// Baseband frames of 6000 bytes: T2-MI packets longer than one 4096-byte
// piece of a reply. Without L1 and timestamp packets every packet carries
// a frame.
T2miStream makeT2miStream()
{
    const std::string inner = FfmpegStreams().stream(FfmpegStreams::Description{});
    T2miStream stream;
    stream.innerSdt = SectionReader::fromFile(inner).firstSection(tsSdtPid, tableIdSdtActual).value();
    const std::string innerText = readFile(inner);

    EncapsulatorSettings settings;
    settings.pid = 4096;
    settings.signalling = false;
    PlpSettings plp;
    plp.plpId = 0;
    plp.dataFieldBytes = {6000};
    settings.plps = {plp};
    settings.damagePacket = [&](size_t, std::vector<uint8_t> &packet) { stream.packets.push_back(packet); };
    stream.ts = encapsulate(settings, {Bytes(innerText.begin(), innerText.end())}).ts;
    return stream;
}

std::string writeStream(const VirtualBoard &board, const Bytes &ts)
{
    const std::string path = board.workDir() + "/t2mi.ts";
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char *>(ts.data()),
                                                static_cast<std::streamsize>(ts.size()));
    return path;
}

// What is wrong with `reply` as a T2-MI packet; empty when nothing is.
std::string t2miPacketFault(const std::string &reply)
{
    if (reply.size() < 10)
        return "shorter than a header and a CRC: " + std::to_string(reply.size()) + " bytes";
    const Bytes bytes(reply.begin(), reply.end());
    const size_t payloadBits = size_t(bytes[4]) << 8 | bytes[5];
    const size_t expected = 6 + (payloadBits + 7) / 8 + 4;
    if (bytes.size() != expected)
        return std::to_string(bytes.size()) + " bytes, its header's payload_len says " + std::to_string(expected);
    if (crc32Mpeg(bytes.data(), bytes.size()) != 0)
        return "its CRC-32 does not match";
    return "";
}

struct T2miCase {
    const char *name;
    const char *protocol;      // decapsulated
    const char *plainProtocol; // the same transport, not decapsulated
    const char *otherProtocol; // the other transport, decapsulated
    const char *group;
    bool rtp;
};

void PrintTo(const T2miCase &c, std::ostream *out) { *out << c.name; }

class T2miSources : public ::testing::TestWithParam<T2miCase> {};

TEST_P(T2miSources, DecapsulateAndAnswerTheLastT2miPacket)
{
    if (!FfmpegStreams::unavailableReason().empty())
        GTEST_SKIP() << FfmpegStreams::unavailableReason();
    const T2miCase &c = GetParam();
    const T2miStream stream = makeT2miStream();
    ASSERT_GE(stream.packets.size(), 2u);

    VirtualBoard board;
    if (!board.hasNetwork())
        GTEST_SKIP() << VirtualBoard::noNetworkReason();
    ASSERT_EQ(board.start(), "HELLO !\r\n");
    const std::string where = std::string(" ") + c.group + " 5000";
    const std::string decapsulated = std::string("server=") + c.protocol + where + " 4096 0\n";
    EXPECT_EQ(board.silence(decapsulated), "");
    EXPECT_EQ(board.silence("t2miframe?\n"), "") << "no source yet";
    EXPECT_EQ(board.silence("scancur\n"), "");
    std::vector<std::string> arguments{"--loop", "--rate", "300", "--iface", "peer0", writeStream(board, stream.ts),
                                       std::string(c.group) + ":5000"};
    if (c.rtp)
        arguments.insert(arguments.begin(), "--rtp");
    board.startInPeer(Z540_TSSEND, arguments);

    EXPECT_EQ(askUntilAnswered(board, "streaminfo?\n"), "<SDT>" + text(stream.innerSdt))
        << "the SDT of the stream inside the T2-MI packets";

    // Every answer is one whole packet of the stream; most carry a full
    // baseband frame and take two pieces. Asked until one of those comes
    // or an answer is wrong.
    auto isPacketOfTheStream = [&](const std::string &reply) {
        return std::find(stream.packets.begin(), stream.packets.end(), Bytes(reply.begin(), reply.end())) !=
               stream.packets.end();
    };
    std::string frame;
    eventually([&] {
        frame = askUntilAnswered(board, "t2miframe?\n");
        return !t2miPacketFault(frame).empty() || !isPacketOfTheStream(frame) || frame.size() > 4096;
    });
    ASSERT_EQ(t2miPacketFault(frame), "");
    ASSERT_TRUE(isPacketOfTheStream(frame)) << frame.size() << " bytes";
    EXPECT_GT(frame.size(), 4096u);

    // The answer follows the protocol setting, not only the source: with
    // the same source still active, another protocol gets nothing.
    EXPECT_EQ(board.silence(std::string("server=") + c.plainProtocol + where + "\n"), "");
    EXPECT_EQ(board.silence("t2miframe?\n"), "") << "protocol " << c.plainProtocol;
    EXPECT_EQ(board.silence(std::string("server=") + c.otherProtocol + where + " 4096 0\n"), "");
    EXPECT_EQ(board.silence("t2miframe?\n"), "") << "protocol " << c.otherProtocol << ", a source of the other kind";
    EXPECT_EQ(board.silence(decapsulated), "");
    frame = askUntilAnswered(board, "t2miframe?\n");
    EXPECT_TRUE(t2miPacketFault(frame).empty() && isPacketOfTheStream(frame)) << "protocol " << c.protocol << " again";
    EXPECT_NE(board.daemonStderr().find("GetT2MIFrame"), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(Transports, T2miSources,
                         ::testing::Values(T2miCase{"Udp", "UDP_T2MI", "UDP", "RTP_T2MI", "239.10.1.1", false},
                                           T2miCase{"Rtp", "RTP_T2MI", "RTP", "UDP_T2MI", "239.10.1.2", true}),
                         [](const ::testing::TestParamInfo<T2miCase> &info) { return info.param.name; });

TEST(T2miSources, PlainSourceOnAT2miStreamAnswersNothing)
{
    if (!FfmpegStreams::unavailableReason().empty())
        GTEST_SKIP() << FfmpegStreams::unavailableReason();
    const T2miStream stream = makeT2miStream();
    VirtualBoard board;
    if (!board.hasNetwork())
        GTEST_SKIP() << VirtualBoard::noNetworkReason();
    ASSERT_EQ(board.start(), "HELLO !\r\n");
    EXPECT_EQ(board.silence("server=UDP 239.10.1.3 5000\n"), "");
    EXPECT_EQ(board.silence("scancur\n"), "");
    board.startInPeer(Z540_TSSEND, {"--loop", "--rate", "300", "--iface", "peer0", writeStream(board, stream.ts),
                                    "239.10.1.3:5000"});
    EXPECT_TRUE(eventually([&] { return board.ask("videostatus?\n") == "running"; }));
    EXPECT_EQ(board.silence("server=UDP_T2MI 239.10.1.3 5000 4096 0\n"), "");
    EXPECT_EQ(board.silence("t2miframe?\n", 1000), "") << "the active source has no decapsulator";
}

TEST(T2miSources, PcieSourceAnswersNothing)
{
    VirtualBoard board;
    ASSERT_EQ(board.start(), "HELLO !\r\n");
    board.makeFifo("/dev/xillybus_read_32");
    std::filesystem::create_directories(board.path("/run/media/mmcblk1p1"));
    EXPECT_EQ(board.silence("server=UDP_T2MI 239.10.1.4 5000 4096 0\n"), "");
    EXPECT_EQ(board.silence("PVR_record\n"), "");
    EXPECT_EQ(board.silence("t2miframe?\n", 1000), "");
    EXPECT_EQ(board.ask("videostatus?\n"), "running") << "the PCIe source is the active one, and it runs";
    EXPECT_NE(board.daemonStderr().find("pciesource Construct"), std::string::npos);
    EXPECT_NE(board.daemonStderr().find("GetT2MIFrame"), std::string::npos);
}

} // namespace
