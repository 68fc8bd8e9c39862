// The simulated board as scripts/sim makes it: the board a user finds
// there (an SD card to record to, a stream that loops without a break),
// and z540sim itself (its usage, a second one beside the first).

#include "crc32mpeg.h"
#include "simboard.h"
#include "testpackage.h"
#include "tspacket.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <memory>
#include <poll.h>
#include <optional>
#include <stdexcept>
#include <string>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>
#include <vector>

namespace fs = std::filesystem;

namespace {

constexpr int framesPerSecond = 25; // of the pictures ffmpeg makes for the test streams
constexpr int typingPauseMs = 2000;  // a person typing the next line

#define REQUIRE_SIM()                                                                                                  \
    if (geteuid() != 0)                                                                                                \
        GTEST_SKIP() << VirtualBoard::noNetworkReason();                                                               \
    if (!FfmpegStreams::unavailableReason().empty())                                                                   \
    GTEST_SKIP() << FfmpegStreams::unavailableReason()

// The sim's command line as a console opens it: the board's own end is
// read by the sim's relay.
class CommandLine {
public:
    explicit CommandLine(const std::string &device)
        : m_fd(open(device.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC))
    {
        termios settings{};
        if (m_fd == -1 || tcgetattr(m_fd, &settings) != 0)
            throw std::runtime_error("cannot open " + device);
        cfmakeraw(&settings);
        tcsetattr(m_fd, TCSANOW, &settings);
    }
    ~CommandLine() { close(m_fd); }
    CommandLine(const CommandLine &) = delete;
    CommandLine &operator=(const CommandLine &) = delete;

    // Writes all of `bytes`, waiting for the line (at most 30 s).
    void send(const std::string &bytes)
    {
        size_t done = 0;
        const long long deadline = monotonicMs() + 30000;
        while (done < bytes.size() && monotonicMs() < deadline) {
            const ssize_t wrote = write(m_fd, bytes.data() + done, bytes.size() - done);
            if (wrote > 0) {
                done += size_t(wrote);
                continue;
            }
            pollfd writable{m_fd, POLLOUT, 0};
            poll(&writable, 1, 100);
        }
        if (done < bytes.size())
            ADD_FAILURE() << "cannot write " << bytes.size() << " bytes, " << done << " written";
    }
    // Reads until `count` bytes have come or `timeoutMs` passed.
    std::string read(size_t count, int timeoutMs)
    {
        std::string got;
        const long long deadline = monotonicMs() + timeoutMs;
        for (pollfd readable{m_fd, POLLIN, 0}; got.size() < count && monotonicMs() < deadline;) {
            if (poll(&readable, 1, 100) <= 0)
                continue;
            char buffer[4096];
            const ssize_t n = ::read(m_fd, buffer, std::min(sizeof buffer, count - got.size()));
            if (n > 0)
                got.append(buffer, size_t(n));
        }
        return got;
    }
    // Sends `command` and returns what comes back until the line has been
    // quiet for 300 ms (at most 5 s).
    std::string ask(const std::string &command)
    {
        send(command);
        std::string reply;
        const long long deadline = monotonicMs() + 5000;
        for (pollfd readable{m_fd, POLLIN, 0}; monotonicMs() < deadline && poll(&readable, 1, 300) > 0;) {
            char buffer[4096];
            const ssize_t got = ::read(m_fd, buffer, sizeof buffer);
            if (got <= 0)
                break;
            reply.append(buffer, static_cast<size_t>(got));
        }
        return reply;
    }

private:
    int m_fd;
};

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
    CommandLine line(m_sim->commandDevice());
    EXPECT_EQ(line.ask("PVR_record\n"), "");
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
        reply = line.ask("PVR_reclist\n");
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
    EXPECT_EQ(CommandLine(m_sim->commandDevice()).ask("play=1\n"), "");
    const int framesOfAPass = static_cast<int>(SimBoard::mainStream().seconds * framesPerSecond);
    EXPECT_TRUE(eventually([&] { return board.display().frames >= framesOfAPass * 3 / 2; }, 60000))
        << board.display().frames << " frames shown, " << framesOfAPass << " in a pass";
    EXPECT_EQ(board.display().starts, 1);
}

