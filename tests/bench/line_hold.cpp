// How long each command that answers nothing holds the command line, on
// the virtual board. Each command is written with a fence right behind it
// in the same write (a zero byte, then "server?"), and the time from the
// write to the fence's answer is taken, less the fence's own time on the
// idle board ("server?" alone, measured first). Right after the fence's
// answer a second "server?" is written alone: what it takes beyond the
// fence's own time is the rest of the loop's pass after the command's
// window (the link monitor, a join), which the next command waits for too.
//
//   line_hold [RUNS [SLOW_RUNS]]
//
// RUNS (default 9) runs of each command that returns within a second,
// SLOW_RUNS (default 3) of those that take seconds. Prints one line per
// case: "hold: LABEL | WHAT HOLDS IT | BOUND | MEDIAN | MAX | THEN | RUNS"
// (times in ms). No time is judged here; the program fails when the board
// does not reach the state a case needs, or when a fence does not come
// back within the case's limit: the bound the daemon sets for the command,
// plus some seconds for a loaded machine.

#include "benchutil.h"
#include "dabstandin.h"
#include "fifoends.h"
#include "virtualboard.h"

#include "client/serialline.h"
#include "commands/identity.h"
#include "system/tools.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <stdexcept>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

using namespace std::chrono_literals;

const char *const fence = "server?\n";
// The group the test stream is sent to, and one that no one sends to.
const char *const streamServer = "server=UDP 239.10.0.1 5000";
const char *const silentServer = "server=UDP 239.10.0.9 5009";
// What a fence may take beyond a command's own bound on a loaded machine.
constexpr int fenceSlackMs = 5000;
// The limit for a command whose work has no bound of its own (GStreamer
// state changes, a file opened): generous, for a loaded machine.
constexpr int unboundedLimitMs = 20000;

// The bounds the daemon sets (app/worker.cpp, commands/recorder.cpp).
constexpr int dabStartPausesMs = 200 + 3000;
constexpr int dabConnectAttempts = 80;
constexpr int dabConnectPauseMs = 500;
// What one connection attempt may take beside its pause.
constexpr int dabConnectAttemptMs = 100;
constexpr int dabStopPauseMs = 4000;
constexpr int dabAnswerLimitMs = 10000;
constexpr int exportOpenWaitMs = 6000;

// A DAB frame: 117 bytes from the "d", no zero inside, "\n" at the end.
std::string dabFrame()
{
    return "dab" + std::string(113, 'Q') + "\n";
}

bool endsWith(const std::string &text, const std::string &end)
{
    return text.size() >= end.size() && text.compare(text.size() - end.size(), end.size(), end) == 0;
}

// The controller's side of the line, timing fences.
class FencedLine {
public:
    explicit FencedLine(VirtualBoard &board) { m_line.useDescriptor(board.commandMasterFd()); }

    // Writes `command` with the fence behind it (the fence alone for an
    // empty command) and waits up to `limitMs` for the fence's answer; the
    // ms from the write to it. Throws when it does not come.
    double fenced(const std::string &command, int limitMs)
    {
        const std::string serverWord = "server=";
        if (command.rfind(serverWord, 0) == 0)
            m_server = command.substr(serverWord.size()) + "\n";
        m_line.readAvailable();
        const std::string bytes = command.empty() ? std::string(fence) : command + std::string(1, '\0') + fence;
        if (!m_line.write(bytes, limitMs))
            throw std::runtime_error("the line did not take \"" + command + "\"");
        const double sent = bench::millisNow();
        bool answered = false;
        const std::string expected = m_server;
        m_line.readUntil([&expected](const std::string &received) { return endsWith(received, expected); }, limitMs,
                         limitMs, limitMs, &answered);
        const double took = bench::millisNow() - sent;
        if (!answered)
            throw std::runtime_error("no answer to the fence after \"" + command + "\" within " +
                                     std::to_string(limitMs) + " ms");
        return took;
    }

private:
    z540ctl::SerialLine m_line;
    // What "server?" answers now: the defaults, then the last "server=".
    std::string m_server = "UDP 239.0.0.1 1234\n";
};

