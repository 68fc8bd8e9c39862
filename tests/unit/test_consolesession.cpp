// Which commands the console waits a reply for: the daemon's commands
// that never reply, the ones it ignores, and the queries that answer
// nothing in the state the earlier commands left.

#include "tools/session.h"

#include "app/commandwalk.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// Sends `commands` in order, then returns why `command` gets no reply.
std::string whyAfter(std::initializer_list<const char *> commands, const std::string &command)
{
    Session session;
    for (const char *sent : commands)
        session.sent(sent);
    return session.whyNoReply(command);
}

// The console keeps its own list of the daemon's words: a word the daemon
// has and the console lacks would be shown as ignored, its reply not
// waited for. Guarded words are known in one of the two DAB states.
TEST(ConsoleSession, KnowsEveryWordOfTheDaemon)
{
    for (size_t i = 0; i < dispatchTableSize; ++i) {
        const std::string word = dispatchTable[i].word;
        const bool known = whyAfter({}, word).find("is no command") == std::string::npos &&
                           whyAfter({"START_DAB"}, word).find("is no command") == std::string::npos;
        EXPECT_TRUE(known) << word;
    }
}

TEST(ConsoleSession, CommandsThatAnswerNothingByDesign)
{
    const struct {
        const char *command;
        const char *why; // a piece of the reason, or "" when a reply is due
    } cases[] = {
        {"scancur", "\"scancur\" never replies"},
        {"play=1", "\"play=\" never replies"},
        {"server=UDP 239.0.0.1 1234", "\"server=\" never replies"},
        {"interface=dhcp", "\"interface=\" never replies"},
        {"command:ls /", "\"command:\" never replies"},
        {"PVR_record", "\"PVR_record\" never replies"},
        {"foo?", "\"foo?\" is no command of the daemon, which ignores it"},
        {"Scancur", "\"Scancur\" is no command"},
        {"\x01x", "\"\\x01x\" is no command"},
        {"streaminfo?", "no stream source is selected"},
        {"getpmt?", "no stream source is selected"},
        {"getiat?", "the first \"getiat?\" after a (re)start of the measurement"},
        {"dab\x01\x02", "\"dab\" is ignored while the DAB application is not started"},
        {"STOP_DAB", "\"STOP_DAB\" is ignored while the DAB application is not started"},
        {"server?", ""},
        {"interface?", ""},
        {"version?", ""},
        {"getethernetmes?", ""},
        {"ping 10.0.0.1", ""},
        {"PVR_reclist", ""},
        {"PVR_export", ""},
        {"!07_A_&", ""},
        {"!0C_D_IX:01", ""},
    };
    const Session fresh;
    for (const auto &c : cases) {
        const std::string why = fresh.whyNoReply(c.command);
        if (*c.why == '\0')
            EXPECT_EQ(why, "") << c.command;
        else
            EXPECT_NE(why.find(c.why), std::string::npos) << c.command << ": " << why;
    }
}

TEST(ConsoleSession, EarlierCommandsDecideWhetherAQueryAnswers)
{
    // The measurement: started by either query, begun anew by what changes or stops the stream.
    EXPECT_EQ(whyAfter({"getiat?"}, "getiat?"), "");
    EXPECT_EQ(whyAfter({"getethernetmes?"}, "getiat?"), "");
    EXPECT_EQ(whyAfter({"getiat?", "play=1", "streaminfo?"}, "getiat?"), "");
    for (const char *restart : {"scancur", "server=UDP 239.0.0.2 1234", "interface=dhcp", "!07_S_&", "PVR_stop",
                                "PVR_scan", "PVR_export"})
        EXPECT_NE(whyAfter({"getiat?", restart}, "getiat?"), "") << restart;

    // The stream source: made by the commands that select one, gone with the ones that remove it.
    for (const char *selecting : {"scancur", "play=2", "sendts", "!07_S_&", "!0C_D_IX:01", "PVR_record", "PVR_scan"})
        EXPECT_EQ(whyAfter({selecting}, "streaminfo?"), "") << selecting;
    for (const char *removing : {"PVR_stop", "PVR_export", "START_DAB"})
        EXPECT_NE(whyAfter({"scancur", removing}, "streaminfo?"), "") << removing;

    // The DAB bridge: its commands hold only in their state.
    EXPECT_EQ(whyAfter({"START_DAB"}, "dab\x01"), "");
    EXPECT_NE(whyAfter({"START_DAB"}, "START_DAB").find("is ignored while the DAB application runs"),
              std::string::npos);
    EXPECT_NE(whyAfter({"START_DAB", "STOP_DAB"}, "dab\x01"), "");
    EXPECT_NE(whyAfter({"START_DAB", "START_DAB", "STOP_DAB"}, "dab\x01"), "")
        << "an ignored START_DAB leaves the bridge as it is";

    // A daemon that greets again holds nothing of it.
    Session session;
    for (const char *sent : {"scancur", "getiat?", "START_DAB"})
        session.sent(sent);
    EXPECT_TRUE(session.measuring() && session.dabStarted());
    session.restarted();
    EXPECT_NE(session.whyNoReply("getiat?"), "");
    EXPECT_NE(session.whyNoReply("streaminfo?"), "");
    EXPECT_NE(session.whyNoReply("dab"), "");
}

} // namespace

namespace {

// The commands that hold the daemon's loop longer than a query are waited
// for as long as they may hold it; the rest get the console's own wait (0).
TEST(ConsoleSession, EachCommandItsOwnBound)
{
    const struct {
        std::initializer_list<const char *> before;
        const char *command;
        int boundMs;
    } cases[] = {
        {{}, "ping -c 1 10.254.40.1", 35000},
        {{}, "START_DAB", 45000},
        {{"START_DAB"}, "dab\x01\x02", 12000},
        {{"START_DAB"}, "STOP_DAB", 10 * 60 * 1000 + 10000},
        {{}, "ipstatus?", 65000},
        {{}, "command:sleep 1", 5 * 60 * 1000 + 10000},
        {{}, "version?", 0},
        {{}, "getiat?", 0},
        // Ignored in the state the daemon is in: nothing to wait for.
        {{}, "dab\x01\x02", 0},
        {{}, "STOP_DAB", 0},
        {{"START_DAB"}, "START_DAB", 0},
        {{}, "nosuchcommand?", 0},
    };
    for (const auto &c : cases) {
        Session session;
        for (const char *sent : c.before)
            session.sent(sent);
        EXPECT_EQ(session.boundMs(c.command), c.boundMs) << c.command;
    }
}

} // namespace
