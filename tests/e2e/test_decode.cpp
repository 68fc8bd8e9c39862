// Decoding and presentation on the virtual board: "play=", the decoder's
// choices, what the display was shown, and the EBS command set.

#include "ffmpegstreams.h"
#include "fifoends.h"
#include "virtualboard.h"

#include <gtest/gtest.h>

#include <csignal>
#include <fcntl.h>
#include <fstream>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {


// Plays generated transport streams to a daemon on the virtual board and checks its replies, its
// logs and what the display recorded. program() and makeStream() build a stream file;
// receiveLooped() sends it from the network's side, while FpgaStream feeds it through a FIFO in
// place of the PCIe device. Decoding sets in some time after a command, so shows() and the status
// replies are polled through eventually(). Each case has its own board, starts the daemon first
// and gives it a source afterwards.
FfmpegStreams::Program program(uint16_t serviceId, int width, int height, const char *video = "mpeg2video",
                               const char *audio = "mp2")
{
    FfmpegStreams::Program p;
    p.serviceId = serviceId;
    p.serviceName = "Service" + std::to_string(serviceId);
    p.width = width;
    p.height = height;
    p.videoCodec = video;
    p.audioCodec = audio;
    return p;
}

// Returns the path of a file that outlives the temporary FfmpegStreams object. Three seconds of
// content are enough because both kinds of sender repeat the file.
std::string makeStream(std::vector<FfmpegStreams::Program> programs)
{
    FfmpegStreams::Description description;
    description.programs = std::move(programs);
    description.seconds = 3;
    return FfmpegStreams().stream(description);
}

// Selects the stream with "server=" and loops it to the board from the
// network's side.
void receiveLooped(VirtualBoard &board, const std::string &stream, const std::string &group, int port)
{
    // The group is selected before the sender starts, and the command must give no reply. The
    // sender then runs in the background while the case goes on asking.
    EXPECT_EQ(board.silence("server=UDP " + group + " " + std::to_string(port) + "\n"), "");
    board.startInPeer(Z540_TSSEND,
                      {"--loop", "--rate", "400", "--iface", "peer0", stream, group + ":" + std::to_string(port)});
}

// The size is checked along with the frame count because the record of the previous program may
// already hold plenty of frames: after "play=9" a 320x240 picture must not pass for 176x144.
bool shows(const VirtualBoard &board, int width, int height)
{
    SinkRecord shown = board.display();
    return shown.frames >= 5 && shown.width == width && shown.height == height;
}

// A macro and not a function: GTEST_SKIP returns from the function it stands in, so a helper would
// end only itself and the case would run on. The last statement has no semicolon; the caller
// writes it.
#define REQUIRE_BOARD_WITH_NETWORK(board)                                                                              \
    if (!FfmpegStreams::unavailableReason().empty())                                                                   \
        GTEST_SKIP() << FfmpegStreams::unavailableReason();                                                            \
    if (!(board).hasNetwork())                                                                                         \
    GTEST_SKIP() << VirtualBoard::noNetworkReason()

TEST(Play, DecodesTheChosenProgramAndSwitchesWithoutAScan)
{
    VirtualBoard board;
    REQUIRE_BOARD_WITH_NETWORK(board);
    // The two programs differ in size because the size is how shows() tells them apart.
    const std::string stream = makeStream({program(5, 320, 240), program(9, 176, 144)});
    ASSERT_EQ(board.start(), "HELLO !\r\n");
    receiveLooped(board, stream, "239.20.0.1", 5010);

    EXPECT_EQ(board.silence("play=5\n"), "");
    ASSERT_TRUE(eventually([&] { return shows(board, 320, 240); })) << board.display().frames;
    EXPECT_EQ(board.display().maxLateness, 200000000);
    EXPECT_EQ(board.ask("videostatus?\n"), "running");
    EXPECT_EQ(board.daemonStderr().find("gstImpl scan"), std::string::npos) << "play= builds the source, no scan";

    EXPECT_EQ(board.silence("play=9\n"), "");
    ASSERT_TRUE(eventually([&] { return shows(board, 176, 144); })) << board.display().width;
    // A lower bound: the second program needs a fresh start of the display, and further restarts
    // do no harm.
    EXPECT_GE(board.display().starts, 2);
    const std::string log = board.daemonStdout();
    EXPECT_NE(log.find("DECODBIN element-added: tsdemux"), std::string::npos);
    EXPECT_NE(log.find("Link video"), std::string::npos);
    EXPECT_NE(log.find("Link audio"), std::string::npos);
}

