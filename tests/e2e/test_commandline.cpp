// What the daemon does with its command line, and the one daemon a board
// has: each case runs a second daemon beside the one that runs the board,
// as an integrator would from a shell on the board.

#include "virtualboard.h"

#include <gtest/gtest.h>

#include <string>
#include <sys/wait.h>
#include <vector>

namespace {

const std::string usageLine = "Usage: z540mqx [--help | --version]\n";

int exitStatusOf(const VirtualBoard::SecondRun &run)
{
    // WEXITSTATUS means something only after a normal exit, so a run that goes on or dies by a
    // signal gives -1, which equals no status expected in the cases below.
    return run.ended && WIFEXITED(run.waitStatus) ? WEXITSTATUS(run.waitStatus) : -1;
}

struct ArgumentCase {
    const char *name;
    std::vector<std::string> arguments;
    int exitStatus;
    std::string standardOutput; // exactly, or where it begins with a usage
    // Searched for anywhere in the error output; empty matches at position 0, so the cases with
    // status 0 pass that check.
    std::string standardErrorPart;
};

// GoogleTest finds this by argument-dependent lookup and prints the case's name in place of its
// raw bytes.
void PrintTo(const ArgumentCase &c, std::ostream *out) { *out << c.name; }

class Arguments : public ::testing::TestWithParam<ArgumentCase> {};

TEST_P(Arguments, PrintAndExitWithoutTouchingTheBoard)
{
    const ArgumentCase &c = GetParam();
    VirtualBoard board;
    ASSERT_EQ(board.start(), "HELLO !\r\n");

    const VirtualBoard::SecondRun run = board.runSecondDaemon(c.arguments);
    ASSERT_TRUE(run.ended) << "it ran on as a daemon; its log:\n" << run.standardError;
    EXPECT_EQ(exitStatusOf(run), c.exitStatus) << "wait status " << run.waitStatus;
    if (c.exitStatus == 0) {
        // Only as many characters as expected are compared, so "--help" may print more after the
        // usage line, while output that is too short still differs.
        EXPECT_EQ(run.standardOutput.substr(0, c.standardOutput.size()), c.standardOutput);
        EXPECT_EQ(run.standardError, "");
    } else {
        EXPECT_EQ(run.standardOutput, "");
    }
    EXPECT_NE(run.standardError.find(c.standardErrorPart), std::string::npos) << run.standardError;
    EXPECT_EQ(run.standinLog, "") << "it ran tools";
    EXPECT_EQ(board.readUntilQuiet(300, 2000), "") << "it wrote on the command line";
    EXPECT_EQ(board.ask("server?\n"), "UDP 239.0.0.1 1234\n") << "the board's daemon answers on";
}

// The names become part of the test names, so they must be unique and hold only letters and
// digits. In OneArgumentTooMany the first argument would be valid alone, and the message must name
// the second.
INSTANTIATE_TEST_SUITE_P(
    CommandLine, Arguments,
    ::testing::Values(ArgumentCase{"Help", {"--help"}, 0, usageLine, ""},
                      ArgumentCase{"Version", {"--version"}, 0, "z540mqx 1.4\n", ""},
                      ArgumentCase{"UnknownArgument", {"--verbose"}, 2, "", "unknown argument '--verbose'\n" + usageLine},
                      ArgumentCase{"OneArgumentTooMany", {"--help", "--version"}, 2, "",
                                   "unknown argument '--version'\n" + usageLine}),
    [](const ::testing::TestParamInfo<ArgumentCase> &info) { return std::string(info.param.name); });

TEST(OneDaemonPerBoard, ASecondDaemonRefusesNamingTheFirstAndTheFirstGoesOn)
{
    VirtualBoard board;
    ASSERT_EQ(board.start(), "HELLO !\r\n");

    const VirtualBoard::SecondRun run = board.runSecondDaemon({});
    ASSERT_TRUE(run.ended) << "it ran on as a daemon; its log:\n" << run.standardError;
    EXPECT_NE(exitStatusOf(run), 0) << "wait status " << run.waitStatus;
    // The space after the number makes the match exact: with process 123 running the board, a
    // message naming process 1234 does not pass.
    EXPECT_NE(run.standardError.find("process " + std::to_string(board.pid()) + " "), std::string::npos)
        << run.standardError;
    EXPECT_EQ(run.standinLog, "") << "it ran tools";
    EXPECT_EQ(board.readUntilQuiet(300, 2000), "") << "it wrote on the command line";
    EXPECT_EQ(board.ask("server?\n"), "UDP 239.0.0.1 1234\n") << "the board's daemon answers on";
    // Setting a new source and reading it back shows that the first daemon still carries out
    // commands, beyond answering queries.
    EXPECT_EQ(board.silence("server=UDP 239.1.1.1 5000\n"), "");
    EXPECT_EQ(board.ask("server?\n"), "UDP 239.1.1.1 5000\n");

    // Once the first has ended, a daemon starts on the board again.
    board.stop();
    ASSERT_EQ(board.start(), "HELLO !\r\n");
    EXPECT_EQ(board.ask("server?\n"), "UDP 239.0.0.1 1234\n");
}

} // namespace
