// Replies on a command line that does not always take bytes: the line is
// held (its output stopped, as a UART whose far end stops reading) while
// the daemon writes a long reply, then let go. The reply must arrive whole.

#include "tsbuilder.h"
#include "virtualboard.h"

#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

// A macro and not a function, because GTEST_SKIP returns from the function it stands in: inside a
// helper it would end the helper and let the test run on.
#define REQUIRE_NETWORK(board)                                                                                         \
    if (!(board).hasNetwork())                                                                                         \
    GTEST_SKIP() << VirtualBoard::noNetworkReason()

const std::string recording = "/run/media/mmcblk1p1/record.ts";
// What "server?" answers on a board whose server was not set: 19 bytes with the newline.
const std::string defaultServer = "UDP 239.0.0.1 1234\n";

// Built from the iterators, so zero bytes in a section are kept.
std::string text(const Bytes &bytes) { return std::string(bytes.begin(), bytes.end()); }

// A NIT section of about 1 KB: many transport streams.
Bytes largeNit()
{
    // A DVB NIT spends at least 6 bytes on each transport stream, so 160 of them give at least
    // 960, above the 950 the Nit1KB case asks for. A NIT section may not pass 1024 bytes, which
    // leaves little room for more entries.
    std::vector<NitTransportStream> streams;
    for (uint16_t id = 1; id <= 160; ++id)
        streams.push_back({id, 0x3001});
    return TsBuilder::nit(tableIdNitActual, 0x3001, "Large network", streams);
}

// Counts the "%lld;" records of a "getiat?" reply; -1 when it is malformed.
int iatRecords(const std::string &reply)
{
    // "12;-3;" gives 2. A reply cut inside a number ends with digits pending and gives -1, but one
    // cut right after a ';' only gives a lower count, so callers compare with the exact number. An
    // empty reply gives 0.
    int records = 0;
    bool digits = false;
    for (char c : reply) {
        if (c >= '0' && c <= '9') {
            digits = true;
        } else if (c == ';' && digits) {
            ++records;
            digits = false;
        } else if (!(c == '-' && !digits)) {
            return -1;
        }
    }
    return digits ? -1 : records;
}

// One run of the test below: `prepare` works on a line that flows, `command` is sent while it is
// held, and `check` gets what arrived after the release.
struct HeldLineCase {
    const char *name;
    // Brings the board to where `command` has a long reply; returns false
    // (with the reason as a test failure) when it cannot.
    std::function<bool(VirtualBoard &)> prepare;
    std::string command;
    std::function<void(const std::string &)> check;
    // To be set by a case whose `prepare` changes the server, as the getiat one does.
    std::string serverAfter = defaultServer;
};

// Found by googletest through the type's namespace; without it a failing case would be printed as
// raw bytes.
void PrintTo(const HeldLineCase &c, std::ostream *out) { *out << c.name; }

class HeldLine : public ::testing::TestWithParam<HeldLineCase> {};

TEST_P(HeldLine, ReplyArrivesWholeOnceTheLineTakesBytesAgain)
{
    const HeldLineCase &c = GetParam();
    VirtualBoard board;
    REQUIRE_NETWORK(board);
    ASSERT_EQ(board.start(), "HELLO !\r\n");
    ASSERT_TRUE(c.prepare(board));

    // Held before the command goes out, so that no part of the reply slips through first.
    board.holdCommandLine(true);
    board.send(c.command);
    // Must stay well below the 5000 ms after which the daemon drops the reply.
    usleep(2000000); // the daemon meets a full line and waits for it
    board.holdCommandLine(false);
    const std::string reply = board.readUntilQuiet(500, 20000);
    c.check(reply);
    // A leftover piece of the long reply would show up in front of this answer.
    EXPECT_EQ(board.ask("server?\n"), c.serverAfter);
    EXPECT_EQ(board.daemonStderr().find("Serial reply cut short"), std::string::npos);
}

// At namespace scope, so the captureless lambdas of the Nit1KB case can all compare with the same
// bytes.
const Bytes nit = largeNit();

