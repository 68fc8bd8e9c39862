// z540-console against the simulated board as scripts/sim starts it: the
// console on a pty of its own relayed to the daemon's line, running a
// script of the controller's commands, must show the decoded values of
// the stream the simulation sends.

#include "simboard.h"

#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <memory>
#include <string>
#include <sys/wait.h>
#include <unistd.h>

namespace {

constexpr int consoleBoundMs = 180000;

struct ConsoleRun {
    int status = -1; // the exit status, -1 when it was ended for taking too long
    std::string output;
};

// Runs the console with `arguments` to its end, at most `boundMs`, keeping
// the simulation's side lines fed meanwhile.
ConsoleRun runConsole(SimBoard &sim, const std::vector<std::string> &arguments, int boundMs)
{
    const std::string outputPath = sim.board().workDir() + "/console.out";
    const pid_t pid = fork();
    if (pid == 0) {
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
            sim.updateSides();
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

// The value after the last `label` in `text`, or -1.
long long lastValueAfter(const std::string &text, const std::string &label)
{
    const size_t at = text.rfind(label);
    return at == std::string::npos ? -1 : std::atoll(text.c_str() + at + label.size());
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
    {
        FILE *file = std::fopen(script.c_str(), "w");
        ASSERT_NE(file, nullptr);
        // A service the stream does not have, and the PMT of program 0, which no stream has.
        std::fputs("scancur\nstreaminfo? => \"No Such Service\"\ngetpmt?\n", file);
        std::fclose(file);
    }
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

} // namespace
