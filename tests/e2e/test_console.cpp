// z540-console against the simulated board as scripts/sim starts it: the
// console on a pty of its own relayed to the daemon's line, running a
// script of the controller's commands, must show the decoded values of
// the stream the simulation sends. And the console on bare ptys, the test
// playing the board, for what it makes of the debug port.

#include "simboard.h"

#include "client/replies.h"

#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <functional>
#include <memory>
#include <poll.h>
#include <pty.h>
#include <string>
#include <sys/wait.h>
#include <unistd.h>

namespace {

constexpr int consoleBoundMs = 180000;

struct ConsoleRun {
    int status = -1; // the exit status, -1 when it was ended for taking too long
    std::string output;
};

// Runs the console with `arguments` to its end, at most `boundMs`, its
// output to `outputPath` and its input from `inputPath`, calling
// `meanwhile` every 20 ms.
ConsoleRun runConsole(const std::vector<std::string> &arguments, const std::string &outputPath, int boundMs,
                      const std::function<void()> &meanwhile, const std::string &inputPath = "/dev/null")
{
    const pid_t pid = fork();
    if (pid == 0) {
        const int in = open(inputPath.c_str(), O_RDONLY);
        dup2(in, STDIN_FILENO);
        const int out = open(outputPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        dup2(out, STDOUT_FILENO);
        dup2(out, STDERR_FILENO);
        std::vector<char *> argv{const_cast<char *>(Z540_CONSOLE)};
        for (const std::string &argument : arguments)
            argv.push_back(const_cast<char *>(argument.c_str()));
        argv.push_back(nullptr);
        execv(Z540_CONSOLE, argv.data());
        _exit(127);
    }
    ConsoleRun run;
    int status = 0;
    const bool ended = eventually(
        [&] {
            meanwhile();
            return waitpid(pid, &status, WNOHANG) == pid;
        },
        boundMs);
    if (!ended) {
        kill(pid, SIGKILL);
        waitpid(pid, &status, 0);
    } else if (WIFEXITED(status))
        run.status = WEXITSTATUS(status);
    run.output = readFile(outputPath);
    return run;
}

// The console on the simulated board, keeping its side lines fed.
ConsoleRun runConsole(SimBoard &sim, const std::vector<std::string> &arguments, int boundMs)
{
    return runConsole(arguments, sim.board().workDir() + "/console.out", boundMs, [&] { sim.updateSides(); });
}

void writeScript(const std::string &path, const std::string &lines)
{
    FILE *file = std::fopen(path.c_str(), "w");
    ASSERT_NE(file, nullptr) << path;
    std::fputs(lines.c_str(), file);
    std::fclose(file);
}

// The value after the last `label` in `text`, or -1.
long long lastValueAfter(const std::string &text, const std::string &label)
{
    const size_t at = text.rfind(label);
    return at == std::string::npos ? -1 : std::atoll(text.c_str() + at + label.size());
}

TEST(ConsoleCommandLine, VersionPrintsTheProjectVersion)
{
    char dir[] = "/tmp/z540-console-XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    const ConsoleRun run = runConsole({"--version"}, std::string(dir) + "/out", 20000, [] {});
    EXPECT_EQ(run.status, 0) << run.output;
    EXPECT_EQ(run.output, std::string("z540-console ") + Z540_VERSION + "\n");
    std::system(("rm -rf " + std::string(dir)).c_str());
}

class ConsoleOnSim : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (geteuid() != 0)
            GTEST_SKIP() << VirtualBoard::noNetworkReason();
        if (!FfmpegStreams::unavailableReason().empty())
            GTEST_SKIP() << FfmpegStreams::unavailableReason();
        m_sim = std::make_unique<SimBoard>(Z540_FIXTURES_DIR);
    }
    std::unique_ptr<SimBoard> m_sim;
};