// A recording played back runs at its own pace: the board's sound card
// keeps time, and the pictures are shown as they fall due, over the
// recording's playing time, not dropped as late by a clock that races.
TEST_F(OnTheSim, RecordingPlaysBackAtItsOwnPace)
{
    VirtualBoard &board = m_sim->board();
    const FfmpegStreams::Description description = SimBoard::mainStream();
    fs::copy_file(FfmpegStreams().stream(description), board.path("/run/media/mmcblk1p1/record.ts"),
                  fs::copy_options::overwrite_existing);
    CommandLine line(m_sim->commandDevice());
    EXPECT_EQ(line.ask("PVR_scan\n"), "");
    EXPECT_EQ(line.ask("play=1\n"), "");

    // The frames shown, until none has come for 3 s (at most 90 s).
    int frames = 0;
    long long firstFrameMs = 0, lastFrameMs = 0;
    eventually(
        [&] {
            const long long now = monotonicMs();
            const int shown = board.display().frames;
            if (shown != frames) {
                frames = shown;
                lastFrameMs = now;
                if (firstFrameMs == 0)
                    firstFrameMs = now;
            }
            return frames > 0 && now - lastFrameMs > 3000;
        },
        90000);
    const int framesOfTheFile = static_cast<int>(description.seconds * framesPerSecond);
    EXPECT_GE(frames, framesOfTheFile / 2) << "frames shown of " << framesOfTheFile;
    EXPECT_GE(lastFrameMs - firstFrameMs, static_cast<long long>(description.seconds * 1000 / 2))
        << "ms from the first frame shown to the last, the file playing " << description.seconds << " s";
}

