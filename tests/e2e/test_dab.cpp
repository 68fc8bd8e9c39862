// The DAB radio bridge through the pty, with the stand-in application
// (tests/tools/qtdab_standin.cpp) at its board path: the board's killall
// ends it, systemctl is the logging stand-in.

#include "dabstandin.h"
#include "virtualboard.h"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <sys/wait.h>

namespace fs = std::filesystem;

namespace {

const std::string defaultServer = "UDP 239.0.0.1 1234\n";
constexpr size_t frameSize = 117;
const char *const connectOpening = "Z540MQ connect socket : .";

// What the stand-in answers to a frame: the frame reversed, every bit inverted.
std::string answerTo(std::string frame)
{
    frame.resize(frameSize, '\0');
    std::string answer(frame.rbegin(), frame.rend());
    for (char &byte : answer)
        byte = static_cast<char>(~byte);
    return answer;
}

// A frame of exactly 117 bytes with no zero in it, ending in "\n".
std::string fullFrame(char fill)
{
    std::string frame = "dab" + std::string(frameSize - 4, fill) + "\n";
    frame[10] = '\x7f';
    return frame;
}

size_t systemctlCalls(const VirtualBoard &board, const std::string &verb)
{
    size_t count = 0;
    for (const auto &call : board.standinCalls("systemctl"))
        count += call == std::vector<std::string>{verb, "weston"};
    return count;
}

// Sends a command that holds the loop, and gives the loop time to take it
// in a read of its own: a command sent together with it would be read as
// part of its line.
void sendAlone(VirtualBoard &board, const std::string &command)
{
    board.send(command);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
}


TEST(Dab, StartRelayStop)
{
    VirtualBoard board;
    installDabStandin(board, "listen_after_ms 2000\n");
    ASSERT_EQ(board.start(), "HELLO !\r\n");
    board.silence("scancur\n", 500);
    ASSERT_TRUE(eventually([&] { return board.daemonStderr().find("gstImpl Constr") != std::string::npos; }));

    board.send("START_DAB\n");
    ASSERT_TRUE(eventually([&] { return dabConnected(board); }, 20000)) << board.daemonStderr();
    EXPECT_NE(board.daemonStderr().find("gstImpl Destruct"), std::string::npos) << "the active source is gone";
    EXPECT_EQ(systemctlCalls(board, "start"), 1u);
    const std::string environment = readFile(board.path("/home/ydrane/qt-dab/environment"));
    EXPECT_NE(environment.find("QT_QPA_PLATFORM=wayland\n"), std::string::npos);
    EXPECT_NE(environment.find("XDG_RUNTIME_DIR=/run/user/0\n"), std::string::npos);
    if (board.hasNetwork()) {
        EXPECT_EQ(board.processesNamed("qt-dab"), 1);
    }

    const std::string frame = fullFrame('A');
    EXPECT_EQ(board.ask(frame, 300, 10000), answerTo(frame));
    // A short command is padded with zeros to a whole frame.
    EXPECT_EQ(board.ask("dabXYZ\n", 300), answerTo("dabXYZ\n"));

    // Started: a second start is ignored.
    EXPECT_EQ(board.silence("START_DAB\n", 500), "");
    EXPECT_EQ(board.ask("server?\n"), defaultServer);
    EXPECT_EQ(systemctlCalls(board, "start"), 1u);

    const long long stopSent = monotonicMs();
    sendAlone(board, "STOP_DAB\n");
    EXPECT_EQ(board.ask("server?\n", 200, 15000), defaultServer);
    EXPECT_GE(monotonicMs() - stopSent, 4000);
    EXPECT_EQ(systemctlCalls(board, "stop"), 1u);
    EXPECT_NE(board.daemonStderr().find("\n\nZ540MQX  : socket deleted\n\n"), std::string::npos);
    if (board.hasNetwork()) {
        EXPECT_TRUE(eventually([&] { return board.processesNamed("qt-dab") == 0; }, 3000));
    }

    // Stopped: frames and a second stop are ignored.
    EXPECT_EQ(board.silence(fullFrame('B'), 500), "");
    EXPECT_EQ(board.silence("STOP_DAB\n", 500), "");
    EXPECT_EQ(board.ask("server?\n"), defaultServer);
    EXPECT_EQ(systemctlCalls(board, "stop"), 1u);
}

// A case of the tables below: the stand-in's behaviour file.
struct StandinCase {
    const char *name;
    std::string behaviour;
};

void PrintTo(const StandinCase &c, std::ostream *out) { *out << c.name; }
std::string caseName(const ::testing::TestParamInfo<StandinCase> &info) { return info.param.name; }

// The daemon's own stop (SIGTERM) ends the application and the
// compositor that "START_DAB" started, as "STOP_DAB" does; a start whose
// connection never came is ended too.
class DabAtStop : public ::testing::TestWithParam<StandinCase> {};

TEST_P(DabAtStop, TheApplicationEndsWithTheDaemon)
{
    VirtualBoard board;
    if (!board.hasNetwork())
        GTEST_SKIP() << VirtualBoard::noNetworkReason();
    installDabStandin(board, GetParam().behaviour);
    ASSERT_EQ(board.start(), "HELLO !\r\n");
    board.send("START_DAB\n");
    ASSERT_TRUE(eventually([&] { return board.processesNamed("qt-dab") == 1; }, 20000)) << board.daemonStderr();
    if (GetParam().behaviour.empty()) {
        ASSERT_TRUE(eventually([&] { return dabConnected(board); }, 20000)) << board.daemonStderr();
    }

    const long long stopSent = monotonicMs();
    kill(board.pid(), SIGTERM);
    ASSERT_TRUE(eventually([&] { return !board.running(); }, VirtualBoard::stopLimitMs));
    EXPECT_TRUE(WIFEXITED(board.waitStatus()) && WEXITSTATUS(board.waitStatus()) == 0);
    // The harness sweeps the daemon's leftovers only in its own stop: what
    // runs now, the daemon left running.
    EXPECT_TRUE(eventually([&] { return board.processesNamed("qt-dab") == 0; },
                           static_cast<int>(stopSent + VirtualBoard::stopLimitMs - monotonicMs())))
        << "the application outlived the daemon";
    EXPECT_EQ(systemctlCalls(board, "stop"), 1u);
    EXPECT_EQ(board.standinCalls("killall"), (std::vector<std::vector<std::string>>{{"qt-dab"}}));
}

INSTANTIATE_TEST_SUITE_P(Dab, DabAtStop,
                         ::testing::Values(StandinCase{"Connected", ""},
                                           // Still in its connection attempts.
                                           StandinCase{"NeverListening", "listen_after_ms 100000\n"}),
                         caseName);

// Answers that a working application gives: each relayed whole, to its
// own frame.
class DabAnswer : public ::testing::TestWithParam<StandinCase> {};

TEST_P(DabAnswer, IsRelayedWholeToItsFrame)
{
    VirtualBoard board;
    installDabStandin(board, GetParam().behaviour);
    ASSERT_EQ(board.start(), "HELLO !\r\n");
    board.send("START_DAB\n");
    ASSERT_TRUE(eventually([&] { return dabConnected(board); }, 20000)) << board.daemonStderr();
    for (char fill : {'C', 'D'}) {
        const std::string frame = fullFrame(fill);
        EXPECT_EQ(board.ask(frame, 400, 15000), answerTo(frame)) << "frame of " << fill;
    }
}

INSTANTIATE_TEST_SUITE_P(Dab, DabAnswer,
                         ::testing::Values(StandinCase{"InTwoPieces", "pieces 2\n"},
                                           // An application that tunes before it answers.
                                           StandinCase{"FourSecondsLate", "first_answer_after_ms 4000\n"}),
                         caseName);

TEST(Dab, AnswerTooLateIsNeverRelayedForALaterFrame)
{
    VirtualBoard board;
    // The first answer is held until the next frame reaches the
    // application: it comes after the relay gave up, while the daemon
    // waits for the answer to the next frame.
    installDabStandin(board, "first_answer_held 1\n");
    ASSERT_EQ(board.start(), "HELLO !\r\n");
    board.send("START_DAB\n");
    ASSERT_TRUE(eventually([&] { return dabConnected(board); }, 20000)) << board.daemonStderr();

    board.send(fullFrame('H'));
    ASSERT_TRUE(eventually(
        [&] { return board.daemonStderr().find("no answer from the DAB application") != std::string::npos; }, 30000));
    EXPECT_EQ(board.readUntilQuiet(100, 1000), "") << "the frame that timed out is not answered";
    for (char fill : {'I', 'J'}) {
        const std::string frame = fullFrame(fill);
        EXPECT_EQ(board.ask(frame, 400, 15000), answerTo(frame)) << "frame of " << fill;
    }
}

// An application that takes one connection only: a late answer is thrown
// away on that connection, which stays, and the next frames get their own
// answers.
class DabLateAnswerOneConnection : public ::testing::TestWithParam<StandinCase> {};

TEST_P(DabLateAnswerOneConnection, IsThrownAwayAndTheNextFramesAreAnswered)
{
    VirtualBoard board;
    installDabStandin(board, GetParam().behaviour + "accepts_once 1\n");
    ASSERT_EQ(board.start(), "HELLO !\r\n");
    board.send("START_DAB\n");
    ASSERT_TRUE(eventually([&] { return dabConnected(board); }, 20000)) << board.daemonStderr();

    board.send(fullFrame('K'));
    ASSERT_TRUE(eventually(
        [&] { return board.daemonStderr().find("no answer from the DAB application") != std::string::npos; }, 30000));
    EXPECT_EQ(board.readUntilQuiet(100, 1000), "") << "the frame that timed out is not answered";
    for (char fill : {'L', 'M', 'N'}) {
        const std::string frame = fullFrame(fill);
        EXPECT_EQ(board.ask(frame, 400, 15000), answerTo(frame)) << "frame of " << fill;
    }
    EXPECT_EQ(occurrences(board.daemonStderr(), "done\n"), 1u) << "one connection all along";
}

INSTANTIATE_TEST_SUITE_P(Dab, DabLateAnswerOneConnection,
                         ::testing::Values(
                             // It comes while the daemon waits for the next frame's answer.
                             StandinCase{"HeldUntilTheNextFrame", "first_answer_held 1\n"},
                             // It comes between two frames, 2 s after the daemon gave up.
                             StandinCase{"TwelveSecondsLate", "first_answer_after_ms 12000\n"}),
                         caseName);

// A connection the application closes is made again at the next frame,
// which is answered on it.
TEST(Dab, ConnectionClosedByTheApplicationIsMadeAgainAtTheNextFrame)
{
    VirtualBoard board;
    installDabStandin(board, "hangs_up_after 1\n");
    ASSERT_EQ(board.start(), "HELLO !\r\n");
    board.send("START_DAB\n");
    ASSERT_TRUE(eventually([&] { return dabConnected(board); }, 20000)) << board.daemonStderr();
    for (char fill : {'P', 'Q', 'R'}) {
        const std::string frame = fullFrame(fill);
        EXPECT_EQ(board.ask(frame, 400, 15000), answerTo(frame)) << "frame of " << fill;
        ASSERT_TRUE(waitForFile(board.path("/home/ydrane/qt-dab/hung-up"), 10000));
        std::filesystem::remove(board.path("/home/ydrane/qt-dab/hung-up"));
    }
    EXPECT_EQ(occurrences(board.daemonStderr(), "done\n"), 3u) << "a connection per frame";
}

// An application that never answers a frame puts every later answer one
// frame behind; three frames in a row without an answer make the
// connection anew, and from then on each frame gets its own answer. No
// frame ever gets another's.
TEST(Dab, FrameNeverAnsweredCostsThreeRepliesThenANewConnection)
{
    VirtualBoard board;
    installDabStandin(board, "skips 1\n");
    ASSERT_EQ(board.start(), "HELLO !\r\n");
    board.send("START_DAB\n");
    ASSERT_TRUE(eventually([&] { return dabConnected(board); }, 20000)) << board.daemonStderr();

    // The first frame is never answered; the answer to the second is taken
    // for its late one, the answer to the third for the second's.
    // The start is over (it holds the loop for 500 ms after connecting).
    ASSERT_EQ(board.ask("server?\n", 200, 5000), defaultServer);
    // "server?" is served once the relay has given up (10 s), and nothing
    // comes before its reply.
    for (int unanswered = 1; unanswered <= 3; ++unanswered) {
        sendAlone(board, fullFrame(static_cast<char>('S' + unanswered)));
        EXPECT_EQ(board.ask("server?\n", 200, 20000), defaultServer) << "frame " << unanswered;
    }
    EXPECT_NE(board.daemonStderr().find("the DAB application is out of step"), std::string::npos);
    for (char fill : {'X', 'Y'}) {
        const std::string frame = fullFrame(fill);
        EXPECT_EQ(board.ask(frame, 400, 15000), answerTo(frame)) << "frame of " << fill;
    }
    EXPECT_EQ(occurrences(board.daemonStderr(), "done\n"), 2u);
}

TEST(Dab, ApplicationThatFallsSilentDoesNotHoldTheLoop)
{
    VirtualBoard board;
    installDabStandin(board, "answers 1\n");
    ASSERT_EQ(board.start(), "HELLO !\r\n");
    board.send("START_DAB\n");
    ASSERT_TRUE(eventually([&] { return dabConnected(board); }, 20000)) << board.daemonStderr();
    const std::string first = fullFrame('E');
    EXPECT_EQ(board.ask(first, 300, 10000), answerTo(first));
    sendAlone(board, fullFrame('F'));
    // No answer to the frame; "server?" is served once the relay gives up
    // (10 s).
    EXPECT_EQ(board.ask("server?\n", 200, 20000), defaultServer);
    EXPECT_TRUE(board.running());
}

// Applications that take no connection: START_DAB makes its 80 attempts
// and the loop serves again.
class DabUnreachable : public ::testing::TestWithParam<StandinCase> {};

TEST_P(DabUnreachable, EightyAttemptsThenTheLoopServes)
{
    VirtualBoard board;
    installDabStandin(board, GetParam().behaviour);
    ASSERT_EQ(board.start(), "HELLO !\r\n");
    sendAlone(board, "START_DAB\n");
    // 3.2 s before the first attempt, then 80 attempts 500 ms apart.
    EXPECT_EQ(board.ask("server?\n", 200, 60000), defaultServer);
    const std::string text = board.daemonStderr();
    const size_t opening = text.find(connectOpening);
    ASSERT_NE(opening, std::string::npos);
    const std::string after = text.substr(opening + std::string(connectOpening).size());
    EXPECT_EQ(after.substr(0, after.find_first_not_of('.')), std::string(80, '.'));
    EXPECT_EQ(after.find("done\n"), std::string::npos);
    EXPECT_EQ(board.silence(fullFrame('G'), 500), "");
    EXPECT_TRUE(board.running());
}

INSTANTIATE_TEST_SUITE_P(Dab, DabUnreachable,
                         ::testing::Values(StandinCase{"NeverListening", "listen_after_ms 100000\n"},
                                           // Listening, but its queue of connections is full.
                                           StandinCase{"BacklogFull", "backlog_full 1\n"}),
                         caseName);

} // namespace