TEST_F(ConsoleOnSim, ScriptShowsTheDecodedStream)
{
    const std::string plot = m_sim->board().workDir() + "/iat.png";
    const ConsoleRun run = runConsole(*m_sim,
                                      {"--script", Z540_CONSOLE_SCRIPT, "--wait", "30000", "--plot", plot, "--side",
                                       "display=" + m_sim->displayDevice(), m_sim->commandDevice()},
                                      consoleBoundMs);
    ASSERT_EQ(run.status, 0) << run.output << "\ndaemon:\n" << m_sim->board().daemonStderr().substr(0, 4000);
    const std::string &out = run.output;
    // The SDT's services and the PAT's programs, as the sender made them.
    EXPECT_NE(out.find("service 1 \"Sim One HD\" (digital television, type 0x01), provider \"Z540 Sim\""),
              std::string::npos)
        << out;
    EXPECT_NE(out.find("SDT actual (table 0x42), transport stream 0x0540"), std::string::npos) << out;
    EXPECT_NE(out.find("PMT (table 0x02), program 0x0001"), std::string::npos) << out;
    EXPECT_NE(out.find("private data, AC-3"), std::string::npos) << out;
    EXPECT_NE(out.find("TS packet size:       188 bytes"), std::string::npos) << out;
    EXPECT_NE(out.find("TS packets/datagram:  7"), std::string::npos) << out;
    EXPECT_NE(out.find("plot written to " + plot), std::string::npos) << out;
    EXPECT_TRUE(waitForFile(plot, 0));
    EXPECT_NE(out.find("display: 640x360 H.264, "), std::string::npos) << out;

    const double sent = m_sim->senders().front().wireBitRate();
    const long long measured = lastValueAfter(out, "bit rate:");
    EXPECT_NEAR(double(measured), sent, sent * 0.05) << out;
    const long long median = lastValueAfter(out, "median ");
    const double period = 1e6 / m_sim->senders().front().datagramsPerSecond;
    EXPECT_NEAR(double(median), period, period * 0.2) << out;
}

TEST_F(ConsoleOnSim, FailsWhenAReplyDoesNotCome)
{
    const std::string script = m_sim->board().workDir() + "/failing.txt";
    // A service the stream does not have, and the PMT of program 0, which no stream has.
    writeScript(script, "scancur\nstreaminfo? => \"No Such Service\"\ngetpmt?\n");
    const ConsoleRun run = runConsole(
        *m_sim, {"--script", script, "--wait", "3000", "--reply-ms", "1000", m_sim->commandDevice()}, 60000);
    EXPECT_EQ(run.status, 1) << run.output;
    EXPECT_NE(run.output.find("FAILED: \"\"No Such Service\"\" not seen within 3000 ms"), std::string::npos)
        << run.output;
    EXPECT_NE(run.output.find("service 2 \"Sim Two SD\""), std::string::npos) << run.output;
    EXPECT_NE(run.output.find("(no reply within 1000 ms)\nFAILED: the reply timed out"), std::string::npos)
        << run.output;
    EXPECT_NE(run.output.find("2 script line(s) failed"), std::string::npos) << run.output;
}