// "!07_E_&" while a program plays: the codes of its coded streams and the
// size of its picture.
struct InfoCase {
    // Also becomes the test's name through the lambda at the end of the suite, so it has to be
    // unique and made of letters and digits.
    const char *name;
    FfmpegStreams::Program program;
    std::string reply;
};

// GoogleTest finds this by the argument's type and prints the name where it would otherwise dump
// the bytes of the struct.
void PrintTo(const InfoCase &c, std::ostream *out) { *out << c.name; }

class InfoEbs : public ::testing::TestWithParam<InfoCase> {};

TEST_P(InfoEbs, ReportsTheCodedStreamsAndThePictureSize)
{
    const InfoCase &c = GetParam();
    VirtualBoard board;
    REQUIRE_BOARD_WITH_NETWORK(board);
    const std::string stream = makeStream({c.program});
    ASSERT_EQ(board.start(), "HELLO !\r\n");
    EXPECT_EQ(board.ask("!07_E_&\n"), "*32_e.DI:0000_0000_0000_0000_0000_0000_0000_0000_$") << "no source";
    receiveLooped(board, stream, "239.20.0.2", 5012);
    EXPECT_EQ(board.silence("play=" + std::to_string(c.program.serviceId) + "\n"), "");
    std::string reply;
    // The assignment inside the comparison keeps the last reply for the failure message.
    EXPECT_TRUE(eventually([&] { return (reply = board.ask("!07_E_&\n")) == c.reply; }, 15000)) << reply;
}

// The second and third groups are width and height in hexadecimal: 02d0 is 720 and 0240 is 576.
// The first group follows the video codec (0001 in all the MPEG-2 rows) and the fifth the audio
// codec (0004 for mp2, 0002 for ac3).
INSTANTIATE_TEST_SUITE_P(
    Codecs, InfoEbs,
    ::testing::Values(
        InfoCase{"Mpeg2WithMpeg1Layer2", program(1, 720, 576, "mpeg2video", "mp2"),
                 "*32_e.DI:0001_02d0_0240_0000_0004_0000_0000_0000_$"},
        InfoCase{"H264WithAc3", program(1, 1920, 1080, "libx264", "ac3"),
                 "*32_e.DI:0002_0780_0438_0000_0002_0000_0000_0000_$"},
        InfoCase{"H265WithAac", program(1, 320, 240, "libx265", "aac"),
                 "*32_e.DI:000f_0140_00f0_0000_0001_0000_0000_0000_$"},
        InfoCase{"Mpeg2WithMp3", program(1, 320, 240, "mpeg2video", "libmp3lame"),
                 "*32_e.DI:0001_0140_00f0_0000_0005_0000_0000_0000_$"},
        InfoCase{"Mpeg2WithEac3", program(1, 320, 240, "mpeg2video", "eac3"),
                 "*32_e.DI:0001_0140_00f0_0000_0007_0000_0000_0000_$"}),
    [](const ::testing::TestParamInfo<InfoCase> &info) { return info.param.name; });

TEST(Play, DecoderSkipsTheH264Parser)
{
    VirtualBoard board;
    REQUIRE_BOARD_WITH_NETWORK(board);
    const std::string stream = makeStream({program(1, 320, 240, "libx264", "mp2")});
    ASSERT_EQ(board.start(), "HELLO !\r\n");
    receiveLooped(board, stream, "239.20.0.3", 5014);
    EXPECT_EQ(board.silence("play=1\n"), "");
    ASSERT_TRUE(eventually([&] { return board.daemonStdout().find("Factory-select: h264parse") != std::string::npos; }));
    // This absence means something only after the wait above has seen the parser considered; an
    // empty log would pass as well.
    EXPECT_EQ(board.daemonStdout().find("element-added: h264parse"), std::string::npos) << "considered, skipped";
}

// The PCIe stream: a FIFO at the read device, fed again and again with the
// stream; every restart of the pipeline reopens it.
class FpgaStream {
public:
    // The FIFO and the bytes must be ready before the thread starts, since feed() uses both at
    // once.
    FpgaStream(const VirtualBoard &board, const std::string &stream) : m_path(board.path("/dev/xillybus_read_32"))
    {
        board.makeFifo("/dev/xillybus_read_32");
        std::ifstream in(stream, std::ios::binary);
        m_bytes.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
        m_thread = std::thread([this] { feed(); });
    }
    // The flag comes before the join, or feed() would never return. The thread has to be joined
    // here, as destroying a joinable std::thread terminates the process.
    ~FpgaStream()
    {
        m_stop = true;
        m_thread.join();
    }

private:
    void feed()
    {
        while (!m_stop) {
            // Short waits, so that the end of the case is seen soon.
            const int fd = fifoends::openWriter(m_path, 100);
            // Each reopening begins at byte 0, so a restarted pipeline gets the stream from its
            // beginning. A failed open skips the loop and is tried again.
            for (size_t at = 0; fd != -1 && !m_stop;) {
                // 18800 bytes are 100 packets of 188; the last piece of a round is whatever
                // remains, and the position then wraps to 0. The stream must not be empty, because
                // its size is the divisor.
                const size_t piece = std::min<size_t>(18800, m_bytes.size() - at);
                if (!fifoends::writeAll(fd, reinterpret_cast<const uint8_t *>(m_bytes.data()) + at, piece, 10000))
                    break; // the reader went away or stopped reading: open again
                at = (at + piece) % m_bytes.size();
                // Caps the rate at 18800 bytes per 2 ms, about 75 Mbit/s.
                usleep(2000);
            }
            if (fd != -1)
                close(fd);
        }
    }

