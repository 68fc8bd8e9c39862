// The virtual board's own promises, on which every other end-to-end test
// leans: a daemon never outlives the test process that started it, and it
// holds its board's ptys while it runs, so that a board's debug port or
// command line never leads to another board's.

#include "virtualboard.h"

#include <gtest/gtest.h>

#include <algorithm>

#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <sys/wait.h>
#include <unistd.h>

namespace fs = std::filesystem;

namespace {

// Where the helper test below writes its daemon's pid.
const char *const pidFileVariable = "Z540_HARNESS_PID_FILE";
const char *const helperTest = "Harness.DISABLED_StartsABoardAndIsKilled";

// The start time of process `pid` (field 22 of its stat), or "" when it is
// gone or a zombie: what tells one process from another of the same pid.
std::string startTimeOfLiving(pid_t pid)
{
    const std::string stat = readFile("/proc/" + std::to_string(pid) + "/stat");
    const size_t nameEnd = stat.rfind(')');
    if (nameEnd == std::string::npos)
        return std::string();
    std::istringstream fields(stat.substr(nameEnd + 2));
    std::string field;
    for (int number = 3; number <= 22 && fields >> field; ++number) {
        if (number == 3 && field == "Z")
            return std::string();
        if (number == 22)
            return field;
    }
    return std::string();
}

// Run by Harness.DaemonDiesWithTheTestProcess in a test process of its
// own: starts a board, tells its daemon's pid and dies at once, without
// any teardown.
TEST(Harness, DISABLED_StartsABoardAndIsKilled)
{
    const char *pidFile = getenv(pidFileVariable);
    if (!pidFile)
        GTEST_SKIP() << "run by Harness.DaemonDiesWithTheTestProcess";
    VirtualBoard board;
    ASSERT_EQ(board.start(), "HELLO !\r\n");
    const std::string written = std::string(pidFile) + ".part";
    std::ofstream(written) << board.pid() << "\n";
    ASSERT_EQ(rename(written.c_str(), pidFile), 0);
    raise(SIGKILL);
}

TEST(Harness, DaemonDiesWithTheTestProcess)
{
    const std::string dir = std::string(Z540_BOARD_ROOT) + ".boards";
    fs::create_directories(dir);
    const std::string pidFile = dir + "/harness-" + std::to_string(getpid()) + ".pid";
    const std::string log = pidFile + ".log";
    fs::remove(pidFile);

    const pid_t test = fork();
    ASSERT_NE(test, -1);
    if (test == 0) {
        setenv(pidFileVariable, pidFile.c_str(), 1);
        const int out = open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        dup2(out, STDOUT_FILENO);
        dup2(out, STDERR_FILENO);
        const std::string filter = std::string("--gtest_filter=") + helperTest;
        execl("/proc/self/exe", "/proc/self/exe", filter.c_str(), "--gtest_also_run_disabled_tests",
              static_cast<char *>(nullptr));
        _exit(127);
    }
    int status = 0;
    const bool ended = eventually([&] { return waitpid(test, &status, WNOHANG) == test; }, 90000);
    if (!ended) {
        kill(test, SIGKILL);
        waitpid(test, &status, 0);
    }
    ASSERT_TRUE(ended) << readFile(log);
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << readFile(log);

    const pid_t daemon = static_cast<pid_t>(std::atoi(readFile(pidFile).c_str()));
    ASSERT_GT(daemon, 0) << readFile(log);
    const std::string startTime = startTimeOfLiving(daemon);
    EXPECT_TRUE(eventually([&] { return startTimeOfLiving(daemon) != startTime || startTime.empty(); }, 10000))
        << "the daemon " << daemon << " outlived the test process that started it";
    if (!startTime.empty() && startTimeOfLiving(daemon) == startTime)
        kill(daemon, SIGKILL); // the old harness's survivor: not left to meddle with other boards
    fs::remove(pidFile);
    fs::remove(log);
    // A board made now removes what the killed process left in the
    // network: its namespaces, and what runs in them.
    VirtualBoard sweeper;
}

TEST(Harness, DaemonHoldsItsBoardsPtysWhileItRuns)
{
    VirtualBoard board;
    ASSERT_EQ(board.start(), "HELLO !\r\n");
    const std::string commandLine = fs::read_symlink(board.path("/dev/ttymxc1"));
    const std::string debugPort = fs::read_symlink(board.path("/dev/ttymxc0"));
    std::set<std::string> held;
    for (const auto &descriptor : fs::directory_iterator("/proc/" + std::to_string(board.pid()) + "/fd")) {
        std::error_code error;
        const fs::path target = fs::read_symlink(descriptor.path(), error);
        if (!error)
            held.insert(target);
    }
    EXPECT_EQ(held.count(debugPort), 1u) << debugPort;
    EXPECT_EQ(held.count(commandLine), 1u) << commandLine;
}

// The checks that nothing of a board outlives its daemon look for
// processes by the board's mark in their environment: it must find the
// daemon and what it starts, named, while they run.
TEST(Harness, FindsTheProcessesOfItsBoardByName)
{
    VirtualBoard board;
    ASSERT_EQ(board.start(), "HELLO !\r\n");
    board.send("command:sleep 600\n");
    ASSERT_TRUE(eventually([&] { return board.describeProcessesOfThisBoard().find(" sleep (") != std::string::npos; }))
        << board.describeProcessesOfThisBoard();
    const std::vector<pid_t> found = board.processesOfThisBoard();
    EXPECT_NE(std::find(found.begin(), found.end(), board.pid()), found.end());
    EXPECT_NE(board.describeProcessesOfThisBoard().find(std::to_string(board.pid()) + " z540mqx ("), std::string::npos)
        << board.describeProcessesOfThisBoard();
}

} // namespace
