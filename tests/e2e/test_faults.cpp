// The fault matrix: one row per way the board's surroundings can fail.
// For each, the daemon stays up, answers the next "server?" correctly
// within a bound, and says what happened on a debug channel.

#include "dabstandin.h"
#include "tsbuilder.h"
#include "virtualboard.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <unistd.h>

namespace fs = std::filesystem;

namespace {

// Breaks one thing in the daemon's surroundings per table row and checks that the daemon carries
// on. A row gives the tools to hide or replace, an optional preparation, the fault itself and the
// text expected on one debug channel. The one test body turns the tool fields into directories
// before it builds the board, then prepares, starts the daemon and calls the fault. Afterwards it
// polls "server?" and the channel, and removes the row's directory once the daemon is stopped.
const std::string recording = "/run/media/mmcblk1p1/record.ts";
const std::string exportDevice = "/dev/xillybus_write_8";
const std::string pcieReadDevice = "/dev/xillybus_read_32";
// The whole reply to "server?", newline included, for rows that never select another source.
const std::string defaultServer = "UDP 239.0.0.1 1234\n";
// How long the daemon may take to answer "server?" after a fault: one
// refused join (three attempts) and a little.
constexpr int answerBoundMs = 8000;

// Where the daemon says what happened.
enum class Channel { DebugStream, DebugSerial, StandardOutput };

struct FaultCase {
    // Serves as test name and as part of the scratch directory's name, so it must be unique and
    // made of letters and digits.
    const char *name;
    // A tool left out of PATH for this row ("" for none).
    std::string toolMissing;
    // A stand-in tool for this row: name and shell script body.
    std::string failingTool;
    // Only the body: the test writes the "#!/bin/sh" line above it.
    std::string failingScript;
    // Runs when the board exists but the daemon does not yet, for faults it has to meet at
    // start-up. Null when there is nothing to prepare.
    std::function<void(VirtualBoard &)> beforeStart;
    // Makes the fault happen and provokes the daemon to meet it.
    std::function<void(VirtualBoard &)> fault;
    Channel channel;
    // Searched as a part of all the channel's text, so it may stand anywhere in a longer line.
    std::string said;
    // Rows that send "server=" expect the new selection here even when joining the group failed.
    std::string serverAfter = defaultServer;
    // Rows that leave this false also run on a host where the board gets no network.
    bool needsNetwork = false;
};

void PrintTo(const FaultCase &c, std::ostream *out) { *out << c.name; }

// A scratch directory for the row's tools, beside the board's work dir.
std::string rowDir(const FaultCase &c)
{
    // The process id keeps test runs at the same time apart, and the name keeps the rows apart.
    return fs::temp_directory_path().string() + "/z540-faults-" + std::to_string(getpid()) + "-" + c.name;
}

// PATH with every program of the system's sbin but `tool`.
std::string pathWithout(const std::string &dir, const std::string &tool)
{
    // Hides only tools that live in the system's sbin, since the other directories are put on the
    // PATH unchanged. The directory must start out empty: create_symlink throws when a link is
    // already there.
    const std::string sbin = dir + "/sbin";
    fs::create_directories(sbin);
    for (const fs::directory_entry &entry : fs::directory_iterator("/usr/sbin"))
        if (entry.path().filename() != tool)
            fs::create_symlink(entry.path(), sbin + "/" + entry.path().filename().string());
    return sbin + ":/usr/local/bin:/usr/bin:/bin";
}

std::string said(VirtualBoard &board, Channel channel)
{
    switch (channel) {
    case Channel::DebugStream:
        return board.daemonStderr();
    case Channel::DebugSerial:
        return board.debugSerial(0);
    case Channel::StandardOutput:
        return board.daemonStdout();
    }
    // Reached only by a value outside the enum, as each of the three channels returns above.
    return {};
}

// Opens the FIFO's writing end once the daemon reads it, for up to 5 s.
int openWriterWhenRead(const std::string &path)
{
    // A non-blocking open for writing fails while the FIFO has no reader, so success means that
    // the daemon has it open. A blocking open could wait forever. Gives -1 when the time is up;
    // otherwise the caller closes the descriptor.
    for (int tries = 0; tries < 250; ++tries) {
        int fd = open(path.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
        if (fd != -1) {
            // Clears O_NONBLOCK again, so that a later write waits for room in the pipe and is not
            // cut short.
            fcntl(fd, F_SETFL, 0);
            return fd;
        }
        usleep(20000);
    }
    return -1;
}

const std::string bitfile = "/home/ydrane/Z540MQX/Z540MQX.bit";
// dabFrame() fills this exactly: 3 bytes of "dab", 117 - 4 = 113 fill bytes and the newline.
constexpr size_t dabFrameSize = 117;

// A whole frame with no zero in it.
std::string dabFrame(char fill) { return "dab" + std::string(dabFrameSize - 4, fill) + "\n"; }

// Blocks for the whole outage and returns with the cable back in, so the question that follows is
// asked on a restored link.
void unplugFor(VirtualBoard &board, int ms)
{
    board.unplug();
    usleep(static_cast<useconds_t>(ms) * 1000);
    board.plug();
}

class Faults : public ::testing::TestWithParam<FaultCase> {};

TEST_P(Faults, DaemonStaysUpAnswersAndSaysWhatHappened)
{
    const FaultCase &c = GetParam();
    const std::string dir = rowDir(c);
    // Leftovers of an earlier run with the same process id would make the symlinks fail.
    fs::remove_all(dir);
    fs::create_directories(dir);
    VirtualBoard::Options options;
    if (!c.toolMissing.empty())
        options.hostPath = pathWithout(dir, c.toolMissing);
    // The options must be complete before the board is built from them below.
    if (!c.failingTool.empty()) {
        options.extraToolsDir = dir + "/tools";
        fs::create_directories(options.extraToolsDir);
        const std::string script = options.extraToolsDir + "/" + c.failingTool;
        // The temporary stream closes at the end of this statement, so the script is fully written
        // before it is made executable and run.
        std::ofstream(script) << "#!/bin/sh\n" << c.failingScript << "\n";
        fs::permissions(script, fs::perms::owner_all);
    }
    VirtualBoard board(options);
    if (c.needsNetwork && !board.hasNetwork()) {
        // The skip returns from the test at once, so the clean-up at the end would not be reached.
        fs::remove_all(dir);
        GTEST_SKIP() << VirtualBoard::noNetworkReason();
    }
    if (c.beforeStart)
        c.beforeStart(board);
    ASSERT_EQ(board.start(), "HELLO !\r\n");

    // An ASSERT inside a row's function leaves only that function; the checks below still run.
    c.fault(board);

    EXPECT_TRUE(board.running()) << "the daemon ended";
    std::string server;
    const long long asked = monotonicMs();
    // Polled because a reply may be late or still show the old state; the last one is kept for the
    // message.
    EXPECT_TRUE(eventually([&] { return (server = board.ask("server?\n", 200, answerBoundMs)) == c.serverAfter; },
                           answerBoundMs))
        << "server? gave '" << server << "'";
    // The extra second allows for a question that was asked just before the bound ran out.
    EXPECT_LT(monotonicMs() - asked, answerBoundMs + 1000);
    // The message may come later than the answer to "server?", so it gets five seconds of its own.
    EXPECT_TRUE(eventually([&] { return said(board, c.channel).find(c.said) != std::string::npos; }, 5000))
        << "nothing said '" << c.said << "'; said: " << said(board, c.channel);
    EXPECT_TRUE(board.running());
    // Stopped before the directory goes, because the daemon's tools may lie in it.
    board.stop();
    fs::remove_all(dir);
}

// The fields are given by position, so a row that sets needsNetwork must write out the server
// reply before it, even when that is the default.
INSTANTIATE_TEST_SUITE_P(
    Matrix, Faults,
    ::testing::Values(
        FaultCase{"CommandSerialVanishesAndComesBack", "", "", "", nullptr,
                  [](VirtualBoard &board) {
                      board.replaceCommandSerial(false);
                      usleep(1500000);
                      board.replaceCommandSerial(true);
                      // What is sent before the daemon has the line open again is flushed.
                      EXPECT_TRUE(eventually(
                          [&] { return board.daemonStderr().find("Serial line reopened") != std::string::npos; }, 5000));
                  },
                  Channel::DebugStream, "Serial line hung up"},
        FaultCase{"DebugPortMissing", "", "", "",
                  [](VirtualBoard &board) { fs::remove(board.path("/dev/ttymxc0")); },
                  [](VirtualBoard &board) { EXPECT_NE(board.ask("ipstatus?\n"), ""); }, Channel::DebugStream,
                  "/dev/ttymxc0 missing: its diagnostics are lost", defaultServer,
                  true},
        FaultCase{"CablePulledDuringJoin", "", "", "", nullptr,
                  [](VirtualBoard &board) {
                      // send() does not wait for silence, so the cable goes out while the join is
                      // still under way.
                      board.send("server=UDP 239.10.1.9 5000\n");
                      unplugFor(board, 1000);
                  },
                  Channel::DebugSerial, "StopSmcroute()", "UDP 239.10.1.9 5000\n", true},
        FaultCase{"CablePulledDuringCapture", "", "", "", nullptr,
                  [](VirtualBoard &board) {
                      // Here silence() lets the selection settle first, and the first "getiat?"
                      // starts the capture that the outage is to hit.
                      board.silence("server=UDP 239.10.1.9 5000\n");
                      board.silence("getiat?\n");
                      board.unplug();
                      // The cable stays out until the daemon itself reports the loss; plugged in
                      // sooner, the outage might pass unnoticed.
                      EXPECT_TRUE(eventually([&] { return board.ask("getiat?\n") == "not connected\n"; }));
                      board.plug();
                  },
                  Channel::DebugSerial, "StopSmcroute()", "UDP 239.10.1.9 5000\n", true},
        FaultCase{"CablePulledDuringScan", "", "", "", nullptr,
                  [](VirtualBoard &board) {
                      board.silence("scancur\n");
                      unplugFor(board, 1000);
                  },
                  Channel::DebugSerial, "StopSmcroute()", defaultServer, true},
        FaultCase{"SmcrouteMissingFromPath", "smcroute", "", "", nullptr,
                  [](VirtualBoard &board) { board.silence("server=UDP 239.10.1.9 5000\n"); }, Channel::DebugSerial,
                  "smcroute could not be started", "UDP 239.10.1.9 5000\n", true},
        FaultCase{"NmcliFailing", "", "nmcli", "echo 'Error: NetworkManager is not running.' >&2; exit 8", nullptr,
                  [](VirtualBoard &board) { board.silence("interface=10.254.40.7 255.255.255.0\n"); },
                  Channel::DebugStream, "nmcli failed (exit 8): Error: NetworkManager is not running."},
        FaultCase{"EthtoolMissing", "ethtool", "", "", nullptr,
                  [](VirtualBoard &board) { EXPECT_NE(board.ask("ipstatus?\n").find("eth0"), std::string::npos); },
                  Channel::DebugStream, "Could not start ethtool", defaultServer, true},
        FaultCase{"SdCardDirectoryMissingDuringRecord", "", "", "", nullptr,
                  [](VirtualBoard &board) {
                      board.silence("PVR_record\n");
                      EXPECT_EQ(board.silence("videostatus?\n"), "") << "nothing claims to run";
                  },
                  Channel::DebugSerial, "ERROR: cannot record"},
        FaultCase{"ExportDeviceMissing", "", "", "",
                  [](VirtualBoard &board) { board.writeBoardFile(recording, Bytes(4096, 0x47)); },
                  [](VirtualBoard &board) { EXPECT_EQ(board.ask("PVR_export\n"), "PVR_export_ok\n"); },
                  Channel::DebugStream, "Uart_Export: cannot open"},
        FaultCase{"ExportDeviceNobodyReads", "", "", "",
                  [](VirtualBoard &board) {
                      board.writeBoardFile(recording, Bytes(4096, 0x47));
                      // A FIFO that nobody reads refuses a non-blocking writer with ENXIO, whose
                      // text is the "No such device or address" expected below.
                      board.makeFifo(exportDevice);
                  },
                  [](VirtualBoard &board) { EXPECT_EQ(board.ask("PVR_export\n"), "PVR_export_ok\n"); },
                  Channel::DebugStream, "No such device or address"},
        FaultCase{"ExportDeviceStalled", "", "", "",
                  [](VirtualBoard &board) {
                      // 1 MiB is far more than a pipe holds (64 KiB by default on Linux), so the
                      // export gets stuck; the 4096 bytes of the other rows would fit without a
                      // reader taking them.
                      board.writeBoardFile(recording, Bytes(1024 * 1024, 0x47));
                      board.makeFifo(exportDevice);
                  },
                  [](VirtualBoard &board) {
                      // Opened but never read: the daemon's open succeeds and its writes then
                      // stall. O_NONBLOCK lets this open return before there is a writer.
                      int stalled = open(board.path(exportDevice).c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
                      ASSERT_NE(stalled, -1);
                      EXPECT_EQ(board.ask("PVR_export\n"), "PVR_export_ok\n");
                      EXPECT_TRUE(eventually(
                          [&] { return board.daemonStderr().find("TIMEOUT Uart_Export") != std::string::npos; },
                          15000));
                      // Closed only after the timeout was seen, since a vanished reader would give
                      // the writer a broken pipe and not a stall.
                      close(stalled);
                  },
                  Channel::DebugStream, "TIMEOUT Uart_Export"},
        FaultCase{"PcieWriterClosingMidStream", "", "", "",
                  [](VirtualBoard &board) {
                      board.makeFifo(pcieReadDevice);
                      // Without this directory the recording would fail at once, as in the row
                      // where it is missing, and the PCIe device would not matter.
                      fs::create_directories(fs::path(board.path(recording)).parent_path());
                  },
                  [](VirtualBoard &board) {
                      board.silence("PVR_record\n");
                      // The recording makes the daemon open the reading end, so the command has to
                      // come first.
                      int fpga = openWriterWhenRead(board.path(pcieReadDevice));
                      ASSERT_NE(fpga, -1) << "the daemon never opened the PCIe device";
                      TsBuilder stream;
                      stream.addSection(tsPatPid, TsBuilder::pat(1, {{1, 0x100}}));
                      stream.addNullPackets(100);
                      // Half a packet at the end: the writer goes away mid-stream.
                      const size_t length = stream.bytes().size() - 94;
                      EXPECT_EQ(write(fpga, stream.bytes().data(), length), static_cast<ssize_t>(length));
                      // Closing the only writer is what the daemon sees as the end of the stream.
                      close(fpga);
                      EXPECT_TRUE(eventually([&] { return board.ask("videostatus?\n") == "stopped"; }));
                  },
                  Channel::StandardOutput, "EOS"},
        FaultCase{"NmcliHangsAtStartUp", "", "nmcli", "[ \"$1\" = networking ] && exec sleep 3600; exit 0", nullptr,
                  [](VirtualBoard &) {}, Channel::DebugStream, "nmcli still running after 5000 ms: ended"},
        FaultCase{"AmixerHangsAtStartUp", "", "amixer", "[ \"$2\" = PCM ] && exec sleep 3600; exit 0", nullptr,
                  [](VirtualBoard &) {}, Channel::DebugStream, "amixer still running after 5000 ms: ended"},
        FaultCase{"BitfileMissingAtStartUp", "", "", "",
                  [](VirtualBoard &board) { fs::remove(board.path(bitfile)); },
                  [](VirtualBoard &board) {
                      // The command is still answered, with the software version intact and the
                      // missing bitfile named in the FPGA's place.
                      EXPECT_EQ(board.ask("version?\n"), "SV: mx8 1.4 FPGA: bitfile not found\n");
                  },
                  Channel::DebugStream, "FAILED programming FPGA: cannot read the bitfile"},
        FaultCase{"DabApplicationDiesMidRelay", "", "", "",
                  [](VirtualBoard &board) { installDabStandin(board, "dies_after 1\n"); },
                  [](VirtualBoard &board) {
                      board.send("START_DAB\n");
                      ASSERT_TRUE(eventually([&] { return dabConnected(board); }, 20000)) << board.daemonStderr();
                      EXPECT_EQ(board.ask(dabFrame('A'), 300, 5000).size(), dabFrameSize) << "answered while alive";
                      EXPECT_EQ(board.silence(dabFrame('B'), 1000), "") << "half an answer is no answer";
                      EXPECT_EQ(board.silence(dabFrame('C'), 1000), "") << "nobody left to answer";
                  },
                  Channel::DebugStream, "the DAB application closed the connection"},
        FaultCase{"UpdateSenderStopsHalfway", "", "", "", nullptr,
                  [](VirtualBoard &board) {
                      board.send("update 100000\n");
                      // Reads exactly the 15 bytes of "waiting update" and its newline, so the
                      // package is sent only once the daemon is ready for it.
                      ASSERT_EQ(board.readBytes(15, 5000), "waiting update\n");
                      // Half of the 100000 bytes announced, so the daemon is left waiting for the
                      // rest.
                      board.send(std::string(50000, '\x55'));
                      // Nothing more is sent until the daemon gives up: a question
                      // asked before would be taken for package bytes.
                      EXPECT_TRUE(eventually(
                          [&] { return board.daemonStderr().find("Waiting bytes too long time") != std::string::npos; },
                          20000));
                      EXPECT_EQ(board.standinCalls("sudo").size(), 0u) << "nothing installed";
                  },
                  Channel::DebugStream, "Waiting bytes too long time"}),
    [](const ::testing::TestParamInfo<FaultCase> &info) { return info.param.name; });

} // namespace
