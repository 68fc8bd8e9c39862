// What the command loop sleeps on between passes must not be missed: bytes
// that come while a handler holds the loop, a cable pulled and put back
// while the loop is held, a join asked for while the link is down.

#include "virtualboard.h"

#include <gtest/gtest.h>

#include <string>

namespace {

const std::string defaultServer = "UDP 239.0.0.1 1234\n";

bool joined(const VirtualBoard &board, const std::string &group)
{
    return board.inBoard("ip maddr show dev eth0").find("inet  " + group) != std::string::npos;
}

// On a busy machine the routing daemon may still be starting at the first
// try: the join is refused and tried again after pauses of 1 s, 2 s, 4 s...
constexpr int joinWaitMs = 30000;

// The start-up's routing restart and join are done.
::testing::AssertionResult firstJoinDone(VirtualBoard &board)
{
    if (!eventually([&] { return joined(board, "239.0.0.1"); }, joinWaitMs))
        return ::testing::AssertionFailure() << "no join at start-up: " << board.debugSerial();
    if (!eventually([&] { return board.debugSerial().find("smcroute -j eth0 239.0.0.1") != std::string::npos; }))
        return ::testing::AssertionFailure() << "the join's line is missing: " << board.debugSerial();
    return ::testing::AssertionSuccess();
}

TEST(Wakeups, ACommandThatComesWhileAHandlerRunsIsServedAfterIt)
{
    VirtualBoard board;
    ASSERT_EQ(board.start(), "HELLO !\r\n");
    const std::string started = board.path("/handler-started"), ended = board.path("/handler-ended");
    board.send("command:touch " + started + "; sleep 1; touch " + ended + "\n");
    ASSERT_TRUE(waitForFile(started, 10000));
    board.send("server?\n");
    EXPECT_EQ(board.readBytes(defaultServer.size(), 10000), defaultServer);
    EXPECT_TRUE(waitForFile(ended, 0)) << "answered before the handler that held the loop had ended";
}

// How the loop is held while the cable is pulled and put back: by a read
// window waiting for its "\n" (100 ms), or by a handler (1 s). Either way
// "server?" is answered after it.
struct HeldCase {
    const char *name;
    bool byHandler;
};

void PrintTo(const HeldCase &c, std::ostream *out) { *out << c.name; }

class CableOutWhileHeld : public ::testing::TestWithParam<HeldCase> {};

TEST_P(CableOutWhileHeld, RestartsTheRoutingAndJoinsAgain)
{
    const HeldCase &c = GetParam();
    VirtualBoard board;
    if (!board.hasNetwork())
        GTEST_SKIP() << VirtualBoard::noNetworkReason();
    ASSERT_EQ(board.start(), "HELLO !\r\n");
    ASSERT_TRUE(firstJoinDone(board));
    ASSERT_EQ(occurrences(board.debugSerial(), "StartSmcroute()\r\n"), 1u);

    if (c.byHandler) {
        const std::string started = board.path("/handler-started");
        board.send("command:touch " + started + "; sleep 1" + std::string(1, '\0') + "server?\n");
        ASSERT_TRUE(waitForFile(started, 10000));
    } else {
        board.send("server?");
    }
    board.unplugAndPlug();
    EXPECT_EQ(board.readBytes(defaultServer.size(), 10000), defaultServer);

    std::string debug;
    EXPECT_TRUE(eventually([&] {
        debug = board.debugSerial();
        return occurrences(debug, "StartSmcroute()\r\n") == 2 && occurrences(debug, "smcroute -j eth0 239.0.0.1") >= 2;
    }, joinWaitMs)) << debug;
    const size_t stop = debug.find("StopSmcroute()\r\n"), secondStart = debug.rfind("StartSmcroute()\r\n");
    EXPECT_LT(stop, secondStart) << "the routing is stopped for the pull, then started for the plug: " << debug;
    EXPECT_TRUE(eventually([&] { return joined(board, "239.0.0.1"); }, joinWaitMs)) << board.debugSerial();
    // The daemon of before the pull ends in its own time after its stop.
    EXPECT_TRUE(eventually([&] { return board.processesNamed("smcrouted") == 1; }))
        << board.processesNamed("smcrouted") << " routing daemons";
    EXPECT_EQ(board.ask("server?\n"), defaultServer);
}

INSTANTIATE_TEST_SUITE_P(
    Loop, CableOutWhileHeld,
    ::testing::Values(HeldCase{"InOneReadWindow", false}, HeldCase{"InAHandler", true}),
    [](const ::testing::TestParamInfo<HeldCase> &info) { return info.param.name; });

TEST(Wakeups, AJoinAskedForWhileTheLinkIsDownIsDoneWhenItComesUp)
{
    VirtualBoard board;
    if (!board.hasNetwork())
        GTEST_SKIP() << VirtualBoard::noNetworkReason();
    ASSERT_EQ(board.start(), "HELLO !\r\n");
    ASSERT_TRUE(firstJoinDone(board));

    board.unplug();
    ASSERT_TRUE(eventually([&] { return board.processesNamed("smcrouted") == 0; }));
    const size_t joinsBefore = occurrences(board.debugSerial(), "SendJoinMulticast()\r\n");
    EXPECT_EQ(board.silence("server=UDP 239.7.7.7 5000\n"), "");
    EXPECT_EQ(board.ask("server?\n"), "UDP 239.7.7.7 5000\n");
    EXPECT_EQ(occurrences(board.debugSerial(), "SendJoinMulticast()\r\n"), joinsBefore) << "no join without a link";

    board.plug();
    EXPECT_TRUE(eventually([&] { return joined(board, "239.7.7.7"); }, joinWaitMs)) << board.debugSerial();
    EXPECT_EQ(board.processesNamed("smcrouted"), 1);
}

} // namespace