struct Case {
    std::string label;                 // the command and the state it is sent in
    std::string holds;                 // what holds the loop
    std::string bound;                 // the bound the daemon sets, as text
    std::vector<std::string> commands; // taken in turn, run by run
    int limitMs;                       // the bound in ms: the fence's limit, less the slack
    bool slow;                         // takes seconds: SLOW_RUNS runs
    std::function<void()> prepare;     // brings the board into the case's state before each run
};

// Feeds a FIFO that stands for the FPGA's PCIe read device with a stream,
// again and again, whenever a reader has it open.
class FpgaFeed {
public:
    FpgaFeed(std::string fifo, std::vector<uint8_t> stream)
        : m_thread([this, fifo, stream] {
              while (!m_stop) {
                  const int fd = fifoends::openWriter(fifo, 200);
                  if (fd == -1)
                      continue;
                  while (!m_stop && fifoends::writeAll(fd, stream, 1000)) {
                  }
                  close(fd);
              }
          })
    {
    }
    ~FpgaFeed()
    {
        m_stop = true;
        m_thread.join();
    }

private:
    std::atomic<bool> m_stop{false};
    std::thread m_thread;
};

// Drains a FIFO that stands for the FPGA's PCIe write device.
class FpgaDrain {
public:
    explicit FpgaDrain(const std::string &fifo)
        : m_fd(fifoends::openReader(fifo)), m_thread([this] {
              while (!m_stop && m_fd != -1)
                  fifoends::readUpTo(m_fd, 1 << 20, 100);
          })
    {
    }
    ~FpgaDrain()
    {
        m_stop = true;
        m_thread.join();
        if (m_fd != -1)
            close(m_fd);
    }

private:
    std::atomic<bool> m_stop{false};
    int m_fd;
    std::thread m_thread;
};