// An update sent to the sim is stored on the board and installed by its
// dpkg stand-in, under the board's root: nothing of it reaches the host.
TEST_F(OnTheSim, UpdateInstallsOnTheBoardsStandIns)
{
    VirtualBoard &board = m_sim->board();
    const std::string hostPackage = "/tmp/Z540MQX.deb";
    std::error_code error;
    const auto hostPackageTime = fs::last_write_time(hostPackage, error);
    const bool hostPackageThere = !error;

    const std::string package = makeTestPackage(board, 20000, 7);
    ASSERT_FALSE(package.empty()) << "dpkg-deb could not build the test package";
    CommandLine line(m_sim->commandDevice());
    line.send("update " + std::to_string(package.size()) + "\n");
    ASSERT_EQ(line.read(15, 10000), "waiting update\n");
    line.send(package + updateCrcBytes(package));
    EXPECT_EQ(line.read(10, 60000), "update ok\n") << board.daemonStderr();

    const auto sudo = board.standinCalls("sudo");
    EXPECT_NE(std::find(sudo.begin(), sudo.end(), std::vector<std::string>{"dpkg", "-i", "--force-all", "Z540MQX.deb"}),
              sudo.end());
    EXPECT_TRUE(readFile(board.workDir() + "/installed/Z540MQX.deb") == package) << "the package dpkg was given";
    EXPECT_TRUE(readFile(board.path(hostPackage)) == package) << "the package stored on the board";
    EXPECT_EQ(fs::exists(hostPackage, error), hostPackageThere);
    if (hostPackageThere) {
        EXPECT_EQ(fs::last_write_time(hostPackage, error), hostPackageTime);
    }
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

// The sim's stream made a second long and sent twice as fast as the sim
// sends it: every one-second window of the measurement holds places where
// the file starts again, and each would count continuity errors if a loop
// broke the counters. A packet lost now and then on the loaded host breaks
// one window, not all: the windows are nearly all clean.
TEST(SimStream, LoopsWithoutAContinuityError)
{
    REQUIRE_SIM();
    FfmpegStreams::Description description = SimBoard::mainStream();
    description.seconds = 1;
    const std::string stream = FfmpegStreams().stream(description);
    const double datagramsPerSecond = 2 * double(fs::file_size(stream) / tsPacketSize) / 7 / description.seconds;

    VirtualBoard board;
    ASSERT_EQ(board.start(), "HELLO !\r\n");
    EXPECT_EQ(board.silence("server=UDP 239.10.3.1 5000\n"), "");
    board.startInPeer(Z540_TSSEND, {"--loop", "--rate", std::to_string(datagramsPerSecond), "--iface", "peer0",
                                    stream, "239.10.3.1:5000"});
    // Each reply takes 200 ms of quiet at least: 16 replies span several windows.
    constexpr int receiving = 0, discontinuities = 3, cleanWanted = 16;
    int clean = 0;
    std::vector<int32_t> broken; // the errors of each reply that had some
    eventually(
        [&] {
            const std::optional<Results> r = parseResults(board.ask("getethernetmes?\n"));
            if (r && (*r)[receiving] == 1) {
                if ((*r)[discontinuities] == 0)
                    ++clean;
                else
                    broken.push_back((*r)[discontinuities]);
            }
            return clean >= cleanWanted;
        },
        30000);
    EXPECT_GE(clean, cleanWanted) << "replies without continuity errors";
    EXPECT_LT(broken.size(), size_t(clean)) << "replies with continuity errors, the first with " << broken.front();
}

// A program run to its end, at most `boundMs`, its standard input from
// /dev/null.
struct Ran {
    int status = -1; // the exit status; -1 when it was ended at the bound
    std::string out;
    std::string err;
};

Ran runBounded(const std::vector<std::string> &command, int boundMs)
{
    char dir[] = "/tmp/z540sim-run-XXXXXX";
    if (!mkdtemp(dir))
        return {};
    const std::string out = std::string(dir) + "/out", err = std::string(dir) + "/err";
    const pid_t pid = fork();
    if (pid == 0) {
        setpgid(0, 0);
        dup2(open("/dev/null", O_RDONLY), STDIN_FILENO);
        dup2(open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644), STDOUT_FILENO);
        dup2(open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644), STDERR_FILENO);
        std::vector<char *> argv;
        for (const std::string &word : command)
            argv.push_back(const_cast<char *>(word.c_str()));
        argv.push_back(nullptr);
        execv(argv[0], argv.data());
        _exit(127);
    }
    Ran ran;
    int status = 0;
    if (eventually([&] { return waitpid(pid, &status, WNOHANG) == pid; }, boundMs)) {
        ran.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    } else {
        kill(-pid, SIGKILL);
        waitpid(pid, nullptr, 0);
    }
    ran.out = readFile(out);
    ran.err = readFile(err);
    fs::remove_all(dir);
    return ran;
}

TEST(SimUsage, HelpPrintsTheUsageAndStartsNothing)
{
    // A build folder that cannot be made: the script, were it to go on,
    // would stop there, and build nothing.
    setenv("Z540_SIM_BUILD_DIR", "/dev/null/z540sim-build", 1);
    for (const char *program : {Z540_SIM_PROGRAM, Z540_SIM_SCRIPT}) {
        SCOPED_TRACE(program);
        const Ran help = runBounded({program, "--help"}, 30000);
        EXPECT_EQ(help.status, 0);
        EXPECT_EQ(help.out.rfind("usage: ", 0), 0u) << help.out;
        EXPECT_NE(help.out.find("Ctrl-D"), std::string::npos) << help.out;
        EXPECT_EQ(help.err, "");
        const Ran wrong = runBounded({program, "--no-such-option"}, 30000);
        EXPECT_EQ(wrong.status, 2);
        EXPECT_EQ(wrong.out, "");
        EXPECT_EQ(wrong.err.rfind("usage: ", 0), 0u) << wrong.err;
    }
    unsetenv("Z540_SIM_BUILD_DIR");
}

