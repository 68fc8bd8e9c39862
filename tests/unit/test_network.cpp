#include "commands/network.h"
#include "measure/capturefilter.h"
#include "system/network.h"
#include "system/system_config.h"
#include "system/tools.h"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <sys/types.h>
#include <unistd.h>
#include <thread>

#include <string>
#include <vector>

namespace {

TEST(Network, PrefixLengthOfMask)
{
    const struct {
        const char *mask;
        int bits;
    } cases[] = {
        {"255.255.255.0", 24},
        {"255.255.255.128", 25},
        {"255.255.0.0", 16},
        {"255.255.255.255", 32},
        {"0.0.0.0", 0},
        {"255.255.255.0;vlan_id=5", 24},   // the last part does not parse: 0
        {"255.255.255.128;vlan_id=5", 24}, // and so loses its bits
        {"255.255", 16},                   // missing parts count as 0
        {"255", 8},
        {"", 0},
        {"abc", 0},
        {"255..255.0", 16},
        {"255.255.255.255.255", 32}, // only four parts are read
        {"-1.0.0.0", 32},            // each value taken as 32 bits
        {"-1.-1.0.0", 24},           // more than 32 bits in all
        {" 255.255.255.0", 16},
        {"99999999999.0.0.0", 0},
    };
    for (const auto &c : cases)
        EXPECT_EQ(Network::HowManyBitsInMask(c.mask), c.bits) << "mask '" << c.mask << "'";
}

TEST(Network, GatewayIsTheAddressEndingIn254)
{
    const struct {
        const char *address;
        const char *gateway;
    } cases[] = {
        {"192.168.1.10", "192.168.1.254"},
        {"10.0.0.5", "10.0.0.254"},
        {"10.0.0.", "10.0.0.254"},
        {"1..2", "1..254"},
        {"abc", "254"},
        {"", "254"},
    };
    for (const auto &c : cases)
        EXPECT_EQ(Network::GatewayFor(c.address), c.gateway) << "address '" << c.address << "'";
}

TEST(Network, InterfaceNameFollowsTheVlan)
{
    EXPECT_EQ(portInterfaceName(false, "100"), "eth0");
    EXPECT_EQ(portInterfaceName(true, "100"), "eth0.100");
}

TEST(Tools, WordsSplitAtBlanksAndLineEnds)
{
    EXPECT_EQ(splitWords("ping -c 1 host\r\n"), (std::vector<std::string>{"ping", "-c", "1", "host"}));
    EXPECT_EQ(splitWords("  ping\t-c  2\nserver?\n"), (std::vector<std::string>{"ping", "-c", "2", "server?"}));
    EXPECT_EQ(splitWords("a;touch x"), (std::vector<std::string>{"a;touch", "x"}));
    EXPECT_TRUE(splitWords("\r\n").empty());
}

TEST(Tools, ArgumentsReachTheProgramUnchanged)
{
    ToolOutput output = runTool("printf", {"%s|", "two words", "$(touch nothing)", ";", "\"q\""});
    ASSERT_TRUE(output.started);
    EXPECT_EQ(output.standardOutput, "two words|$(touch nothing)|;|\"q\"|");
    EXPECT_FALSE(runTool("z540-no-such-tool", {}).started);
}

TEST(Tools, ToolStillRunningAtItsBoundIsEndedWithWhatItPrinted)
{
    // A shell that prints, then waits for ever; SIGINT ends the wait and
    // the trap prints its last words, as ping prints its statistics.
    ToolOutput output = runTool("sh", {"-c", "trap 'echo interrupted; exit 0' INT; echo first; "
                                             "while :; do sleep 0.05; done"},
                                300, ToolEnd::Interrupt);
    ASSERT_TRUE(output.started);
    EXPECT_TRUE(output.timedOut);
    EXPECT_EQ(output.standardOutput, "first\ninterrupted\n");

    // One that ignores the interrupt is killed; what it printed is kept.
    output = runTool("sh", {"-c", "trap '' INT; echo kept; while :; do sleep 0.05; done"}, 300, ToolEnd::Interrupt);
    EXPECT_TRUE(output.timedOut);
    EXPECT_EQ(output.standardOutput, "kept\n");

    // Any other tool is asked to terminate.
    output = runTool("sh", {"-c", "trap 'echo terminated; exit 0' TERM; echo first; "
                                  "while :; do sleep 0.05; done"},
                     300);
    EXPECT_TRUE(output.timedOut);
    EXPECT_EQ(output.standardOutput, "first\nterminated\n");

    output = runTool("sh", {"-c", "echo quick"}, 5000);
    EXPECT_FALSE(output.timedOut);
    EXPECT_EQ(output.standardOutput, "quick\n");
}

// A file for the pids a test's programs write, of this test process alone:
// two test runs side by side on one machine must not read each other's.
std::string pidFilePath(const std::string &name)
{
    return testing::TempDir() + "/z540-" + name + "-" + std::to_string(getpid()) + ".pid";
}

// Whether process `pid` still runs (a zombie counts as gone).
bool processRuns(pid_t pid)
{
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    const size_t nameEnd = text.rfind(')');
    return nameEnd != std::string::npos && nameEnd + 2 < text.size() && text[nameEnd + 2] != 'Z';
}

TEST(Shell, ExitStatusAndTheEndOfTheOutputComeBack)
{
    ShellOutcome outcome = runShell("echo one; echo two >&2; exit 3", 5000, true);
    EXPECT_TRUE(outcome.started);
    EXPECT_FALSE(outcome.ended);
    EXPECT_EQ(outcome.exitStatus, 3);
    EXPECT_EQ(outcome.outputEnd, "one\ntwo\n");

    // Only the end of a long output is kept.
    outcome = runShell("seq 1 100000", 5000, true);
    EXPECT_EQ(outcome.exitStatus, 0);
    EXPECT_LE(outcome.outputEnd.size(), 4096u);
    EXPECT_EQ(outcome.outputEnd.substr(outcome.outputEnd.size() - 13), "99999\n100000\n");

    // A program left in the background survives a shell that ended by itself.
    const std::string pidFile = pidFilePath("shell-background");
    outcome = runShell("sleep 30 & echo $! >" + pidFile, 5000);
    EXPECT_EQ(outcome.exitStatus, 0);
    std::ifstream in(pidFile);
    pid_t background = 0;
    ASSERT_TRUE(in >> background);
    EXPECT_TRUE(processRuns(background));
    kill(background, SIGKILL);
}

TEST(Shell, ALineAtItsBoundIsEndedWithEverythingItStarted)
{
    // The shell, a program in the foreground that ignores SIGTERM, and one
    // in the background: the whole group goes.
    const std::string pidFile = pidFilePath("shell-group");
    const auto started = std::chrono::steady_clock::now();
    ShellOutcome outcome =
        runShell("sleep 60 & echo $! >" + pidFile + "; sh -c \"trap '' TERM; echo waiting; sleep 60\"", 300, true);
    const auto tookMs =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started).count();
    EXPECT_TRUE(outcome.started);
    EXPECT_TRUE(outcome.ended);
    EXPECT_EQ(outcome.exitStatus, -1);
    EXPECT_EQ(outcome.outputEnd, "waiting\n");
    EXPECT_LT(tookMs, 10000) << "the bound and the grace, not the minute of sleep";
    std::ifstream in(pidFile);
    pid_t background = 0;
    ASSERT_TRUE(in >> background);
    // SIGKILL has been sent; the kernel takes a moment to carry it out.
    for (int wait = 0; wait < 100 && processRuns(background); ++wait)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_FALSE(processRuns(background)) << "the background program outlived its shell's bound";
}