TEST_F(ConsoleOnSim, SaysWhereNoReplyComesByDesignWithoutWaitingForOne)
{
    const std::string script = m_sim->board().workDir() + "/silent.txt";
    // A group no sender of the simulated board sends to: the capture that
    // the first "getiat?" starts has no records to give, however long the
    // daemon takes between starting it and answering.
    writeScript(script, "server=UDP 239.0.0.9 1234\ncommand:true\nnosuchcommand?\ngetiat?\n");
    const long long startMs = monotonicMs();
    const ConsoleRun silent = runConsole(*m_sim, {"--script", script, m_sim->commandDevice()}, 60000);
    const long long tookMs = monotonicMs() - startMs;
    EXPECT_EQ(silent.status, 0) << silent.output;
    for (const char *expected :
         {"> command:true\nno reply (expected: \"command:\" never replies)\n",
          "> nosuchcommand?\nno reply (expected: \"nosuchcommand?\" is no command of the daemon, which ignores it)\n",
          "> getiat?\nno reply (expected: the first \"getiat?\" after a (re)start of the measurement starts the capture"})
        EXPECT_NE(silent.output.find(expected), std::string::npos) << expected << "\nin:\n" << silent.output;
    EXPECT_EQ(silent.output.find("timed out"), std::string::npos) << silent.output;
    // Four commands, each waited for 3 s as for a reply, would take 12 s.
    EXPECT_LT(tookMs, 6000) << silent.output;

    // The stream's group again: "getiat?" answers once the capture it
    // starts has records.
    writeScript(script, "server=UDP 239.0.0.1 1234\ngetiat? => inter-arrival times: count\n");
    const ConsoleRun measured = runConsole(*m_sim, {"--script", script, m_sim->commandDevice()}, 60000);
    EXPECT_EQ(measured.status, 0) << measured.output;
    EXPECT_NE(measured.output.find("inter-arrival times: count"), std::string::npos) << measured.output;
}

// The console's command line and debug port on ptys of their own; the
// test plays the board.
class ConsoleOnPtys : public ::testing::Test {
protected:
    void SetUp() override
    {
        char dir[] = "/tmp/z540-console-XXXXXX";
        ASSERT_NE(mkdtemp(dir), nullptr);
        m_dir = dir;
        for (Pty *pty : {&m_command, &m_debug}) {
            char name[64];
            ASSERT_EQ(openpty(&pty->master, &pty->slave, name, nullptr, nullptr), 0);
            pty->device = name;
            fcntl(pty->master, F_SETFL, O_NONBLOCK);
        }
    }
    void TearDown() override
    {
        for (Pty *pty : {&m_command, &m_debug}) {
            close(pty->master);
            close(pty->slave);
        }
        std::system(("rm -rf " + m_dir).c_str());
    }

    struct Pty {
        int master = -1;
        int slave = -1; // kept open: the line never hangs up
        std::string device;
    };

    // Bytes the console wrote on the command line since the last call.
    std::string commandsReceived()
    {
        std::string got;
        char buffer[4096];
        ssize_t n;
        while ((n = read(m_command.master, buffer, sizeof buffer)) > 0)
            got.append(buffer, size_t(n));
        return got;
    }
    void writeAll(int fd, const std::string &bytes)
    {
        size_t done = 0;
        const bool written = eventually([&] {
            const ssize_t n = write(fd, bytes.data() + done, bytes.size() - done);
            if (n > 0)
                done += size_t(n);
            return done == bytes.size();
        });
        ASSERT_TRUE(written) << done << " of " << bytes.size() << " bytes written";
    }

    // Runs the console with `arguments` on the script "scancur", then
    // "version? => board ready": once it asks for the version, the board
    // writes `debug` to the debug port, and then answers.
    ConsoleRun runWithDebugText(const std::vector<std::string> &arguments, const std::string &debug)
    {
        const std::string script = m_dir + "/script.txt";
        writeScript(script, "scancur\nversion? => board ready\n");
        std::vector<std::string> all{"--script", script, "--reply-ms", "20000", "--side", "debug=" + m_debug.device};
        all.insert(all.end(), arguments.begin(), arguments.end());
        all.push_back(m_command.device);
        std::string received;
        bool answered = false;
        return runConsole(all, m_dir + "/console.out", 40000, [&] {
            received += commandsReceived();
            if (!answered && received.find("version?\n") != std::string::npos) {
                writeAll(m_debug.master, debug);
                writeAll(m_command.master, "board ready\n");
                answered = true;
            }
        });
    }