// z540sim run by hand: its output in a file, its console's input from a
// pipe the test writes to; ended by closing that pipe (Ctrl-D) or, when the
// test fails first, by SIGTERM.
class SimProgram {
public:
    explicit SimProgram(const std::string &output, std::vector<std::string> arguments = {}) : m_output(output)
    {
        arguments.insert(arguments.begin(), Z540_SIM_PROGRAM);
        std::vector<char *> argv;
        for (std::string &word : arguments)
            argv.push_back(word.data());
        argv.push_back(nullptr);
        int input[2];
        if (pipe(input) != 0)
            throw std::runtime_error(std::string("pipe: ") + std::strerror(errno));
        m_pid = fork();
        if (m_pid == 0) {
            dup2(input[0], STDIN_FILENO);
            const int out = open(output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            dup2(out, STDOUT_FILENO);
            dup2(out, STDERR_FILENO);
            close(input[1]);
            execv(Z540_SIM_PROGRAM, argv.data());
            _exit(127);
        }
        close(input[0]);
        m_input = input[1];
    }
    ~SimProgram()
    {
        if (m_pid > 0 && !ended(0)) {
            kill(m_pid, SIGTERM);
            if (!ended(30000)) {
                kill(m_pid, SIGKILL);
                waitpid(m_pid, nullptr, 0);
            }
        }
        if (m_input != -1)
            close(m_input);
    }
    pid_t pid() const { return m_pid; }
    std::string output() const { return readFile(m_output); }
    // The rest of the line of its output after `label`, once it is there.
    std::string lineAfter(const std::string &label, int timeoutMs = 120000) const
    {
        std::string text;
        size_t at = std::string::npos;
        eventually(
            [&] {
                text = output();
                at = text.find(label);
                return at != std::string::npos && text.find('\n', at) != std::string::npos;
            },
            timeoutMs);
        if (at == std::string::npos)
            return std::string();
        const size_t from = at + label.size();
        return text.substr(from, text.find('\n', from) - from);
    }
    void type(const std::string &line)
    {
        if (write(m_input, line.data(), line.size()) != static_cast<ssize_t>(line.size()))
            ADD_FAILURE() << "cannot type into z540sim";
    }
    // Ctrl-D: the console ends, and the simulation with it.
    void endInput()
    {
        close(m_input);
        m_input = -1;
    }
    // Whether it ended within `timeoutMs`; its exit status in `status`.
    bool ended(int timeoutMs)
    {
        if (m_pid <= 0)
            return true;
        const bool done = eventually([&] { return waitpid(m_pid, &m_status, WNOHANG) == m_pid; }, timeoutMs);
        if (done)
            m_pid = -1;
        return done;
    }
    int status() const { return m_status; }

private:
    std::string m_output;
    pid_t m_pid = -1;
    int m_input = -1;
    int m_status = -1;
};

// The board's answer to "server?" shows in the output after `from`.
bool answers(SimProgram &sim)
{
    const size_t from = sim.output().size();
    sim.type("server?\n");
    return eventually([&] { return sim.output().find("UDP 239.0.0.1 1234", from) != std::string::npos; }, 20000);
}

TEST(SimUsage, SecondSimRunsABoardOfItsOwnBesideTheFirst)
{
    REQUIRE_SIM();
    char dir[] = "/tmp/z540sim-two-XXXXXX";
    ASSERT_TRUE(mkdtemp(dir));
    const std::string fifoLabel = "sending the test stream into the PCIe read FIFO ";
    SimProgram first(std::string(dir) + "/first.out");
    const std::string firstRoot = first.lineAfter("board root ");
    const std::string firstFifo = first.lineAfter(fifoLabel);
    ASSERT_FALSE(firstFifo.empty()) << first.output();
    ASSERT_TRUE(answers(first)) << first.output();

    SimProgram second(std::string(dir) + "/second.out");
    ASSERT_FALSE(second.lineAfter("board root ").empty()) << second.output();
    const std::string firstBoard = fs::path(firstRoot.substr(0, firstRoot.find(' '))).parent_path();
    const std::string notice =
        "another simulated board is running: pid " + std::to_string(first.pid()) + ", board " + firstBoard + "; ";
    EXPECT_NE(second.output().find(notice), std::string::npos) << second.output();
    const std::string secondFifo = second.lineAfter(fifoLabel);
    ASSERT_FALSE(secondFifo.empty()) << second.output();
    EXPECT_NE(secondFifo.substr(0, secondFifo.find(' ')), firstFifo.substr(0, firstFifo.find(' ')));
    EXPECT_TRUE(answers(second)) << second.output();

    // The first goes on as it was.
    EXPECT_TRUE(fs::is_fifo(firstFifo.substr(0, firstFifo.find(' '))));
    EXPECT_TRUE(answers(first)) << first.output();
    for (SimProgram *sim : {&second, &first}) {
        sim->endInput();
        EXPECT_TRUE(sim->ended(60000));
        EXPECT_TRUE(WIFEXITED(sim->status()) && WEXITSTATUS(sim->status()) == 0) << sim->output();
    }
    fs::remove_all(dir);
}

// With --no-console the command line is the integrator's alone: a
// controller of one's own opens the device z540sim prints and gets every
// reply; SIGTERM ends the board and what it started. With its test
// stream made already, z540sim does not say that it encodes one.
TEST(SimUsage, NoConsoleLeavesTheCommandLineToTheIntegrator)
{
    REQUIRE_SIM();
    char dir[] = "/tmp/z540sim-own-XXXXXX";
    ASSERT_TRUE(mkdtemp(dir));
    FfmpegStreams().stream(SimBoard::mainStream());
    SimProgram sim(std::string(dir) + "/sim.out", {"--no-console"});
    const std::string device = sim.lineAfter("command line: ");
    ASSERT_FALSE(device.empty()) << sim.output();
    EXPECT_EQ(sim.output().rfind("starting the simulated board\n", 0), 0u) << sim.output();
    EXPECT_EQ(sim.output().find("encod"), std::string::npos) << sim.output();
    const std::string fifoLine = sim.lineAfter("sending the test stream into the PCIe read FIFO ");
    const std::string fifo = fifoLine.substr(0, fifoLine.find(' '));
    CommandLine line(device);
    EXPECT_EQ(line.ask("server?\n"), "UDP 239.0.0.1 1234\n");
    EXPECT_EQ(line.ask("version?\n").rfind("SV: mx8 1.4 FPGA: ", 0), 0u);

    kill(sim.pid(), SIGTERM);
    EXPECT_TRUE(sim.ended(60000)) << sim.output();
    EXPECT_TRUE(WIFEXITED(sim.status()) && WEXITSTATUS(sim.status()) == 0) << sim.output();
    EXPECT_FALSE(fs::exists(fifo)) << fifo;
    fs::remove_all(dir);
}

// The first steps z540sim suggests, run by its console as a script with
// a person's pause between the lines, all work; and z540sim exits with
// the console's status, 1 when a script line fails.
TEST(SimUsage, FirstStepsWorkAsTypedAndTheStatusIsTheConsoles)
{
    REQUIRE_SIM();
    char dir[] = "/tmp/z540sim-steps-XXXXXX";
    ASSERT_TRUE(mkdtemp(dir));
    const std::string steps = std::string(dir) + "/steps.txt";
    {
        std::ofstream script(steps);
        for (const SimBoard::Step &step : SimBoard::firstSteps())
            script << step.command << "\nsleep " << typingPauseMs << "\n";
    }
    SimProgram sim(std::string(dir) + "/steps.out", {"--", "--script", steps});
    EXPECT_TRUE(sim.ended(180000)) << sim.output();
    EXPECT_TRUE(WIFEXITED(sim.status()) && WEXITSTATUS(sim.status()) == 0) << sim.output();
    EXPECT_NE(sim.output().find("service 1 \"Sim One HD\""), std::string::npos) << sim.output();
    EXPECT_NE(sim.output().find("inter-arrival times: count "), std::string::npos) << sim.output();

    const std::string failing = std::string(dir) + "/failing.txt";
    std::ofstream(failing) << "server? => no such text\n";
    SimProgram failed(std::string(dir) + "/failing.out", {"--", "--wait", "1000", "--script", failing});
    EXPECT_TRUE(failed.ended(180000)) << failed.output();
    EXPECT_TRUE(WIFEXITED(failed.status()) && WEXITSTATUS(failed.status()) == 1) << failed.output();
    fs::remove_all(dir);
}

} // namespace
