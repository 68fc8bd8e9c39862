// The Ethernet port on the virtual board's network: the connection
// set-up through the nmcli stand-in, multicast joins through the real
// smcroute, the link monitor, and the port commands.

#include "virtualboard.h"

#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <string>
#include <sys/wait.h>
#include <vector>

namespace {

using Calls = std::vector<std::vector<std::string>>;

const std::vector<std::string> deletePort{"con", "del", "Wired connection 1"};
const std::vector<std::string> deleteVlan{"con", "del", "Wired connection 1_vlan"};
const std::vector<std::string> addDhcpPort{"con", "add", "con-name", "Wired connection 1", "ifname", "eth0", "type",
                                           "ethernet"};


bool joined(const VirtualBoard &board, const std::string &group, const std::string &interface = "eth0")
{
    return board.inBoard("ip maddr show dev " + interface).find("inet  " + group) != std::string::npos;
}

#define REQUIRE_NETWORK(board)                                                                                         \
    if (!(board).hasNetwork())                                                                                         \
    GTEST_SKIP() << VirtualBoard::noNetworkReason()

TEST(NetworkStartup, CreatesTheDhcpConnectionAndSetsTheMixer)
{
    VirtualBoard board;
    ASSERT_EQ(board.start(), "HELLO !\r\n");
    EXPECT_EQ(board.standinCalls("nmcli"),
              (Calls{{"networking", "on"}, deletePort, deleteVlan, addDhcpPort}));
    EXPECT_EQ(board.standinCalls("amixer"), (Calls{{"sset", "PCM", "80%"}, {"sset", "Headphone", "92%"}}));
    if (board.hasNetwork()) {
        EXPECT_NE(board.inBoard("ip -4 addr show dev eth0").find(VirtualBoard::dhcpLease), std::string::npos);
    }
}

// Four calls of nmcli come before the greeting (networking on, then the
// DHCP connection: two deletions and the addition). When none of them
// ever answers, each is ended after the start-up's 5 s: the greeting
// comes some 20 s late, not the 65 s of the normal 20 s bound per call.
TEST(NetworkStartup, NmcliThatNeverAnswersKeepsTheGreetingBackSecondsNotMinutes)
{
    VirtualBoard::Options options;
    options.extraToolsDir = VirtualBoard::standinsDir("standins-nmcli-hangs");
    VirtualBoard board(options);
    ASSERT_EQ(board.start(30000), "HELLO !\r\n");
    EXPECT_EQ(board.standinCalls("nmcli"), (Calls{{"networking", "on"}, deletePort, deleteVlan, addDhcpPort}));
    const std::string log = board.daemonStderr();
    EXPECT_NE(log.find("nmcli still running after 5000 ms: ended"), std::string::npos) << log;
    EXPECT_EQ(log.find("nmcli still running after 20000 ms"), std::string::npos) << log;
}

// An nmcli stuck on a helper that ignores SIGINT and SIGTERM (the stand-in
// waits for a "sleep" that does): the tool's whole process group goes at
// its bound, so the wait holds its bound and nothing of it is left.
VirtualBoard::Options stuckNmcliOptions()
{
    VirtualBoard::Options options;
    options.extraToolsDir = VirtualBoard::standinsDir("standins-nmcli-hangs-with-child");
    return options;
}

void setNmcliStuck(const VirtualBoard &board, bool stuck)
{
    const std::string flag = board.workDir() + "/nmcli.hangs";
    if (stuck)
        std::ofstream(flag) << "1\n";
    else
        std::filesystem::remove(flag);
}

// The helpers the stuck nmcli left: its "sleep" processes.
int helpersLeft(const VirtualBoard &board)
{
    int count = 0;
    for (pid_t pid : board.processesOfThisBoard())
        count += readFile("/proc/" + std::to_string(pid) + "/comm") == "sleep\n";
    return count;
}

// The daemon's clean exit leaves nothing that it or its tools started.
void expectCleanExitLeavingNothing(VirtualBoard &board)
{
    kill(board.pid(), SIGTERM);
    ASSERT_TRUE(eventually([&] { return !board.running(); }, VirtualBoard::stopLimitMs));
    EXPECT_TRUE(WIFEXITED(board.waitStatus()) && WEXITSTATUS(board.waitStatus()) == 0)
        << "wait status " << board.waitStatus();
    EXPECT_TRUE(eventually([&] { return board.processesOfThisBoard().empty(); }, 10000))
        << "processes of the board outlived the daemon: " << board.describeProcessesOfThisBoard();
}

TEST(NetworkStartup, NmcliStuckOnAHelperIsEndedWithItsGroupAtTheStartupBound)
{
    VirtualBoard board(stuckNmcliOptions());
    setNmcliStuck(board, true);
    // Four calls at 5 s each, and a margin for a loaded machine.
    constexpr long long greetingBoundMs = 4 * 5000 + 4000;
    const long long started = monotonicMs();
    board.launch();
    ASSERT_EQ(board.readBytes(9, 40000), "HELLO !\r\n");
    EXPECT_LT(monotonicMs() - started, greetingBoundMs);
    EXPECT_EQ(board.ask("server?\n"), "UDP 239.0.0.1 1234\n") << "the command loop runs";
    EXPECT_EQ(board.standinCalls("nmcli"), (Calls{{"networking", "on"}, deletePort, deleteVlan, addDhcpPort}));
    EXPECT_TRUE(eventually([&] { return helpersLeft(board) == 0; }, 2000))
        << helpersLeft(board) << " helpers outlived their nmcli";
    expectCleanExitLeavingNothing(board);
}

TEST(NetworkCommands, DhcpWithAStuckNmcliReturnsWithinItsBoundAndLeavesNothing)
{
    VirtualBoard board(stuckNmcliOptions());
    REQUIRE_NETWORK(board);
    ASSERT_EQ(board.start(), "HELLO !\r\n");
    setNmcliStuck(board, true);
    // Three calls at 20 s each, and a margin for a loaded machine.
    constexpr long long dhcpBoundMs = 3 * 20000 + 4000;
    const long long sent = monotonicMs();
    EXPECT_EQ(board.silence("interface=dhcp;\n"), "");
    EXPECT_EQ(board.ask("server?\n", 200, 90000), "UDP 239.0.0.1 1234\n");
    EXPECT_LT(monotonicMs() - sent, dhcpBoundMs);
    EXPECT_EQ(board.standinCalls("nmcli").size(), 4u + 3u);
    EXPECT_TRUE(eventually([&] { return helpersLeft(board) == 0; }, 2000))
        << helpersLeft(board) << " helpers outlived their nmcli";
    setNmcliStuck(board, false);
    expectCleanExitLeavingNothing(board);
}

TEST(LinkMonitor, JoinsOnLinkUpStopsOnUnplugAndRejoinsOnReplug)
{
    VirtualBoard board;
    REQUIRE_NETWORK(board);
    ASSERT_EQ(board.start(), "HELLO !\r\n");

    // On a busy machine the routing daemon may still be starting at the
    // first try: the join is refused and tried again after pauses of 1 s,
    // 2 s, 4 s...
    constexpr int joinWaitMs = 30000;
    ASSERT_TRUE(eventually([&] { return joined(board, "239.0.0.1"); }, joinWaitMs));
    EXPECT_EQ(board.processesNamed("smcrouted"), 1);
    // The group is joined before the join's tool returns and its line (no
    // error text between the dollars) is written.
    std::string debug;
    EXPECT_TRUE(eventually([&] {
        debug = board.debugSerial();
        return debug.find("StartSmcroute()\r\nSendJoinMulticast()\r\n") != std::string::npos &&
               debug.find("smcroute -j eth0 239.0.0.1$$$$$$$$$$$$$$$$$$$$$$$$$$$$$  $$$$$$$$$$$$$$$$$$$$$$$$$$$$$") !=
                   std::string::npos;
    })) << debug;

    board.unplug();
    ASSERT_TRUE(eventually([&] { return board.processesNamed("smcrouted") == 0; }));
    EXPECT_FALSE(joined(board, "239.0.0.1"));
    usleep(300000);
    debug = board.debugSerial();
    EXPECT_EQ(occurrences(debug, "StopSmcroute()\r\n"), 1u) << "later passes with the cable out do nothing";

    board.plug();
    ASSERT_TRUE(eventually([&] { return joined(board, "239.0.0.1"); }, joinWaitMs)) << board.debugSerial();
    EXPECT_EQ(board.processesNamed("smcrouted"), 1);
    EXPECT_EQ(occurrences(board.debugSerial(), "StartSmcroute()\r\n"), 2u);

    EXPECT_EQ(board.silence("server=UDP 239.1.2.3 5000\n"), "");
    EXPECT_TRUE(eventually([&] { return joined(board, "239.1.2.3"); }));
    EXPECT_EQ(board.ask("server?\n"), "UDP 239.1.2.3 5000\n");
}

// "server=" stores any address and "server?" echoes it; only a dotted
// address reaches smcroute, whose wrapper hands it on through a shell
// unquoted ("*" becomes the names of files, "-h" an option).
TEST(LinkMonitor, OnlyADottedAddressIsHandedToSmcroute)
{
    VirtualBoard board;
    REQUIRE_NETWORK(board);
    ASSERT_EQ(board.start(), "HELLO !\r\n");
    ASSERT_TRUE(eventually([&] { return joined(board, "239.0.0.1"); }, 30000)) << board.debugSerial();

    for (const std::string address : {"*", "-h", "239.1.1.1x", "239.1.1.1\teth0", "1.2.3.4)or(1"}) {
        SCOPED_TRACE(address);
        EXPECT_EQ(board.ask("server=UDP " + address + std::string(" 1234\0server?\n", 15)),
                  "UDP " + address + " 1234\n");
        const std::string refused =
            "SendJoinMulticast(): the stream address '" + address + "' is not a dotted IPv4 address: no group joined\r\n";
        EXPECT_TRUE(eventually([&] { return board.debugSerial().find(refused) != std::string::npos; }))
            << board.debugSerial();
        EXPECT_EQ(board.debugSerial().find("smcroute -j eth0 " + address), std::string::npos);
    }
    EXPECT_EQ(board.silence("server=UDP 239.1.2.3 5000\n"), "");
    EXPECT_TRUE(eventually([&] { return joined(board, "239.1.2.3"); })) << board.debugSerial();
}

TEST(LinkMonitor, RefusedJoinIsRetriedWithRestartsAndStaysPending)
{
    VirtualBoard::Options options;
    options.extraToolsDir = VirtualBoard::standinsDir("standins-smcroute-refuses");
    VirtualBoard board(options);
    REQUIRE_NETWORK(board);
    ASSERT_EQ(board.start(), "HELLO !\r\n");

    const std::vector<std::string> start{"-d"}, kill{"-k"}, join{"-j", "eth0", "239.0.0.1"};
    // A later pass tries again: a fourth join follows the three of the first call.
    ASSERT_TRUE(eventually([&] { return board.standinCalls("smcroute").size() >= 11; }, 15000));
    Calls calls = board.standinCalls("smcroute");
    calls.resize(11);
    EXPECT_EQ(calls, (Calls{start, join, kill, start, join, kill, start, join, kill, start, join}));

    // Between two failing calls the loop still reads commands.
    long long sent = monotonicMs();
    board.send("server?\n");
    EXPECT_EQ(board.readBytes(19, 10000), "UDP 239.0.0.1 1234\n");
    EXPECT_LT(monotonicMs() - sent, 6000) << "one failing join holds the loop for about 3.3 s, no more";
}

// A routing daemon that is not listening yet when the first join comes
// (its control tool cannot reach it) has not joined: the join is tried
// again, and the group is joined, not taken as done. The daemon is not
// restarted for it: the stop would not reach it, and a second one would
// run beside it.
TEST(LinkMonitor, AJoinTheRoutingDaemonWasNotUpForIsTriedAgain)
{
    VirtualBoard::Options options;
    options.extraToolsDir = VirtualBoard::standinsDir("standins-smcroute-not-up");
    VirtualBoard board(options);
    REQUIRE_NETWORK(board);
    ASSERT_EQ(board.start(), "HELLO !\r\n");
    ASSERT_TRUE(eventually([&] { return board.debugSerial().find("Cannot find IPC socket") != std::string::npos; }))
        << "the first join was not refused: " << board.debugSerial();
    EXPECT_TRUE(eventually([&] { return joined(board, "239.0.0.1"); }, 30000)) << board.debugSerial();
    const std::vector<std::string> start{"-d"}, join{"-j", "eth0", "239.0.0.1"};
    Calls calls = board.standinCalls("smcroute");
    ASSERT_GE(calls.size(), 3u);
    calls.resize(3);
    EXPECT_EQ(calls, (Calls{start, join, join})) << "the join is tried again without a restart";
    EXPECT_EQ(board.processesNamed("smcrouted"), 1);
    EXPECT_EQ(board.ask("server?\n"), "UDP 239.0.0.1 1234\n");
}

TEST(LinkMonitor, RefusedTriesComeAfterGrowingPausesAndTheLoopAnswersBetween)
{
    VirtualBoard::Options options;
    options.extraToolsDir = VirtualBoard::standinsDir("standins-smcroute-refuses");
    VirtualBoard board(options);
    REQUIRE_NETWORK(board);
    ASSERT_EQ(board.start(), "HELLO !\r\n");

    // When each join call appeared; three per try.
    auto joins = [&] {
        size_t n = 0;
        for (const auto &call : board.standinCalls("smcroute"))
            n += !call.empty() && call[0] == "-j";
        return n;
    };
    // The test starts watching during the first try, so it counts from the
    // second: joins 3 to 5, 6 to 8 and 9 on are the tries after it.
    std::vector<long long> seen;
    auto watchUntil = [&](size_t calls) {
        while (seen.size() < calls && eventually([&] { return joins() > seen.size(); }, 15000))
            seen.push_back(monotonicMs());
        return seen.size() == calls;
    };
    ASSERT_TRUE(watchUntil(9)) << "the tries stopped";

    // In the pause after a try the loop is free: "server?" is answered at once.
    usleep(1400000); // the try's own restart after its last join
    long long sent = monotonicMs();
    EXPECT_EQ(board.ask("server?\n"), "UDP 239.0.0.1 1234\n");
    EXPECT_LT(monotonicMs() - sent, 1000);

    ASSERT_TRUE(watchUntil(10)) << "the tries stopped";
    // From the last join of a try to the first of the next: the try's own
    // restart (about 1.1 s) plus the pause, 2 s, then 4 s; within a try no pause.
    const long long within = seen[5] - seen[4], second = seen[6] - seen[5], third = seen[9] - seen[8];
    EXPECT_LT(within, 1800) << within;
    EXPECT_GT(second, 2700) << second;
    EXPECT_GT(third, second + 1500) << second << " then " << third;
    EXPECT_NE(board.debugSerial().find("join refused, next try in 4 s"), std::string::npos);

    // A new group is tried at once, whatever the pause.
    const size_t before = joins();
    board.send("server=UDP 239.10.1.2 5000\n");
    EXPECT_TRUE(eventually([&] { return joins() > before; }, 2000));
}

// "interface=" in its forms: what nmcli is asked, then what "interface?"
// reads back from the kernel.
struct InterfaceCase {
    const char *name;
    std::string argument;
    Calls nmcli;         // the calls after the start-up's
    Calls ethtool;       // the calls of the recorded ethtool
    std::string address; // the reply of "interface?"
};

void PrintTo(const InterfaceCase &c, std::ostream *out) { *out << c.name; }

class SetInterface : public ::testing::TestWithParam<InterfaceCase> {};

TEST_P(SetInterface, AppliesTheConnectionAndReadsItBack)
{
    const InterfaceCase &c = GetParam();
    VirtualBoard::Options options;
    options.extraToolsDir = VirtualBoard::standinsDir("standins-recording");
    VirtualBoard board(options);
    REQUIRE_NETWORK(board);
    ASSERT_EQ(board.start(), "HELLO !\r\n");

    const size_t startupCalls = 4;
    EXPECT_EQ(board.silence("interface=" + c.argument, 500), "") << "interface= never replies";
    // The calls are made while the loop runs the command: on a busy
    // machine some of them after the silence above.
    eventually([&] {
        return board.standinCalls("nmcli").size() >= startupCalls + c.nmcli.size() &&
               board.standinCalls("ethtool").size() >= c.ethtool.size();
    });
    Calls nmcli = board.standinCalls("nmcli");
    ASSERT_GE(nmcli.size(), startupCalls);
    EXPECT_EQ(Calls(nmcli.begin() + startupCalls, nmcli.end()), c.nmcli);
    EXPECT_EQ(board.standinCalls("ethtool"), c.ethtool);
    EXPECT_TRUE(eventually([&] { return board.ask("interface?\n") == c.address; }, 3000))
        << "interface? gives '" << board.ask("interface?\n") << "'";
}

const std::vector<std::string> addVlan20Dhcp{"con", "add", "type", "vlan", "con-name", "Wired connection 1_vlan",
                                             "dev", "eth0", "id", "20"};

INSTANTIATE_TEST_SUITE_P(
    Forms, SetInterface,
    ::testing::Values(
        InterfaceCase{"Dhcp", "dhcp\n", {deletePort, deleteVlan, addDhcpPort}, {}, "10.254.40.50 255.255.255.0\n"},
        InterfaceCase{"DhcpOnVlan", "dhcp;vlan_id=20;\n", {deletePort, deleteVlan, addVlan20Dhcp}, {},
                      "10.254.40.50 255.255.255.0\n"},
        InterfaceCase{"Static",
                      "10.254.40.7 255.255.255.0\n",
                      {deletePort, deleteVlan,
                       {"con", "add", "con-name", "Wired connection 1", "ifname", "eth0", "type", "ethernet", "ip4",
                        "10.254.40.7/24", "gw4", "10.254.40.254"}},
                      {},
                      "10.254.40.7 255.255.255.0\n"},
        InterfaceCase{"StaticCarriageReturn",
                      "10.254.40.9 255.255.255.128\r\n",
                      {deletePort, deleteVlan,
                       {"con", "add", "con-name", "Wired connection 1", "ifname", "eth0", "type", "ethernet", "ip4",
                        "10.254.40.9/25", "gw4", "10.254.40.254"}},
                      {},
                      "10.254.40.9 255.255.255.128\n"},
        InterfaceCase{"StaticOnVlan",
                      "10.254.41.9 255.255.0.0;vlan_id=30;\n",
                      {deletePort, deleteVlan,
                       {"con", "add", "type", "vlan", "con-name", "Wired connection 1_vlan", "dev", "eth0", "id", "30",
                        "ip4", "10.254.41.9/16"}},
                      {},
                      "10.254.41.9 255.255.0.0\n"},
        InterfaceCase{"EthtoolThenDhcp",
                      "ethtool -s eth0 autoneg on;dhcp\n",
                      {deletePort, deleteVlan, addDhcpPort},
                      {{"-s", "eth0", "autoneg", "on"}},
                      "10.254.40.50 255.255.255.0\n"},
        InterfaceCase{"StaticThenEthtoolWithoutShell",
                      "10.254.40.8 255.255.255.0;ethtool -i eth0 `touch /tmp/z540-ethtool-shell`\n",
                      {deletePort, deleteVlan,
                       {"con", "add", "con-name", "Wired connection 1", "ifname", "eth0", "type", "ethernet", "ip4",
                        "10.254.40.8/24", "gw4", "10.254.40.254"}},
                      {{"-i", "eth0", "`touch", "/tmp/z540-ethtool-shell`"}},
                      "10.254.40.8 255.255.255.0\n"}),
    [](const ::testing::TestParamInfo<InterfaceCase> &info) { return info.param.name; });

TEST(SetInterface, StaticAfterVlanLeavesTheVlanAndCableOutIsNotConnected)
{
    VirtualBoard board;
    REQUIRE_NETWORK(board);
    ASSERT_EQ(board.start(), "HELLO !\r\n");
    EXPECT_EQ(board.silence("interface=dhcp;vlan_id=20;\n"), "");
    ASSERT_TRUE(eventually([&] { return board.ask("interface?\n") == "10.254.40.50 255.255.255.0\n"; }, 3000));
    EXPECT_NE(board.inBoard("ip -o link show").find("eth0.20@eth0"), std::string::npos);

    EXPECT_EQ(board.silence("interface=10.254.40.11 255.255.255.0\n"), "");
    ASSERT_TRUE(eventually([&] { return board.ask("interface?\n") == "10.254.40.11 255.255.255.0\n"; }, 3000));
    EXPECT_EQ(board.inBoard("ip -o link show").find("eth0.20"), std::string::npos);

    board.unplug();
    EXPECT_TRUE(eventually([&] { return board.ask("interface?\n") == "not connected\n"; }, 3000));
}

// A VLAN id that is not a number from 1 to 4094 refuses the whole
// "interface=": no connection is touched, nothing run, the port keeps its
// address, and the debug port says why, once.
TEST(SetInterface, BadVlanIdChangesNothingAndSaysSo)
{
    VirtualBoard::Options options;
    options.extraToolsDir = VirtualBoard::standinsDir("standins-recording");
    VirtualBoard board(options);
    REQUIRE_NETWORK(board);
    ASSERT_EQ(board.start(), "HELLO !\r\n");
    const std::string address = "10.254.40.50 255.255.255.0\n";
    ASSERT_TRUE(eventually([&] { return board.ask("interface?\n") == address; }, 3000));
    const size_t nmcliCalls = board.standinCalls("nmcli").size();
    const char *const refusal = " is not a number from 1 to 4094: nothing changed\r\n";

    const struct {
        const char *argument;
        const char *shownId;
    } cases[] = {
        {"dhcp;vlan_id=';\n", "'"},
        {"dhcp;vlan_id='\n", "'"},
        {"dhcp;vlan_id=;\n", ""},
        {"dhcp;vlan_id=0;\n", "0"},
        {"dhcp;vlan_id=4095;\n", "4095"},
        {"dhcp;vlan_id=-1;\n", "-1"},
        {"dhcp;vlan_id=abc;\n", "abc"},
        {"dhcp;vlan_id=20x;\n", "20x"},
        {"dhcp;vlan_id=99999999999999999999;\n", "99999999999999999999"},
        {"dhcp;vlan_id=4294967316;\n", "4294967316"}, // 20 in 32 bits
        {"10.254.40.7 255.255.255.0;vlan_id=0;ethtool -s eth0 autoneg on\n", "0"},
    };
    std::string debug = board.debugSerial();
    for (const auto &c : cases) {
        SCOPED_TRACE(c.argument);
        const std::string line = std::string("interface=: VLAN id '") + c.shownId + "'" + refusal;
        const size_t linesBefore = occurrences(debug, line);
        EXPECT_EQ(board.silence(std::string("interface=") + c.argument), "");
        EXPECT_TRUE(eventually([&] {
            debug = board.debugSerial();
            return occurrences(debug, line) > linesBefore;
        })) << debug;
        EXPECT_EQ(board.ask("interface?\n"), address);
        EXPECT_EQ(occurrences(debug, line), linesBefore + 1) << debug;
        EXPECT_EQ(board.standinCalls("nmcli").size(), nmcliCalls);
        EXPECT_EQ(board.standinCalls("ethtool").size(), 0u);
    }
    EXPECT_EQ(board.inBoard("ip -o link show").find("eth0."), std::string::npos);

    // A good id still works, leading zeros and all.
    EXPECT_EQ(board.silence("interface=dhcp;vlan_id=020;\n"), "");
    EXPECT_TRUE(eventually([&] { return board.standinCalls("nmcli").size() == nmcliCalls + 3; }));
    EXPECT_EQ(board.standinCalls("nmcli").back(), addVlan20Dhcp);
    EXPECT_TRUE(eventually([&] { return board.ask("interface?\n") == address; }, 3000));
    EXPECT_NE(board.inBoard("ip -o link show").find("eth0.20@eth0"), std::string::npos);
    EXPECT_EQ(occurrences(board.debugSerial(), refusal), std::size(cases));
}

TEST(IpStatus, RepliesIfconfigThenEthtoolFromSpeedAndCopiesToDebugPort)
{
    VirtualBoard::Options options;
    options.extraToolsDir = VirtualBoard::standinsDir("standins-recording");
    VirtualBoard board(options);
    REQUIRE_NETWORK(board);
    ASSERT_EQ(board.start(), "HELLO !\r\n");
    board.debugSerial(300); // what start-up wrote there

    std::string status = board.ask("ipstatus?\n", 500);
    std::string ethtool = readFile(board.workDir() + "/ethtool.out");
    ASSERT_NE(ethtool.find("Speed"), std::string::npos) << ethtool;
    std::string fromSpeed = ethtool.substr(ethtool.find("Speed"));
    ASSERT_GT(status.size(), fromSpeed.size());
    EXPECT_EQ(status.rfind("eth0: flags=", 0), 0u) << status;
    EXPECT_EQ(status.substr(status.size() - fromSpeed.size()), fromSpeed);
    EXPECT_NE(board.debugSerial().find(status), std::string::npos);
}

TEST(IpStatus, StillRepliesWithoutEthtool)
{
    const std::string tools = std::string(Z540_BOARD_ROOT) + ".tools";
    std::filesystem::remove_all(tools);
    std::filesystem::create_directories(tools);
    // Only the tools the daemon needs here, ethtool left out.
    for (const char *tool : {"ifconfig", "smcroute", "smcrouted", "smcroutectl"})
        std::filesystem::create_symlink(std::string("/usr/sbin/") + tool, tools + "/" + tool);
    VirtualBoard::Options options;
    options.extraToolsDir = tools;
    options.hostPath = "/usr/bin:/bin";
    VirtualBoard board(options);
    REQUIRE_NETWORK(board);
    ASSERT_EQ(board.start(), "HELLO !\r\n");
    std::string status = board.ask("ipstatus?\n", 500);
    EXPECT_EQ(status.rfind("eth0: flags=", 0), 0u) << status;
    EXPECT_EQ(status.find("Speed"), std::string::npos);
}

TEST(Ping, RelaysPingsOutputAndRunsNoShell)
{
    VirtualBoard::Options options;
    options.extraToolsDir = VirtualBoard::standinsDir("standins-recording");
    VirtualBoard board(options);
    REQUIRE_NETWORK(board);
    ASSERT_EQ(board.start(), "HELLO !\r\n");
    const std::string peer = VirtualBoard::peerAddress;

    std::string reply = board.ask("ping -c 2 -i 0.2 " + peer + "\n", 1500);
    EXPECT_EQ(reply, readFile(board.workDir() + "/ping.out"));
    EXPECT_NE(reply.find("2 packets transmitted, 2 received"), std::string::npos) << reply;

    reply = board.ask("pingXYZ -c 1 " + peer + "\r\n", 1500);
    EXPECT_NE(reply.find("1 packets transmitted, 1 received"), std::string::npos) << reply;

    const std::string marker = board.path("/x");
    reply = board.ask("ping -c 1 " + peer + ";touch " + marker + "\n", 1500);
    EXPECT_EQ(reply, "") << "ping's own complaint goes to its error output, which is not relayed";
    EXPECT_FALSE(std::filesystem::exists(marker));

    EXPECT_EQ(board.standinCalls("ping"), (Calls{{"-c", "2", "-i", "0.2", peer},
                                                 {"-c", "1", peer},
                                                 {"-c", "1", peer + ";touch", marker}}));
}

} // namespace
