// The daemon core on the virtual board: greeting, framing of the serial
// line, the stream selection commands and the shell runner, all through
// the real binary on a pty.

#include "virtualboard.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <fcntl.h>
#include <random>
#include <regex>
#include <string>
#include <termios.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

const std::string defaultServer = "UDP 239.0.0.1 1234\n";

std::string bytes(const char *text, size_t length) { return std::string(text, length); }

// Runs before every other end-to-end test (CTest's fixture board_registry):
// the first daemon scans the plugins into the registry all boards share,
// so that boards started side by side later find it made.
TEST(BoardRegistry, FirstDaemonScansThePluginsIntoIt)
{
    VirtualBoard::Options options;
    options.network = false;
    VirtualBoard board(options);
    ASSERT_EQ(board.start(), "HELLO !\r\n");
    const std::string registry = readFile(VirtualBoard::pluginRegistry());
    EXPECT_NE(registry.find("z540board"), std::string::npos) << "the board's elements are not in the registry";
    EXPECT_NE(registry.find("z540testsink"), std::string::npos) << "the test display is not in the registry";
}

TEST(Startup, GreetsOnceAndAnswersWithTheDefaults)
{
    VirtualBoard board;
    EXPECT_EQ(board.start(), "HELLO !\r\n");
    EXPECT_EQ(board.readUntilQuiet(300), "");
    EXPECT_EQ(board.ask("server?\n"), defaultServer);
    // Turning networking on is the first tool call.
    auto nmcli = board.standinCalls("nmcli");
    ASSERT_FALSE(nmcli.empty());
    EXPECT_EQ(nmcli.front(), (std::vector<std::string>{"networking", "on"}));
}

TEST(Startup, RunsOnWithoutTheSerialLineAndOpensItWhenItComes)
{
    VirtualBoard::Options options;
    options.commandSerial = false;
    VirtualBoard board(options);
    board.start();
    ASSERT_TRUE(waitForFile(board.workDir() + "/stderr.log", 2000));
    long long deadline = monotonicMs() + 5000;
    while (board.daemonStderr().find("open_port: Unable to open uart port ") == std::string::npos &&
           monotonicMs() < deadline)
        usleep(20000);
    EXPECT_NE(board.daemonStderr().find("open_port: Unable to open uart port "), std::string::npos);

    // The line appearing later (a UART driver loaded late) is opened within
    // about a second, greeted and served.
    EXPECT_EQ(board.readUntilQuiet(1500), "") << "no line, no greeting";
    board.linkCommandSerial();
    EXPECT_EQ(board.readBytes(9, 5000), "HELLO !\r\n");
    EXPECT_EQ(board.ask("server?\n"), "UDP 239.0.0.1 1234\n");
    EXPECT_EQ(occurrences(board.daemonStderr(), "Serial line opened"), 1u);
    EXPECT_EQ(occurrences(board.daemonStderr(), "open_port: Unable to open uart port "), 1u)
        << "a missing device is looked for, not opened, until it is there";
}

// What the line brings up to and with the greeting, `timeoutMs` at most.
std::string readThroughTheGreeting(VirtualBoard &board, int timeoutMs)
{
    std::string line;
    const long long deadline = monotonicMs() + timeoutMs;
    while (line.find("HELLO !\r\n") == std::string::npos && monotonicMs() < deadline)
        line += board.readBytes(1, static_cast<int>(deadline - monotonicMs()));
    return line;
}

// Pieces of the rest of a package, 256 bytes each, about what the line
// carries in 20 ms: binary, runs of zeros, pieces that look like commands;
// each ends in a byte that is no zero and no line end, as a package's may.
std::vector<std::string> restOfAPackage()
{
    std::mt19937 random(34);
    using namespace std::string_literals;
    const std::string looksLikeCommands[] = {"\0\0server=RTP 10.9.9.9 9999\0"s, "\0\0\0\0version?\n"s,
                                             "\0version?\0"s};
    std::vector<std::string> pieces;
    for (int i = 0; i < 64; ++i) {
        std::string piece(256, '\0');
        for (char &byte : piece)
            byte = random() % 3 == 0 ? '\0' : static_cast<char>(random());
        const std::string &command = looksLikeCommands[i % 3];
        piece.replace(random() % (piece.size() - command.size() - 1), command.size(), command);
        piece.back() = 'Z';
        pieces.push_back(piece);
    }
    return pieces;
}