    // A reply of the board to a command: `reply`, `afterMs` after the
    // command came (while the console must still be waiting).
    struct Answer {
        std::string command;
        int afterMs;
        std::string reply;
        std::string debug = ""; // written to the debug port first
    };
    // Runs the console on `script` with `arguments`, the board answering
    // as `answers` say, each at most once, in order.
    ConsoleRun runAnswering(const std::string &script, const std::vector<std::string> &arguments,
                            const std::vector<Answer> &answers, bool fromInput = false)
    {
        const std::string path = m_dir + "/script.txt";
        writeScript(path, script);
        std::vector<std::string> all;
        if (!fromInput)
            all = {"--script", path};
        all.insert(all.end(), arguments.begin(), arguments.end());
        all.push_back(m_command.device);
        std::string received;
        size_t next = 0;
        long long cameMs = -1;
        return runConsole(all, m_dir + "/console.out", 120000, [&] {
            received += commandsReceived();
            if (next == answers.size())
                return;
            const size_t at = received.find(answers[next].command);
            if (at == std::string::npos)
                return;
            if (cameMs < 0)
                cameMs = monotonicMs();
            if (monotonicMs() - cameMs < answers[next].afterMs)
                return;
            writeAll(m_debug.master, answers[next].debug);
            writeAll(m_command.master, answers[next].reply);
            received.erase(0, at + answers[next].command.size());
            cameMs = -1;
            ++next;
        }, fromInput ? path : "/dev/null");
    }

    std::string m_dir;
    Pty m_command;
    Pty m_debug;
};

// What the pipeline writes on the debug port when it starts: its bus
// reports without line ends, hundreds of the same, with a line between.
std::string pipelineStartReports()
{
    std::string text;
    for (int i = 0; i < 300; ++i) {
        text += "Unexpected message of type 2";
        if (i == 7)
            text += "ERROR: Internal data stream error.\r\n";
        if (i % 60 == 0)
            text += "Unexpected message of type 64";
    }
    return text;
}

TEST_F(ConsoleOnPtys, DebugPortRepeatsFoldedAfterTheReply)
{
    const ConsoleRun run = runWithDebugText({}, pipelineStartReports());
    ASSERT_EQ(run.status, 0) << run.output;
    const std::string folded = "debug: Unexpected message of type 2 (error) x 300\n"
                               "debug: Unexpected message of type 64 (state-changed) x 5\n"
                               "debug: ERROR: Internal data stream error.\n";
    EXPECT_NE(run.output.find("> version?\nboard ready\n" + folded), std::string::npos) << run.output;
    EXPECT_EQ(occurrences(run.output, "Unexpected message"), 2u) << run.output;
    EXPECT_NE(run.output.find("> scancur\nno reply (expected: \"scancur\" never replies)\n"), std::string::npos)
        << run.output;
}

TEST_F(ConsoleOnPtys, DebugPortHiddenOrKeptToAFile)
{
    const std::string log = m_dir + "/debug.log";
    const struct {
        const char *mode;
        bool logged;
    } cases[] = {{"hide", false}, {"FILE", true}};
    for (const auto &c : cases) {
        const std::string mode = std::string(c.mode) == "FILE" ? log : c.mode;
        const ConsoleRun run = runWithDebugText({"--debug=" + mode}, pipelineStartReports());
        ASSERT_EQ(run.status, 0) << c.mode << ":\n" << run.output;
        EXPECT_NE(run.output.find("board ready\n"), std::string::npos) << c.mode << ":\n" << run.output;
        EXPECT_EQ(run.output.find("debug:"), std::string::npos) << c.mode << ":\n" << run.output;
        if (!c.logged)
            continue;
        EXPECT_NE(run.output.find("the side lines go to " + log), std::string::npos) << run.output;
        // Every report, unfolded, in the order it came.
        std::string expected;
        for (int i = 0; i < 300; ++i) {
            expected += "debug: Unexpected message of type 2 (error)\n";
            if (i == 7)
                expected += "debug: ERROR: Internal data stream error.\n";
            if (i % 60 == 0)
                expected += "debug: Unexpected message of type 64 (state-changed)\n";
        }
        EXPECT_EQ(readFile(log), expected);
    }
}

