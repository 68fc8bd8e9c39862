// How the daemon stops on SIGTERM (systemd's stop, an upgrade's restart):
// it leaves its loop in order, also while a handler holds it, takes down
// what it started and exits with status 0.

#include "dabstandin.h"
#include "testpackage.h"
#include "virtualboard.h"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <functional>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <vector>

namespace {

const std::string recording = "/run/media/mmcblk1p1/record.ts";
const std::string exportDevice = "/dev/xillybus_write_8";

// From the signal to the serial line closed, the daemon's last step.
constexpr long long stopBoundMs = 2000;
const std::string lineClosed = "UART Port has been CLOSED ";

// Sends SIGTERM and waits for the daemon to close its serial line and
// exit; how long the closing took (-1 when it never came).
long long stopAndTime(VirtualBoard &board)
{
    const long long sent = monotonicMs();
    kill(board.pid(), SIGTERM);
    long long closedAfter = -1;
    if (eventually([&] { return board.daemonStderr().find(lineClosed) != std::string::npos; },
                   VirtualBoard::stopLimitMs))
        closedAfter = monotonicMs() - sent;
    EXPECT_TRUE(eventually([&] { return !board.running(); }, VirtualBoard::stopLimitMs)) << "the daemon did not exit";
    return closedAfter;
}

void expectExitedWithZero(const VirtualBoard &board)
{
    EXPECT_TRUE(WIFEXITED(board.waitStatus()) && WEXITSTATUS(board.waitStatus()) == 0)
        << "wait status " << board.waitStatus();
}

bool signalIgnored(const std::string &sigIgnMask, int signalNumber)
{
    return (std::strtoull(sigIgnMask.c_str(), nullptr, 16) >> (signalNumber - 1)) & 1;
}

TEST(Stop, OnSigtermTheDaemonTakesDownWhatItStartedAndExitsWithZero)
{
    VirtualBoard board;
    if (!board.hasNetwork())
        GTEST_SKIP() << VirtualBoard::noNetworkReason();
    ASSERT_EQ(board.start(), "HELLO !\r\n");
    ASSERT_TRUE(eventually([&] { return board.processesNamed("smcrouted") == 1; }));
    EXPECT_EQ(board.silence("scancur\n"), "");
    // Three alike lines: the last two wait in the daemon's count of repeats.
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(board.ask("server?\n"), "UDP 239.0.0.1 1234\n");

    const long long closedAfter = stopAndTime(board);
    EXPECT_GE(closedAfter, 0) << "the serial line was never closed";
    EXPECT_LT(closedAfter, stopBoundMs);
    expectExitedWithZero(board);
    const std::string log = board.daemonStderr();
    EXPECT_NE(log.find("gstImpl Destruct"), std::string::npos) << "the active source is deleted";
    EXPECT_NE(log.find("... repeated 2 times"), std::string::npos) << "the repeats are counted out";
    EXPECT_TRUE(eventually([&] { return board.processesNamed("smcrouted") == 0; }, 2000))
        << "the multicast routing the daemon started is stopped";
}

// A handler that holds the loop when the stop comes, and how to see it is
// holding it.
struct HeldCase {
    const char *name;
    const char *toolsDir; // extra stand-ins, or null
    std::function<void(VirtualBoard &)> hold;
    const char *leftProcess; // a process the handler started that must be gone, or null
};

void PrintTo(const HeldCase &c, std::ostream *out) { *out << c.name; }

class HeldLoop : public ::testing::TestWithParam<HeldCase> {};

TEST_P(HeldLoop, TheStopEndsTheHandlerAndItsToolsWithinTwoSeconds)
{
    const HeldCase &c = GetParam();
    VirtualBoard::Options options;
    if (c.toolsDir)
        options.extraToolsDir = VirtualBoard::standinsDir(c.toolsDir);
    VirtualBoard board(options);
    if (!board.hasNetwork())
        GTEST_SKIP() << VirtualBoard::noNetworkReason();
    std::filesystem::create_directories(board.path("/tmp"));
    ASSERT_EQ(board.start(), "HELLO !\r\n");
    c.hold(board);
    if (c.leftProcess) {
        ASSERT_TRUE(eventually([&] { return board.processesNamed(c.leftProcess) > 0; }));
    }

    const long long closedAfter = stopAndTime(board);
    EXPECT_GE(closedAfter, 0) << "the serial line was never closed";
    EXPECT_LT(closedAfter, stopBoundMs);
    expectExitedWithZero(board);
    if (c.leftProcess) {
        EXPECT_TRUE(eventually([&] { return board.processesNamed(c.leftProcess) == 0; }, 2000))
            << c.leftProcess << " outlived the daemon";
    }
}

INSTANTIATE_TEST_SUITE_P(
    Stop, HeldLoop,
    ::testing::Values(
        HeldCase{"PingWithoutEnd", nullptr,
                 [](VirtualBoard &board) {
                     board.send(std::string("ping ") + VirtualBoard::peerAddress + "\n");
                 },
                 "ping"},
        HeldCase{"ForegroundShellCommand", nullptr,
                 [](VirtualBoard &board) { board.send("command:sleep 600\n"); }, "sleep"},
        HeldCase{"UpdateWaitingForItsBytes", nullptr,
                 [](VirtualBoard &board) {
                     board.send("update 1000\n");
                     EXPECT_EQ(board.readBytes(15, 5000), "waiting update\n");
                 },
                 nullptr},
        HeldCase{"StartDabWaitingForTheApplication", nullptr,
                 [](VirtualBoard &board) {
                     board.send("START_DAB\n");
                     EXPECT_TRUE(eventually([&] {
                         return board.daemonStderr().find("Z540MQ connect socket : .") != std::string::npos;
                     }));
                 },
                 nullptr},
        HeldCase{"DabFrameWaitingForItsAnswer", nullptr,
                 [](VirtualBoard &board) {
                     installDabStandin(board, "first_answer_held 1\n");
                     board.send("START_DAB\n");
                     ASSERT_TRUE(eventually([&] { return dabConnected(board); }, 20000));
                     board.send("dab" + std::string(113, 'F') + "\n");
                     // Time for the loop to take the frame up; the stand-in holds its answer.
                     std::this_thread::sleep_for(std::chrono::milliseconds(300));
                 },
                 nullptr},
        HeldCase{"ExportWaitingForTheDeviceToOpen", nullptr,
                 [](VirtualBoard &board) {
                     board.writeBoardFile(recording, std::vector<uint8_t>(100 * 188, 0x47));
                     board.makeFifo(exportDevice); // no reader: it does not open
                     board.send("PVR_export\n");
                     EXPECT_EQ(board.readBytes(14, 5000), "PVR_export_ok\n");
                 },
                 nullptr},
        HeldCase{"ExportToADeviceThatTakesNothing", nullptr,
                 [](VirtualBoard &board) {
                     board.writeBoardFile(recording, std::vector<uint8_t>(1024 * 1024, 0x47));
                     board.makeFifo(exportDevice);
                     // A reader that never reads, open until the test's end.
                     ASSERT_NE(open(board.path(exportDevice).c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC), -1);
                     board.send("PVR_export\n");
                     EXPECT_EQ(board.readBytes(14, 5000), "PVR_export_ok\n");
                     EXPECT_TRUE(eventually(
                         [&] { return board.daemonStderr().find("Export remaining=") != std::string::npos; }));
                 },
                 nullptr},
        HeldCase{"InstallationThatNeverEnds", "standins-dpkg-hangs",
                 [](VirtualBoard &board) {
                     const std::string package = makeTestPackage(board, 2000, 1);
                     ASSERT_FALSE(package.empty());
                     board.send("update " + std::to_string(package.size()) + "\n");
                     ASSERT_EQ(board.readBytes(15, 5000), "waiting update\n");
                     board.send(package + updateCrcBytes(package));
                 },
                 "sleep"}),
    [](const ::testing::TestParamInfo<HeldCase> &info) { return std::string(info.param.name); });

// The other signals that would end the daemon by their default action end
// it as SIGTERM does: in order, with exit status 0, taking down what it
// started (the multicast routing, a "command:" line that runs).
class EndingSignal : public ::testing::TestWithParam<int> {};

TEST_P(EndingSignal, EndsTheDaemonAsSigtermDoesAndLeavesNothingBehind)
{
    VirtualBoard board;
    if (!board.hasNetwork())
        GTEST_SKIP() << VirtualBoard::noNetworkReason();
    ASSERT_EQ(board.start(), "HELLO !\r\n");
    ASSERT_TRUE(eventually([&] { return board.processesNamed("smcrouted") == 1; }));
    board.send("command:sleep 600\n");
    ASSERT_TRUE(eventually([&] { return board.processesNamed("sleep") == 1; }));

    kill(board.pid(), GetParam());
    ASSERT_TRUE(eventually([&] { return !board.running(); }, VirtualBoard::stopLimitMs)) << "the daemon did not exit";
    expectExitedWithZero(board);
    EXPECT_NE(board.daemonStderr().find(lineClosed), std::string::npos) << "it did not stop in order";
    EXPECT_TRUE(eventually([&] { return board.processesOfThisBoard().empty(); }, 10000))
        << "processes of the board outlived the daemon: " << board.describeProcessesOfThisBoard();
}

INSTANTIATE_TEST_SUITE_P(Stop, EndingSignal, ::testing::Values(SIGHUP, SIGQUIT, SIGUSR1, SIGUSR2, SIGALRM),
                         [](const ::testing::TestParamInfo<int> &info) {
                             return std::string("SIG") + sigabbrev_np(info.param);
                         });

// Programs the daemon starts, through the shell or without it, get the
// broken-pipe signal's default action: `yes | head` ends by the signal.
TEST(Stop, ProgramsStartWithTheBrokenPipeSignalNotIgnored)
{
    VirtualBoard::Options options;
    options.extraToolsDir = VirtualBoard::standinsDir("standins-signals");
    VirtualBoard board(options);
    ASSERT_EQ(board.start(), "HELLO !\r\n");
    const std::string shellMask = board.workDir() + "/shell.sigign";
    EXPECT_EQ(board.silence("command:sed -n 's/^SigIgn:\\t*//p' /proc/self/status >" + shellMask + "\n"), "");
    ASSERT_TRUE(eventually([&] { return !readFile(shellMask).empty(); }));
    EXPECT_FALSE(signalIgnored(readFile(shellMask), SIGPIPE)) << "through the shell: " << readFile(shellMask);
    const std::string toolMask = readFile(board.workDir() + "/amixer.sigign");
    ASSERT_FALSE(toolMask.empty()) << "the amixer stand-in did not run";
    EXPECT_FALSE(signalIgnored(toolMask, SIGPIPE)) << "without a shell: " << toolMask;
}

} // namespace