// A controller that lost the board in the middle of a package goes on
// sending the rest of it, at the line's pace, while the board starts
// again. The daemon greets only once the line has been quiet for a while:
// the rest (binary, runs of zeros, pieces that look like commands, an end
// that is one) never reaches its command loop, and the controller's first
// "server?" after the greeting is answered. A daemon that greets as soon
// as it has opened the line gets the question glued to the rest of the
// package, in one read window that matches nothing.
TEST(Startup, TheRestOfATransferBehindTheStartIsNotTakenForCommands)
{
    using namespace std::string_literals;
    const std::vector<std::string> pieces = restOfAPackage();
    const std::string end = "\0\0\0\0\x04YZ\0\0version?\n"s;

    VirtualBoard board;
    const int masterFd = board.commandMasterFd();
    std::atomic<bool> greeted{false};
    std::atomic<bool> askedInTheRest{false};
    std::atomic<bool> opened{false};
    board.launch();
    // The rest of the package, from the launch until half a second after
    // the daemon has opened the line (what the pty cannot take before then
    // is lost, as on a line nobody reads), then its end. A question asked
    // meanwhile goes behind the piece it follows.
    std::thread sender([&] {
        const long long bound = monotonicMs() + 30000;
        long long openedAt = -1;
        for (size_t i = 0; monotonicMs() < bound; ++i) {
            if (openedAt < 0 && board.daemonOpenedCommandLine()) {
                openedAt = monotonicMs();
                opened = true;
            }
            if (openedAt >= 0 && monotonicMs() > openedAt + 500)
                break;
            std::string piece = pieces[i % pieces.size()];
            if (greeted && !askedInTheRest) {
                piece += "server?\n";
                askedInTheRest = true;
            }
            if (write(masterFd, piece.data(), piece.size()) < 0 && errno != EAGAIN)
                return;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        if (write(masterFd, end.data(), end.size()) < 0)
            return;
    });
    const std::string line = readThroughTheGreeting(board, 30000);
    greeted = true;
    sender.join();
    ASSERT_TRUE(opened) << "the daemon did not open its line within 30 s";
    ASSERT_EQ(line, "HELLO !\r\n");
    if (!askedInTheRest)
        board.send("server?\n");
    std::string reply;
    const long long answerBy = monotonicMs() + VirtualBoard::answerBoundMs(10000);
    while (reply.find('\n') == std::string::npos && monotonicMs() < answerBy)
        reply += board.readBytes(1, static_cast<int>(answerBy - monotonicMs()));
    EXPECT_EQ(reply, defaultServer) << (askedInTheRest ? "asked while the rest still came" : "asked after it");
    EXPECT_EQ(board.readUntilQuiet(500), "");
    const std::string log = board.daemonStderr();
    EXPECT_EQ(occurrences(log, "GETserver"), 1u) << log;
    EXPECT_EQ(occurrences(log, "SETserver"), 0u) << "a piece of the rest was run";
    EXPECT_EQ(occurrences(log, "VERsion"), 0u) << "a piece of the rest was run";
    EXPECT_NE(log.find("Serial line opened while bytes arrived: "), std::string::npos) << log;
}

// A line that never goes quiet (a controller that sends without pause)
// does not keep the greeting back for ever: after the longest wait for
// the quiet the daemon discards what came, says so once, and greets; once
// the sender pauses, "server?" is answered.
TEST(Startup, ALineThatNeverGoesQuietIsGreetedAfterTheLongestWait)
{
    // Binary without the pieces that look like commands: what the sender
    // writes after the greeting, before it sees it, reaches the loop.
    std::mt19937 random(35);
    std::vector<std::string> pieces(16, std::string(256, '\0'));
    for (std::string &piece : pieces)
        for (char &byte : piece)
            byte = static_cast<char>(random() % 255 + 1);
    VirtualBoard board;
    const int masterFd = board.commandMasterFd();
    std::atomic<bool> greeted{false};
    board.launch();
    std::thread sender([&] {
        const long long bound = monotonicMs() + 30000;
        for (size_t i = 0; !greeted && monotonicMs() < bound; ++i) {
            if (write(masterFd, pieces[i % pieces.size()].data(), pieces[i % pieces.size()].size()) < 0 &&
                errno != EAGAIN)
                return;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    });
    const std::string line = readThroughTheGreeting(board, 30000);
    greeted = true;
    sender.join();
    ASSERT_EQ(line, "HELLO !\r\n") << "no greeting within 30 s of a line that never went quiet";
    const std::string log = board.daemonStderr();
    EXPECT_NE(log.find("and no quiet of 200 ms came within 5000 ms"), std::string::npos)
        << "the greeting came before the longest wait had run out: " << log;
    EXPECT_EQ(board.askUntilAnswered("server?\n", VirtualBoard::answerBoundMs(10000)), defaultServer);
}

// The package's udev rule makes the command line, when udev adds it,
// what the daemon makes it when it opens it: raw (no echo, no translation,
// no signals), 115200 8N1, from the kernel's first, cooked settings. The
// daemon leaves it so when it ends.
TEST(Startup, TheLineRuleSetsWhatTheDaemonSetsAndTheDaemonLeavesIt)
{
    const std::string rule = readFile(Z540_LINE_RULE);
    std::smatch run;
    ASSERT_TRUE(std::regex_search(rule, run, std::regex(R"rule(RUN\+="/bin/stty -F \$devnode ([^"]+)")rule")))
        << "no stty in the rule: " << rule;
    VirtualBoard board;
    const std::string line = board.path("/dev/ttymxc1");
    const int fd = open(line.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
    ASSERT_NE(fd, -1) << line;
    struct Settings {
        tcflag_t input, output, control, local;
        speed_t speed;
        bool operator==(const Settings &other) const
        {
            return input == other.input && output == other.output && control == other.control &&
                   local == other.local && speed == other.speed;
        }
    };
    const auto settingsNow = [fd] {
        struct termios now {};
        tcgetattr(fd, &now);
        return Settings{now.c_iflag, now.c_oflag, now.c_cflag, now.c_lflag, cfgetispeed(&now)};
    };
    ASSERT_EQ(std::system(("stty -F " + line + " sane").c_str()), 0);
    EXPECT_NE(settingsNow().local & ECHO, 0u) << "the first settings echo";
    ASSERT_EQ(std::system(("stty -F " + line + " " + run[1].str()).c_str()), 0) << run[1];
    const Settings ruled = settingsNow();
    ASSERT_EQ(board.start(), "HELLO !\r\n");
    const Settings daemons = settingsNow();
    board.stop();
    const Settings left = settingsNow();
    close(fd);
    EXPECT_TRUE(ruled == daemons) << std::hex << "the rule's: " << ruled.input << " " << ruled.output << " "
                                  << ruled.control << " " << ruled.local << " " << ruled.speed
                                  << "; the daemon's: " << daemons.input << " " << daemons.output << " "
                                  << daemons.control << " " << daemons.local << " " << daemons.speed;
    EXPECT_EQ(daemons.local & (ECHO | ICANON | ISIG), 0u);
    EXPECT_EQ(daemons.speed, static_cast<speed_t>(B115200));
    EXPECT_TRUE(left == daemons) << "the daemon changed the line's settings when it ended";
}

// One write on the serial line and what comes back; then "server?" shows
// what the settings became.
struct FramingCase {
    const char *name;
    std::string sent;
    std::string reply;
    std::string serverAfter;
};

void PrintTo(const FramingCase &c, std::ostream *out) { *out << c.name; }

class Framing : public ::testing::TestWithParam<FramingCase> {};

TEST_P(Framing, OneReadOnThePty)
{
    const FramingCase &c = GetParam();
    VirtualBoard board;
    ASSERT_EQ(board.start(), "HELLO !\r\n");
    EXPECT_EQ(c.reply.empty() ? board.silence(c.sent) : board.ask(c.sent, 300), c.reply);
    EXPECT_EQ(board.ask("server?\n"), c.serverAfter);
}

const std::string fullWindowServer = "server=UDP 10.4.4.4 8000 " + std::string(640 - 25, 'y');

INSTANTIATE_TEST_SUITE_P(
    Rules, Framing,
    ::testing::Values(
        FramingCase{"PrefixMatch", "server?trailing words\n", defaultServer, defaultServer},
        FramingCase{"ZeroSeparatedBothRun", bytes("server=UDP 10.1.1.1 5000\0server?\n", 33),
                    "UDP 10.1.1.1 5000\n", "UDP 10.1.1.1 5000\n"},
        FramingCase{"SecondLineIsArgumentOfFirst", "server=RTP 10.2.2.2 6000\nserver?\n", "", "RTP 10.2.2.2 6000\n"},
        FramingCase{"DoubleZeroSkipsNext", bytes("server=UDP 10.3.3.3 7000\0\0server?\n", 34), "",
                    "UDP 10.3.3.3 7000\n"},
        FramingCase{"LeadingZeroSkipsCommand", bytes("\0server=RTP 10.9.9.9 1\n", 23), "", defaultServer},
        FramingCase{"UnknownCommandsSilent", bytes("bogus\0Server?\0SERVER?\n", 22), "", defaultServer},
        FramingCase{"CarriageReturnAndT2mi", "server=UDP_T2MI 239.5.5.5 1500 4096 1\r\n", "", "UDP_T2MI 239.5.5.5 1500\n"},
        FramingCase{"FullWindowThenNextRead", fullWindowServer + "server?\n", "UDP 10.4.4.4 8000\n",
                    "UDP 10.4.4.4 8000\n"},
        FramingCase{"FullWindowWithoutZero", "server?" + std::string(633, 'x'), defaultServer, defaultServer}),
    [](const ::testing::TestParamInfo<FramingCase> &info) { return info.param.name; });

TEST(Framing, BytesWithoutNewlineWaitForTheWindowToClose)
{
    VirtualBoard board;
    ASSERT_EQ(board.start(), "HELLO !\r\n");
    ASSERT_EQ(board.ask("server?\n"), defaultServer); // the loop is running
    long long sent = monotonicMs();
    board.send("server?");
    std::string reply = board.readBytes(defaultServer.size(), 3000);
    long long waited = monotonicMs() - sent;
    EXPECT_EQ(reply, defaultServer);
    EXPECT_GE(waited, 90) << "the window closes 100 ms after it opened, not before";
}

TEST(Framing, PiecesWithinTheWindowMakeOneCommand)
{
    VirtualBoard board;
    ASSERT_EQ(board.start(), "HELLO !\r\n");
    ASSERT_EQ(board.ask("server?\n"), defaultServer); // the loop is running
    // The window sleeps between pieces and wakes for each: the pieces of
    // one write, 30 ms apart, end up in one window, one command.
    board.send("server=UDP 10.6.6.6 ");
    usleep(30000);
    board.send("6000");
    usleep(30000);
    board.send("\n");
    EXPECT_EQ(board.readUntilQuiet(300), "");
    EXPECT_EQ(board.ask("server?\n"), "UDP 10.6.6.6 6000\n");
}

TEST(Framing, RandomBytesLeaveTheLoopInStep)
{
    VirtualBoard board;
    ASSERT_EQ(board.start(), "HELLO !\r\n");

    std::mt19937 random(540);
    std::string noise;
    // Bytes that could select a stream or run a shell command are kept out,
    // so the settings must still be the defaults afterwards.
    do {
        noise.clear();
        for (int i = 0; i < 4000; ++i)
            noise += static_cast<char>(random() % 256);
        for (int i = 0; i < 40; ++i) // real commands among the noise
            noise.insert(random() % noise.size(), bytes("\0server?", 8));
    } while (noise.find("server=") != std::string::npos || noise.find("command:") != std::string::npos);

    for (size_t at = 0; at < noise.size();) {
        size_t piece = 1 + random() % 300;
        board.send(noise.substr(at, piece));
        at += piece;
        usleep(random() % 3000);
    }
    // Windows without a final "\n" close after 100 ms each, so the daemon
    // may still be working through the noise: wait until it has been quiet
    // for longer than that backlog can last.
    std::string replies = board.readUntilQuiet(1500, 30000);
    EXPECT_TRUE(board.running());
    ASSERT_FALSE(replies.empty()) << "some of the commands in the noise are answered";
    for (size_t at = 0; at < replies.size(); at += defaultServer.size())
        ASSERT_EQ(replies.substr(at, defaultServer.size()), defaultServer) << "only whole replies, at " << at;
    EXPECT_EQ(board.ask("server?\n"), defaultServer);
}

TEST(ConsoleCommand, RunsThroughTheShellWithTheWaylandEnvironment)
{
    VirtualBoard board;
    ASSERT_EQ(board.start(), "HELLO !\r\n");
    const std::string out = board.path("/env.txt");
    board.send("command:echo \"$QT_QPA_PLATFORM $XDG_RUNTIME_DIR\" > " + out + "; echo on-stdout\n");
    EXPECT_EQ(board.readUntilQuiet(300), "") << "nothing reaches the serial line";
    ASSERT_TRUE(waitForFile(out, 3000));
    EXPECT_EQ(readFile(out), "wayland /run/user/0\n");
    EXPECT_NE(board.daemonStdout().find("on-stdout"), std::string::npos);
    EXPECT_NE(board.daemonStderr().find("Console command :echo"), std::string::npos);

    // An empty command line changes nothing.
    EXPECT_EQ(board.silence("command:\n"), "");
    EXPECT_EQ(board.ask("server?\n"), defaultServer);
}

TEST(ConsoleCommand, ForegroundBlocksTheLoopBackgroundDoesNot)
{
    VirtualBoard board;
    ASSERT_EQ(board.start(), "HELLO !\r\n");

    long long sent = monotonicMs();
    board.send(bytes("command:sleep 1\0server?\n", 24));
    EXPECT_EQ(board.readBytes(defaultServer.size(), 5000), defaultServer);
    EXPECT_GE(monotonicMs() - sent, 1000);

    const std::string marker = board.path("/background-done");
    sent = monotonicMs();
    board.send("command:sleep 4 && touch " + marker + " &\n");
    usleep(50000); // two reads: a second line in the same read would be part of the command
    board.send("server?\n");
    EXPECT_EQ(board.readBytes(defaultServer.size(), 5000), defaultServer);
    EXPECT_LT(monotonicMs() - sent, 3000) << "a line ending in & must not hold the loop";
    EXPECT_FALSE(waitForFile(marker, 0)) << "the background command is still running";
}

// What the board finds in a daemon's standard error when it stops (the
// sanitizer builds then fail the test program over each report).
struct ReportsCase {
    const char *name;
    const char *log;
    std::vector<std::string> reports;
};

class SanitizerReports : public ::testing::TestWithParam<ReportsCase> {};

TEST_P(SanitizerReports, AreTakenWholeFromTheDaemonsStandardError)
{
    EXPECT_EQ(sanitizerReportsIn(GetParam().log), GetParam().reports);
}

INSTANTIATE_TEST_SUITE_P(
    Logs, SanitizerReports,
    ::testing::Values(
        ReportsCase{"None", "GETserver\n\nPLay\n------------------gstImpl stop ------------------\n", {}},
        ReportsCase{"ThreadSanitizer",
                    "PLay\n==================\nWARNING: ThreadSanitizer: data race (pid=2552)\n"
                    "  Write of size 8 at 0x7b4 by thread T3:\n"
                    "SUMMARY: ThreadSanitizer: data race gstimpl.cpp:157 in gstImpl::play(int)\n"
                    "==================\nVIDeostatus\n",
                    {"WARNING: ThreadSanitizer: data race (pid=2552)\n  Write of size 8 at 0x7b4 by thread T3:\n"
                     "SUMMARY: ThreadSanitizer: data race gstimpl.cpp:157 in gstImpl::play(int)\n"}},
        ReportsCase{"AddressSanitizerThenUndefinedBehaviour",
                    "==77==ERROR: AddressSanitizer: heap-use-after-free on address 0x602\n"
                    "    #0 0x55 in Worker::doWork() worker.cpp:282\nSUMMARY: AddressSanitizer: heap-use-after-free\n"
                    "GETserver\n"
                    "worker.cpp:90:12: runtime error: signed integer overflow\n"
                    "SUMMARY: UndefinedBehaviorSanitizer: undefined-behavior worker.cpp:90:12\n",
                    {"==77==ERROR: AddressSanitizer: heap-use-after-free on address 0x602\n"
                     "    #0 0x55 in Worker::doWork() worker.cpp:282\nSUMMARY: AddressSanitizer: heap-use-after-free\n",
                     "worker.cpp:90:12: runtime error: signed integer overflow\n"
                     "SUMMARY: UndefinedBehaviorSanitizer: undefined-behavior worker.cpp:90:12\n"}},
        ReportsCase{"CutOffByTheEndOfTheProcess", "==9==ERROR: LeakSanitizer: detected memory leaks\n\nDirect leak",
                    {"==9==ERROR: LeakSanitizer: detected memory leaks\n\nDirect leak\n"}}),
    [](const ::testing::TestParamInfo<ReportsCase> &info) { return std::string(info.param.name); });

} // namespace