// A ping's reply comes when ping has ended, and the daemon reads nothing
// while "START_DAB" runs: the console waits for them longer than for a
// query (1 s here).
TEST_F(ConsoleOnPtys, EachCommandIsWaitedForAsLongAsItMayTake)
{
    const ConsoleRun run = runAnswering("ping -c 2 10.254.40.1\nSTART_DAB\nversion?\ngetethernetmes?\n",
                                        {"--reply-ms", "1000"},
                                        {{"ping -c 2 10.254.40.1", 2500, "2 packets transmitted, 2 received\n"},
                                         {"version?", 2500, "1.4 fpga 7\n"}});
    EXPECT_EQ(run.status, 1) << run.output;
    EXPECT_NE(run.output.find("> ping -c 2 10.254.40.1\n2 packets transmitted, 2 received\n"), std::string::npos)
        << run.output;
    EXPECT_NE(run.output.find("> version?\n1.4 fpga 7\n"), std::string::npos) << run.output;
    // The daemon has read the query after "START_DAB": its own wait again.
    EXPECT_NE(run.output.find("> getethernetmes?\n(no reply within 1000 ms)\nFAILED: the reply timed out\n1 script line(s) failed"),
              std::string::npos)
        << run.output;
}

std::string le32(int32_t value)
{
    std::string bytes;
    for (int shift = 0; shift < 32; shift += 8)
        bytes += char((uint32_t(value) >> shift) & 0xff);
    return bytes;
}

// A script drives the board through the console's JSON lines: the
// commands on its standard input, one object a line on its output, and
// the same exchanges in the log with their times.
TEST_F(ConsoleOnPtys, JsonLinesAndTheLog)
{
    const std::string log = m_dir + "/session.log";
    const std::string measurement = le32(1) + le32(1234567) + le32(3) + le32(0) + le32(188) + le32(7) + le32(10);
    const ConsoleRun run = runAnswering(
        "version?\ngetethernetmes?\nsleep 1500\nserver? => TCP\n",
        {"--json", "--log", log, "--wait", "600", "--side", "debug=" + m_debug.device},
        {{"version?", 0, "SV: mx8 1.4 FPGA: 5/3/2021 done=OK\n", "Unexpected message of type 64say \"hi\"\tnow\r\n"},
         {"getethernetmes?", 0, measurement},
         {"server?", 0, "UDP 239.0.0.1 1234\n"}},
        true);
    EXPECT_EQ(run.status, 1) << run.output;
    const std::vector<std::string> lines = linesOf(run.output);
    ASSERT_FALSE(lines.empty()) << run.output;
    for (const std::string &line : lines)
        EXPECT_TRUE(line.size() > 2 && line.front() == '{' && line.back() == '}') << line << "\nin:\n" << run.output;
    for (const char *expected : {
             "{\"type\":\"exchange\",\"commands\":[\"version?\"],\"sent\":\"76657273696f6e3f0a\",\"replyDue\":true,"
             "\"answered\":true,\"reply\":\"53563a206d783820312e3420465047413a20352f332f3230323120646f6e653d4f4b0a\","
             "\"decoded\":\"SV: mx8 1.4 FPGA: 5/3/2021 done=OK\\n\","
             "\"fields\":{\"software\":\"mx8 1.4\",\"fpga\":\"5/3/2021 done=OK\"},\"ms\":",
             "\"fields\":{\"receiving\":1,\"bitRate\":1234567,\"delayFactorMs\":3,\"continuityErrors\":0,"
             "\"tsPacketSize\":188,\"tsPacketsPerDatagram\":7,\"constant\":10}",
             "{\"type\":\"side\",\"side\":\"debug\",\"report\":\"Unexpected message of type 64 (state-changed)\",",
             "{\"type\":\"side\",\"side\":\"debug\",\"report\":\"say \\\"hi\\\"\\tnow\",",
             "{\"type\":\"failed\",\"line\":\"server?\",\"why\":\"the reply timed out\",\"time\":\"",
         })
        EXPECT_NE(run.output.find(expected), std::string::npos) << expected << "\nin:\n" << run.output;
    // The expectation is sent again: the board answers no more.
    EXPECT_NE(run.output.find("\"decoded\":\"UDP 239.0.0.1 1234\\n\""), std::string::npos) << run.output;
    // The board's line as one-line text in the log, each after its time.
    const std::vector<std::string> logged = linesOf(readFile(log));
    ASSERT_GE(logged.size(), 4u) << readFile(log);
    for (const std::string &line : logged) {
        const bool timed = line.size() > 26 && line[0] == '[' && line[5] == '-' && line[8] == '-' && line[11] == 'T' &&
                           line[14] == ':' && line[17] == ':' && line[20] == '.' && line[24] == ']' &&
                           line[25] == ' ';
        EXPECT_TRUE(timed) << line;
    }
    EXPECT_NE(readFile(log).find("] > version? | SV: mx8 1.4 FPGA: 5/3/2021 done=OK\\n ("), std::string::npos)
        << readFile(log);
    EXPECT_NE(readFile(log).find("] debug: Unexpected message of type 64 (state-changed)\n"), std::string::npos)
        << readFile(log);
    EXPECT_NE(readFile(log).find("] > getethernetmes? | \\x01\\x00\\x00\\x00\\x87\\xd6\\x12\\x00"), std::string::npos)
        << readFile(log);
}