TEST(Tools, AToolAtItsBoundIsEndedWithEverythingItStarted)
{
    // The tool waits for a helper that ignores SIGINT and SIGTERM, and has
    // one in the background too: its whole process group goes, however it
    // is ended.
    for (ToolEnd end : {ToolEnd::Terminate, ToolEnd::Interrupt}) {
        const std::string pidFile = pidFilePath("tool-group");
        std::remove(pidFile.c_str());
        ToolOutput output =
            runTool("sh", {"-c", "trap '' INT TERM; sleep 60 & echo $! >" + pidFile + "; sleep 60 & echo $! >>" +
                                     pidFile + "; echo waiting; wait"},
                    300, end);
        EXPECT_TRUE(output.timedOut);
        EXPECT_EQ(output.standardOutput, "waiting\n");
        std::ifstream in(pidFile);
        std::vector<pid_t> helpers;
        for (pid_t pid; in >> pid;)
            helpers.push_back(pid);
        ASSERT_EQ(helpers.size(), 2u);
        for (pid_t helper : helpers) {
            // SIGKILL has been sent; the kernel takes a moment to carry it out.
            for (int wait = 0; wait < 100 && processRuns(helper); ++wait)
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
            EXPECT_FALSE(processRuns(helper)) << "a helper outlived its tool's bound";
            kill(helper, SIGKILL);
        }
    }
}