    std::string m_path;
    std::vector<char> m_bytes;
    // Atomic because the destructor sets it in one thread while feed() reads it in another.
    std::atomic<bool> m_stop{false};
    std::thread m_thread;
};

TEST(Ebs, ScansPlaysAndReportsThePcieStream)
{
    if (!FfmpegStreams::unavailableReason().empty())
        GTEST_SKIP() << FfmpegStreams::unavailableReason();
    VirtualBoard board;
    const std::string stream = makeStream({program(5, 320, 240), program(9, 176, 144)});
    ASSERT_EQ(board.start(), "HELLO !\r\n");
    EXPECT_EQ(board.ask("!07_A_&\n"), "*17_a.FL:02_NS:00$_DS:00");
    // The index is read as hexadecimal, so FF gives 255 and 0A gives 10, and text without a hex
    // digit gives 0. No source exists yet, so these names cannot come from a stream.
    EXPECT_EQ(board.ask("!0C_L_IX:FF\n"), "Service255");
    EXPECT_EQ(board.ask("!0C_L_IX:0A\n"), "Service10");
    EXPECT_EQ(board.ask("!0C_L_IX:zz\n"), "Service0");
    EXPECT_EQ(board.ask("!16_O_AX:whatever\n"), "*07_o.$");

    // Declared after the board, so it is destroyed first and its thread ends while the board still
    // exists.
    FpgaStream fpga(board, stream);
    EXPECT_EQ(board.silence("!07_S_&\n"), "");
    std::string status;
    EXPECT_TRUE(eventually([&] { return (status = board.ask("!07_A_&\n")) == "*17_a.FL:02_NS:02$_DS:00"; }))
        << status;

    // The stream holds programs 5 and 9, so 1 names neither: the first service plays, while DS
    // reports the number asked for.
    EXPECT_EQ(board.ask("!0C_D_IX:01\n"), "*0C_d.SX");
    EXPECT_TRUE(eventually([&] { return shows(board, 320, 240); })) << "the first service of the SDT";
    EXPECT_EQ(board.ask("!07_A_&\n"), "*17_a.FL:02_NS:02$_DS:01");

    EXPECT_EQ(board.ask("!0C_D_IX:0A\n"), "*0C_d.SX");
    EXPECT_TRUE(eventually([&] { return board.ask("!07_A_&\n") == "*17_a.FL:02_NS:02$_DS:0a"; }));
}

TEST(Play, WhileAScanRunsTheScanGoesOnBesideTheDecoder)
{
    VirtualBoard board;
    REQUIRE_BOARD_WITH_NETWORK(board);
    const std::string stream = makeStream({program(3, 320, 240), program(9, 176, 144)});
    ASSERT_EQ(board.start(), "HELLO !\r\n");
    receiveLooped(board, stream, "239.20.0.4", 5016);
    EXPECT_EQ(board.silence("scancur\n"), "");
    // Waits until the scan has something to report; otherwise "play=" might come before the scan
    // is under way and the two would not run side by side.
    ASSERT_TRUE(eventually([&] { return !board.ask("streaminfo?\n", 200, 300).empty(); }));

    // Without digits the argument reads as program 0.
    EXPECT_EQ(board.silence("play=\n"), "");
    EXPECT_TRUE(eventually([&] {
        return board.daemonStderr().find("gstImpl play prog number= 0 ") != std::string::npos;
    })) << board.daemonStderr();
    EXPECT_EQ(board.silence("play=3\n"), "");
    ASSERT_TRUE(eventually([&] { return shows(board, 320, 240); }));
    // rfind with position 0 tests only the beginning of the reply.
    EXPECT_EQ(board.ask("streaminfo?\n").rfind("<SDT>", 0), 0u) << "the scan branch still runs";
    EXPECT_EQ(board.ask("videostatus?\n"), "running");
}

} // namespace