// An interactive session reads the history file, adds its lines and
// writes back only the last 1000, so the file does not grow for ever.
TEST_F(ConsoleOnPtys, InteractiveHistoryKeepsTheLastThousandLines)
{
    std::string old;
    for (int i = 0; i < 1500; ++i)
        old += "server? " + std::to_string(i) + "\n";
    writeScript(m_dir + "/.z540-console_history", old);
    const char *home = std::getenv("HOME");
    const std::string savedHome = home ? home : "";
    setenv("HOME", m_dir.c_str(), 1);
    const ConsoleRun run = runAnswering("version?\n", {"--reply-ms", "2000"},
                                        {{"version?", 0, "SV: mx8 1.4 FPGA: 5/3/2021 done=OK\n"}}, true);
    if (home)
        setenv("HOME", savedHome.c_str(), 1);
    else
        unsetenv("HOME");
    EXPECT_NE(run.output.find("SV: mx8 1.4"), std::string::npos) << run.output;
    const std::vector<std::string> kept = linesOf(readFile(m_dir + "/.z540-console_history"));
    ASSERT_EQ(kept.size(), 1000u) << run.output;
    EXPECT_EQ(kept.front(), "server? 501");
    EXPECT_EQ(kept.back(), "version?");
}

// The time of a JSON line in milliseconds of its day.
long long msOfDay(const std::string &line)
{
    const size_t at = line.find("\"time\":\"");
    if (at == std::string::npos || line.size() < at + 8 + 23)
        return -1;
    const char *t = line.c_str() + at + 8 + 11; // HH:MM:SS.mmm
    return ((std::atoll(t) * 60 + std::atoll(t + 3)) * 60 + std::atoll(t + 6)) * 1000 + std::atoll(t + 9);
}