TEST(Ping, OnlyAPingWithoutCountOrDeadlineGetsTheShortBound)
{
    const struct {
        std::vector<std::string> arguments;
        int limitMs;
    } cases[] = {
        {{"10.254.40.1"}, pingTimeLimitMsWithoutEnd},
        {{"-i", "0.2", "10.254.40.1"}, pingTimeLimitMsWithoutEnd},
        {{"-W", "1", "10.254.40.1"}, pingTimeLimitMsWithoutEnd}, // -W is the reply wait, not a deadline
        {{}, pingTimeLimitMsWithoutEnd},
        {{"-c", "3", "10.254.40.1"}, pingOwnEndTimeLimitMs},
        {{"-c3", "10.254.40.1"}, pingOwnEndTimeLimitMs},
        {{"10.254.40.1", "-w", "5"}, pingOwnEndTimeLimitMs},
    };
    EXPECT_EQ(pingTimeLimitMsWithoutEnd, 30000);
    for (const auto &c : cases) {
        std::string words;
        for (const std::string &word : c.arguments)
            words += word + " ";
        EXPECT_EQ(pingTimeLimitMs(c.arguments), c.limitMs) << "ping " << words;
    }
}

// The netmask of "interface=" ends at the ";" of a VLAN or ethtool part:
// the VLAN form configures the same prefix as the plain one.
TEST(SetInterfaceArgument, MaskEndsAtTheSemicolon)
{
    const struct {
        const char *argument;
        const char *address;
        const char *netmask;
        int prefix;
    } cases[] = {
        {"10.254.40.9 255.255.255.128\n", "10.254.40.9", "255.255.255.128", 25},
        {"10.254.40.9 255.255.255.128;vlan_id=7;\n", "10.254.40.9", "255.255.255.128", 25},
        {"10.254.40.9 255.255.255.252\r\n", "10.254.40.9", "255.255.255.252", 30},
        {"10.254.40.9 255.255.255.252;vlan_id=7;\n", "10.254.40.9", "255.255.255.252", 30},
        {"10.1.2.3 255.0.0.0\n", "10.1.2.3", "255.0.0.0", 8},
        {"10.1.2.3 255.0.0.0;vlan_id=7;\n", "10.1.2.3", "255.0.0.0", 8},
        {"10.1.2.3 255.255.255.192;ethtool -s eth0 autoneg on\n", "10.1.2.3", "255.255.255.192", 26},
    };
    for (const auto &c : cases) {
        std::string address;
        std::string netmask;
        staticAddressOf(c.argument, &address, &netmask);
        EXPECT_EQ(address, c.address) << c.argument;
        EXPECT_EQ(netmask, c.netmask) << c.argument;
        EXPECT_EQ(Network::HowManyBitsInMask(netmask), c.prefix) << c.argument;
    }
}

TEST(CaptureFilter, OnlyADottedAddressAndADecimalPortReachTheFilter)
{
    const struct {
        const char *address;
        const char *port;
        const char *filter; // nullptr: refused
    } cases[] = {
        {"239.0.0.1", "1234", "host 239.0.0.1 && port 1234"},
        {"0.0.0.0", "0", "host 0.0.0.0 && port 0"},
        {"255.255.255.255", "65535", "host 255.255.255.255 && port 65535"},
        {"1.2.3.4 or port 22", "1234", nullptr},
        {"1.2.3.4", "1234 or host 5.6.7.8", nullptr},
        {"1.2.3.4", "65536", nullptr},
        {"1.2.3.4", "-1", nullptr},
        {"1.2.3.4", "", nullptr},
        {"1.2.3.4", "123456", nullptr},
        {"1.2.3.256", "1234", nullptr},
        {"1.2.3", "1234", nullptr},
        {"1.2.3.4.5", "1234", nullptr},
        {"1..3.4", "1234", nullptr},
        {"1.2.3.4.", "1234", nullptr},
        {" 1.2.3.4", "1234", nullptr},
        {"1.2.3.0004", "1234", nullptr},
        {"multicast", "1234", nullptr},
        {"", "", nullptr},
    };
    for (const auto &c : cases) {
        std::string filter = "untouched";
        const bool accepted = captureFilterFor(c.address, c.port, &filter);
        EXPECT_EQ(accepted, c.filter != nullptr) << "'" << c.address << "' '" << c.port << "'";
        EXPECT_EQ(filter, c.filter ? c.filter : "untouched") << "'" << c.address << "' '" << c.port << "'";
    }
}

} // namespace