std::vector<uint8_t> fileBytes(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void require(bool condition, const std::string &what)
{
    if (!condition)
        throw std::runtime_error("the board did not reach its state: " + what);
}

// Measures every case and prints its line; throws when the board does not
// reach a case's state or a fence does not come back.
int measure(int runs, int slowRuns)
{
    const std::string stream = bench::testStream();
    if (stream.empty())
        return 1;
    const std::vector<uint8_t> streamBytes = fileBytes(stream);

    VirtualBoard board;
    if (!board.hasNetwork()) {
        std::fprintf(stderr, "%s\n", VirtualBoard::noNetworkReason());
        return 1;
    }
    const std::string pcieRead = "/dev/xillybus_read_32";
    const std::string pcieWrite = "/dev/xillybus_write_32";
    const std::string exportDevice = "/dev/xillybus_write_8";
    const std::string recording = "/run/media/mmcblk1p1/record.ts";
    board.makeFifo(pcieRead);
    board.makeFifo(pcieWrite);
    board.makeFifo(exportDevice); // no one reads it
    board.writeBoardFile(recording, streamBytes);
    if (board.start() != "HELLO !\r\n")
        throw std::runtime_error("no greeting from the daemon");
    board.startInPeer(Z540_TSSEND, {"--loop", "--rate", "300", "--iface", "peer0", stream, "239.10.0.1:5000"});
    FpgaFeed feed(board.path(pcieRead), streamBytes);
    FpgaDrain drain(board.path(pcieWrite));
    FencedLine line(board);

    auto qtDabRunning = [&board](int count) {
        return eventually([&board, count] { return board.processesNamed("qt-dab") == count; }, 10000);
    };
    const std::string dabProgram = board.path("/home/ydrane/qt-dab/qt-dab");
    const int dabStartLimitMs = dabStartPausesMs + consoleCommandLimitMs +
                                dabConnectAttempts * (dabConnectPauseMs + dabConnectAttemptMs);
    const int dabStopLimitMs = 2 * consoleCommandLimitMs + dabStopPauseMs;
    bool dabStarted = false;
    auto startDab = [&] {
        if (!dabStarted)
            line.fenced("START_DAB", dabStartLimitMs + fenceSlackMs);
        dabStarted = true;
        require(qtDabRunning(1), "the DAB application runs after START_DAB");
    };
    auto stopDab = [&] {
        if (dabStarted)
            line.fenced("STOP_DAB", dabStopLimitMs + fenceSlackMs);
        dabStarted = false;
        require(qtDabRunning(0), "no DAB application after STOP_DAB");
    };
    auto scanStream = [&] {
        line.fenced(streamServer, unboundedLimitMs);
        line.fenced("scancur", unboundedLimitMs);
        std::this_thread::sleep_for(300ms); // the stream flows into the new source
    };

    // What bounds the daemon sets, as the table says them.
    const std::string gstWork = "none (GStreamer state changes)";
    const std::string sourceDeleted =
        "none (GStreamer state changes; the old source's bus poller is waited for: 5 s, then until it ends)";
    const std::string nmcliBound = "20 s for each of 3 nmcli calls (and for ethtool when the argument runs it)";
    const std::string dabStartBound = "3.2 s, 80 connection attempts 500 ms apart, and 5 min for systemctl";
    const std::vector<Case> cases{
        // Another group each time: the pass after it joins it.
        {"`server=`", "stores the selection; the pass after it joins the group (smcroute)",
         "none for the command; 20 s for smcroute's join, three times with 1.1 s between when it is refused",
         {streamServer, silentServer}, unboundedLimitMs, false, [&] {}},
        {"`scancur`, no stream", "the old source stopped and deleted, an IP source built and its scan started",
         sourceDeleted, {"scancur"}, unboundedLimitMs, false,
         [&] { line.fenced(silentServer, unboundedLimitMs); }},
        {"`scancur`, a stream flowing", "as above, with the stream flowing into the old source", sourceDeleted,
         {"scancur"}, unboundedLimitMs, false, [&] { scanStream(); }},
        {"`play=`", "the source stopped, the decoder and its sinks linked", gstWork, {"play=1"}, unboundedLimitMs,
         false, [&] { scanStream(); }},
        {"`sendts`", "the source's pipeline restarted with the forward to the FPGA", gstWork, {"sendts"},
         unboundedLimitMs, false, [&] { scanStream(); }},
        {"`getiat?`, starting the capture",
         "the pipeline stopped, the capture opened and started (a 50 ms settle); the pass after it joins the group",
         "none (libpcap's open); the join as after `server=`", {"getiat?"}, unboundedLimitMs, false,
         [&] { scanStream(); }},
        {"`getiat?`, the capture running", "the pipeline stopped, the records read", "none", {"getiat?"},
         unboundedLimitMs, false, [&] { line.fenced("getiat?", unboundedLimitMs); }},
        {"`!07_S_&`", "the old source deleted, a PCIe source built and its scan started", sourceDeleted, {"!07_S_&"},
         unboundedLimitMs, false, [&] { line.fenced("PVR_stop", unboundedLimitMs); }},
        {"`!0C_D_IX:01` (answers first)", "plays on the PCIe source after its answer", gstWork, {"!0C_D_IX:01"},
         unboundedLimitMs, false, [&] {
             line.fenced("!07_S_&", unboundedLimitMs);
             std::this_thread::sleep_for(300ms);
         }},
        {"`PVR_record`", "the record branch added to the active source, the file opened", gstWork, {"PVR_record"},
         unboundedLimitMs, false, [&] { scanStream(); }},
        {"`PVR_stop`, recording", "the recording ended whole (synced), the source deleted", sourceDeleted, {"PVR_stop"},
         unboundedLimitMs, false, [&] {
             scanStream();
             line.fenced("PVR_record", unboundedLimitMs);
             std::this_thread::sleep_for(300ms);
         }},
        {"`PVR_scan`", "the source deleted, the recording checked, a file source built and scanned", sourceDeleted,
         {"PVR_scan"}, unboundedLimitMs, false, [&] { line.fenced("PVR_stop", unboundedLimitMs); }},
        {"`PVR_export`, no reader (answers first)",
         "the source deleted; waits for the export device to open, then gives up",
         "6 s for the device to open (with a reader: 6 s for each chunk, then 1 s)", {"PVR_export"},
         exportOpenWaitMs + unboundedLimitMs, true, [&] { line.fenced("PVR_stop", unboundedLimitMs); }},
        {"`interface=` static", "nmcli: both connections deleted, one added; the measurement stopped", nmcliBound,
         {"interface=10.254.40.60 255.255.255.0", "interface=10.254.40.61 255.255.255.0"}, 3 * toolTimeLimitMs,
         false, [&] {}},
        {"`interface=dhcp`", "as above, for DHCP", nmcliBound, {"interface=dhcp"}, 3 * toolTimeLimitMs, false,
         [&] { line.fenced("interface=10.254.40.60 255.255.255.0", 3 * toolTimeLimitMs + fenceSlackMs); }},
        {"`command:true`", "the shell run and waited for", "5 min, then the shell and all it started are ended",
         {"command:true"}, consoleCommandLimitMs, false, [&] {}},
        {"`START_DAB`, no application", "200 ms, systemctl, 3 s, then 80 connection attempts 500 ms apart",
         dabStartBound, {"START_DAB"}, dabStartLimitMs, true, [&] {
             std::filesystem::remove(dabProgram);
             stopDab();
         }},
        {"`START_DAB`, the application listening", "200 ms, systemctl, 3 s, then the connection and 500 ms",
         dabStartBound, {"START_DAB"}, dabStartLimitMs, true, [&] {
             stopDab();
             installDabStandin(board, "");
         }},
        {"`STOP_DAB`", "killall, 4 s, systemctl", "4 s, and 5 min each for killall and systemctl", {"STOP_DAB"},
         dabStopLimitMs, true, [&] { startDab(); }},
        {"`dab`, the application silent", "waits for the application's answer", "10 s", {dabFrame()},
         dabAnswerLimitMs, true, [&] {
             if (!dabStarted)
                 installDabStandin(board, "answers 0\n"); // takes frames, never answers
             startDab();
         }},
    };

    std::vector<double> fences;
    for (int i = 0; i < 100; ++i) {
        fences.push_back(line.fenced("", unboundedLimitMs));
        std::this_thread::sleep_for(std::chrono::microseconds(500 + (i * 397) % 5000));
    }
    const bench::Spread own = bench::spreadOf(fences);
    std::printf("fence alone (\"server?\"): median %.2f ms, max %.2f ms over %zu runs\n", own.median, own.max,
                fences.size());

    for (const Case &c : cases) {
        std::vector<double> holds;
        std::vector<double> thens;
        for (int run = 0; run < (c.slow ? slowRuns : runs); ++run) {
            c.prepare();
            const std::string &command = c.commands[static_cast<size_t>(run) % c.commands.size()];
            std::this_thread::sleep_for(200ms);
            // Less than the fence's median is no hold at all.
            holds.push_back(std::max(0.0, line.fenced(command, c.limitMs + fenceSlackMs) - own.median));
            thens.push_back(std::max(0.0, line.fenced("", unboundedLimitMs) - own.median));
            if (c.commands[0] == "START_DAB") {
                // Without the application no connection is made, and
                // the daemon takes the next "START_DAB" again.
                dabStarted = std::filesystem::exists(dabProgram);
                require(qtDabRunning(dabStarted ? 1 : 0),
                        "the DAB application runs after START_DAB, if there is one");
            }
            if (c.commands[0] == "STOP_DAB") {
                dabStarted = false;
                require(qtDabRunning(0), "no DAB application after STOP_DAB");
            }
        }
        if (c.commands[0].rfind("dab", 0) == 0)
            stopDab();
        const bench::Spread hold = bench::spreadOf(holds);
        const bench::Spread then = bench::spreadOf(thens);
        std::printf("hold: %s | %s | %s | %.1f | %.1f | %.1f | %zu\n", c.label.c_str(), c.holds.c_str(),
                    c.bound.c_str(), hold.median, hold.max, then.median, holds.size());
        std::fflush(stdout);
    }
    line.fenced("interface=dhcp", 3 * toolTimeLimitMs + fenceSlackMs);
    return 0;
}

} // namespace

int main(int argc, char **argv)
{
    const int runs = argc > 1 ? std::atoi(argv[1]) : 9;
    const int slowRuns = argc > 2 ? std::atoi(argv[2]) : 3;
    try {
        return measure(runs, slowRuns);
    } catch (const std::exception &error) {
        std::fprintf(stderr, "line_hold: %s\n", error.what());
        return 1;
    }
}