// "update FILE" sends the package through the library's update and
// shows each step; a package larger than the board takes is not sent.
TEST_F(ConsoleOnPtys, UpdateShowsEachStep)
{
    std::string package;
    for (int i = 0; i < 30000; ++i)
        package += char((i * 7919) >> 3);
    const std::string path = m_dir + "/z540mqx.deb";
    FILE *file = std::fopen(path.c_str(), "wb");
    ASSERT_NE(file, nullptr);
    ASSERT_EQ(std::fwrite(package.data(), 1, package.size(), file), package.size());
    std::fclose(file);
    const std::string large = m_dir + "/large.deb";
    ASSERT_EQ(truncate((writeScript(large, ""), large).c_str(), 33 * 1024 * 1024), 0);
    const std::string script = m_dir + "/script.txt";
    writeScript(script, "update " + path + "\nupdate " + large + "\n");

    const uint32_t crc = z540ctl::crc32Mpeg2(package);
    std::string transfer = package;
    for (int shift = 0; shift < 32; shift += 8)
        transfer += char((crc >> shift) & 0xff);
    enum { command, waiting, transferring, query, done } state = command;
    std::string received;
    const std::string commandLine = "update 30000\n";
    const ConsoleRun run = runConsole({"--json", "--script", script, m_command.device}, m_dir + "/console.out", 60000, [&] {
        received += commandsReceived();
        if (state == command && received.find(commandLine) != std::string::npos) {
            received.erase(0, received.find(commandLine) + commandLine.size());
            writeAll(m_command.master, "waiting update\n");
            state = transferring;
        }
        if (state == transferring && received.size() >= transfer.size()) {
            EXPECT_EQ(received.substr(0, transfer.size()), transfer);
            received.erase(0, transfer.size());
            state = query;
        }
        if (state == query && received.find("server?\n") != std::string::npos) {
            writeAll(m_command.master, "update ok\nUDP 239.0.0.1 1234\n");
            state = done;
        }
    });
    EXPECT_EQ(state, done) << run.output;
    EXPECT_EQ(run.status, 1) << run.output;
    char crcText[16];
    std::snprintf(crcText, sizeof crcText, "0x%08x", crc);
    for (const std::string &expected : {
             "{\"type\":\"update\",\"step\":\"package\",\"bytesSent\":0,\"size\":30000,\"text\":\"" + path +
                 ": 30000 bytes\"",
             std::string("{\"type\":\"update\",\"step\":\"sizeTaken\",\"bytesSent\":0,\"size\":30000,"),
             std::string("{\"type\":\"update\",\"step\":\"waitingUpdate\",\"bytesSent\":0,"),
             "{\"type\":\"update\",\"step\":\"crcSent\",\"bytesSent\":30000,\"size\":30000,\"text\":\"30000 of 30000 "
             "bytes sent, CRC " +
                 std::string(crcText) + " sent: the board checks and installs\"",
             std::string("{\"type\":\"update\",\"step\":\"outcome\",\"bytesSent\":30000,\"size\":30000,\"text\":"
                         "\"installed (\\\"update ok\\\")\""),
             std::string("\"step\":\"outcome\",\"bytesSent\":0,\"size\":34603008,\"text\":\"not sent: larger than 32 "
                         "MiB\""),
             "{\"type\":\"failed\",\"line\":\"update " + large + "\",\"why\":\"the package was not installed\"",
         })
        EXPECT_NE(run.output.find(expected), std::string::npos) << expected << "\nin:\n" << run.output;
    EXPECT_EQ(run.output.find("failed\",\"line\":\"update " + path), std::string::npos) << run.output;
    // 30000 bytes at 11520 a second: the progress, at most once a second.
    // The console stamps a line when it prints it, in whole milliseconds
    // and a scheduling delay after the library's clock said a second had
    // passed: a step every piece would be 22 ms apart.
    constexpr long long stampSlackMs = 100;
    std::vector<long long> sendingMs;
    for (const std::string &line : linesOf(run.output))
        if (line.find("\"step\":\"sending\"") != std::string::npos || line.find("\"step\":\"waitingUpdate\"") != std::string::npos)
            sendingMs.push_back(msOfDay(line));
    ASSERT_GE(sendingMs.size(), 2u) << run.output;
    for (size_t i = 1; i < sendingMs.size(); ++i)
        EXPECT_GE(sendingMs[i] - sendingMs[i - 1], 1000 - stampSlackMs) << run.output;
}

} // namespace