INSTANTIATE_TEST_SUITE_P(
    Replies, HeldLine,
    ::testing::Values(
        HeldLineCase{"Getiat1024Records",
                     [](VirtualBoard &board) {
                         TsBuilder stream;
                         stream.addSection(tsPatPid, TsBuilder::pat(1, {{1, 0x100}}));
                         stream.addNullPackets(69);
                         const std::string path = board.workDir() + "/stream.ts";
                         // The temporary stream is closed at the end of this statement, so the
                         // file is complete before the sender opens it.
                         std::ofstream(path, std::ios::binary)
                             .write(reinterpret_cast<const char *>(stream.bytes().data()),
                                    static_cast<std::streamsize>(stream.bytes().size()));
                         board.silence("server=UDP 239.10.1.8 5000\n");
                         board.silence("getiat?\n");
                         board.startInPeer(Z540_TSSEND, {"--loop", "--rate", "2000", "--iface", "peer0",
                                                         path, "239.10.1.8:5000"});
                         // A count below 1024 or a malformed reply (-1) is asked for again, for up
                         // to 15 s.
                         const bool full = eventually(
                             [&] { return iatRecords(board.ask("getiat?\n", 200, 1000)) == 1024; }, 15000);
                         // ASSERT cannot stand in a lambda that returns bool; the returned value
                         // stops the test instead.
                         EXPECT_TRUE(full) << "the capture never held 1024 records";
                         return full;
                     },
                     "getiat?\n",
                     [](const std::string &reply) {
                         EXPECT_EQ(iatRecords(reply), 1024) << reply.size() << " bytes: " << reply.substr(0, 80);
                     },
                     "UDP 239.10.1.8 5000\n"},
        HeldLineCase{"Nit1KB",
                     [](VirtualBoard &board) {
                         EXPECT_GT(nit.size(), 950u);
                         TsBuilder stream;
                         // Program number 0 in a PAT names the PID of the NIT, here 0x10.
                         stream.addSection(tsPatPid, TsBuilder::pat(1, {{0, 0x10}, {1, 0x100}}));
                         stream.addSection(0x100, TsBuilder::pmt(1, 0x101, {{0x02, 0x101}}));
                         stream.addSection(0x10, nit);
                         board.writeBoardFile(recording, stream.bytes());
                         board.silence("PVR_scan\n");
                         // The whole section must come back once on a flowing line, so a later
                         // mismatch points to the hold.
                         return askUntilAnswered(board, "getnit?\n") == text(nit);
                     },
                     "getnit?\n", [](const std::string &reply) { EXPECT_EQ(reply, text(nit)); }},
        HeldLineCase{"MultiLinePing", [](VirtualBoard &) { return true; },
                     std::string("ping -c 4 -i 0.2 ") + VirtualBoard::peerAddress + "\n",
                     [](const std::string &reply) {
                         // Four pings 0.2 s apart are sent in about 0.6 s, within the 2 s hold.
                         EXPECT_EQ(reply.rfind("PING ", 0), 0u) << reply;
                         EXPECT_NE(reply.find("4 packets transmitted, 4 received"), std::string::npos) << reply;
                         // The rtt line closes ping's output, so finding it shows that the tail
                         // arrived too.
                         EXPECT_NE(reply.find("rtt min/avg/max/mdev"), std::string::npos) << reply;
                     }}),
    [](const ::testing::TestParamInfo<HeldLineCase> &info) { return info.param.name; });

TEST(HeldLine, ALineThatTakesNothingFor5sDropsTheReplyAndTheLoopGoesOn)
{
    VirtualBoard board;
    ASSERT_EQ(board.start(), "HELLO !\r\n");
    board.holdCommandLine(true);
    board.send("server?\n");
    // 1.5 s more than the daemon's limit of 5000 ms, so the reply is dropped before the line is
    // released.
    usleep(6500000);
    board.holdCommandLine(false);
    EXPECT_EQ(board.readUntilQuiet(300), "") << "the reply was given up";
    const std::string log = board.daemonStderr();
    // 19 is the length of `defaultServer`: not one byte had been taken.
    EXPECT_NE(log.find("Serial reply cut short: 19 of 19 bytes dropped, the line took nothing for 5000 ms"),
              std::string::npos)
        << log;
    EXPECT_EQ(board.ask("server?\n"), defaultServer);
}

TEST(PingBound, APingWithoutCountOrDeadlineEndsAfter30sWithItsOutputSoFar)
{
    VirtualBoard board;
    REQUIRE_NETWORK(board);
    ASSERT_EQ(board.start(), "HELLO !\r\n");
    const long long sent = monotonicMs();
    // Ping prints a line each second, so 500 ms of quiet would end the read after the first one if
    // output were passed on as it came; the checks below need it all in one piece at the end.
    const std::string reply = board.ask(std::string("ping ") + VirtualBoard::peerAddress + "\n", 500, 45000);
    const long long took = monotonicMs() - sent;
    // One second of slack below the 30 s bound and ten above it, for a loaded host.
    EXPECT_GE(took, 29000);
    EXPECT_LT(took, 40000);
    EXPECT_EQ(reply.rfind("PING ", 0), 0u) << reply;
    // Numbering starts at 1 with one ping a second, so number 29 goes out about 28 s after the
    // start.
    EXPECT_NE(reply.find("icmp_seq=29"), std::string::npos) << reply;
    // Ping prints its summary on SIGINT, while SIGKILL would leave it no chance to.
    EXPECT_NE(reply.find("packets transmitted"), std::string::npos) << "ping was interrupted, not killed: " << reply;
    EXPECT_NE(board.daemonStderr().find("ping still running after 30000 ms: ended"), std::string::npos);
    EXPECT_EQ(board.ask("server?\n"), defaultServer);
}

} // namespace
