// The simulated board as scripts/sim makes it: the board a user finds
// there (an SD card to record to, a stream that loops without a break).

#include "simboard.h"
#include "tspacket.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <unistd.h>
#include <vector>

namespace fs = std::filesystem;

namespace {

constexpr int framesPerSecond = 25; // of the pictures ffmpeg makes for the test streams

#define REQUIRE_SIM()                                                                                                  \
    if (geteuid() != 0)                                                                                                \
        GTEST_SKIP() << VirtualBoard::noNetworkReason();                                                               \
    if (!FfmpegStreams::unavailableReason().empty())                                                                   \
    GTEST_SKIP() << FfmpegStreams::unavailableReason()

class OnTheSim : public ::testing::Test {
protected:
    void SetUp() override
    {
        REQUIRE_SIM();
        m_sim = std::make_unique<SimBoard>(Z540_FIXTURES_DIR);
    }
    std::unique_ptr<SimBoard> m_sim;
};

TEST_F(OnTheSim, RecordsTheFpgaStreamToTheSdCard)
{
    VirtualBoard &board = m_sim->board();
    EXPECT_EQ(board.silence("PVR_record\n"), "");
    const std::string recording = board.path("/run/media/mmcblk1p1/record.ts");
    const size_t enough = 100 * tsPacketSize;
    const bool recorded = eventually(
        [&] {
            std::error_code error;
            return fs::file_size(recording, error) >= enough && !error;
        },
        20000);
    ASSERT_TRUE(recorded) << board.debugSerial();

    std::string reply;
    EXPECT_TRUE(eventually([&] {
        reply = board.ask("PVR_reclist\n");
        return reply.rfind("reclist file:", 0) == 0 && std::atoll(reply.c_str() + 13) >= static_cast<long long>(enough);
    })) << reply;
    // The FIFO carries the test stream from its start, and so does the
    // recording.
    const std::string stream = readFile(FfmpegStreams().stream(SimBoard::mainStream()));
    EXPECT_EQ(readFile(recording).substr(0, enough), stream.substr(0, enough));
    EXPECT_EQ(board.debugSerial().find("cannot record"), std::string::npos);
}

// The test stream lasts a few seconds; the display goes on showing it
// where it starts again, pass after pass.
TEST_F(OnTheSim, DisplayGoesOnWhereTheStreamLoops)
{
    VirtualBoard &board = m_sim->board();
    EXPECT_EQ(board.silence("play=1\n"), "");
    const int framesOfAPass = static_cast<int>(SimBoard::mainStream().seconds * framesPerSecond);
    EXPECT_TRUE(eventually([&] { return board.display().frames >= framesOfAPass * 3 / 2; }, 60000))
        << board.display().frames << " frames shown, " << framesOfAPass << " in a pass";
    EXPECT_EQ(board.display().starts, 1);
}

using Results = std::array<int32_t, 7>;

// The 28 bytes of "getethernetmes?", little-endian, or nothing.
std::optional<Results> parseResults(const std::string &reply)
{
    if (reply.size() != 28)
        return std::nullopt;
    Results results{};
    for (size_t i = 0; i < results.size(); ++i)
        for (int byte = 3; byte >= 0; --byte)
            results[i] = static_cast<int32_t>(static_cast<uint32_t>(results[i]) << 8 |
                                              static_cast<uint8_t>(reply[i * 4 + static_cast<size_t>(byte)]));
    return results;
}

// The sim's stream made a second long, sent as the sim sends it: a pass a
// second, so every one-second window of the measurement holds a place
// where the file starts again.
TEST(SimStream, LoopsWithoutAContinuityError)
{
    REQUIRE_SIM();
    FfmpegStreams::Description description = SimBoard::mainStream();
    description.seconds = 1;
    const std::string stream = FfmpegStreams().stream(description);
    const double datagramsPerSecond = double(fs::file_size(stream) / tsPacketSize) / 7 / description.seconds;

    VirtualBoard board;
    ASSERT_EQ(board.start(), "HELLO !\r\n");
    EXPECT_EQ(board.silence("server=UDP 239.10.3.1 5000\n"), "");
    board.startInPeer(Z540_TSSEND, {"--loop", "--rate", std::to_string(datagramsPerSecond), "--iface", "peer0",
                                    stream, "239.10.3.1:5000"});
    constexpr int receiving = 0, bitRate = 1, discontinuities = 3;
    std::set<int32_t> windows; // told apart by their bit rates
    std::vector<std::string> broken;
    eventually(
        [&] {
            const std::optional<Results> r = parseResults(board.ask("getethernetmes?\n"));
            if (r && (*r)[receiving] == 1 && (*r)[bitRate] > 0) {
                windows.insert((*r)[bitRate]);
                if ((*r)[discontinuities] != 0)
                    broken.push_back(std::to_string((*r)[discontinuities]) + " at " +
                                     std::to_string((*r)[bitRate]) + " bit/s");
            }
            return windows.size() >= 4;
        },
        30000);
    EXPECT_GE(windows.size(), 4u) << "windows measured";
    EXPECT_TRUE(broken.empty()) << broken.size() << " windows with continuity errors, the first: " << broken.front();
}

} // namespace
