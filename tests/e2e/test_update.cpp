// The software update through the pty: a real Debian package, built here
// with dpkg-deb, sent after "waiting update\n" with its CRC; the dpkg and
// sudo stand-ins keep what they were asked to install.

#include "virtualboard.h"

#include "crc32mpeg.h"
#include "testpackage.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <csignal>
#include <random>
#include <string>
#include <thread>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace fs = std::filesystem;

namespace {

const std::string defaultServer = "UDP 239.0.0.1 1234\n";
// Where the package of an installation under way is kept on the card.
const std::string keptPackage = "/var/lib/z540mqx/Z540MQX.deb";

uint32_t crcOf(const std::string &bytes)
{
    return crc32Mpeg(reinterpret_cast<const uint8_t *>(bytes.data()), bytes.size());
}

std::string mostSignificantFirst(uint32_t value)
{
    return {char(value >> 24), char(value >> 16), char(value >> 8), char(value)};
}

// Calls of sudo that install a package.
size_t installs(const VirtualBoard &board)
{
    size_t count = 0;
    for (const auto &call : board.standinCalls("sudo"))
        count += !call.empty() && call[0] == "dpkg";
    return count;
}

// Whatever the line carries until "server?" is answered, that answer
// excluded. The loop may be held by the update, or be reading leftover
// package bytes that swallow a "server?" sent into the same read, so it
// is asked again; questions queued in one read are answered once.
std::string lineUntilServerAnswers(VirtualBoard &board)
{
    std::string line;
    const long long deadline = monotonicMs() + 25000;
    while (line.find(defaultServer) == std::string::npos && monotonicMs() < deadline)
        line += board.ask("server?\n", 300, 1500);
    const size_t answer = line.find(defaultServer);
    if (answer == std::string::npos)
        return "no answer to server?: " + line;
    // Answers to questions asked again while the first was on its way.
    std::string after = line.substr(answer) + board.readUntilQuiet(500);
    while (after.compare(0, defaultServer.size(), defaultServer) == 0)
        after.erase(0, defaultServer.size());
    return line.substr(0, answer) + after;
}

class Update : public ::testing::Test {
protected:
    void SetUp() override
    {
        fs::create_directories(board.path("/tmp"));
        ASSERT_EQ(board.start(), "HELLO !\r\n");
    }
    VirtualBoard board;
};

// Sends `package` with its CRC and checks that it is stored byte for byte
// and installed with exactly the board's commands.
void expectStoredAndInstalled(VirtualBoard &board, const std::string &package)
{
    board.send("update " + std::to_string(package.size()) + "\n");
    ASSERT_EQ(board.readBytes(15, 5000), "waiting update\n");
    const long long sent = monotonicMs();
    board.send(package + updateCrcBytes(package));
    EXPECT_EQ(board.readBytes(10, 60000), "update ok\n");
    // The transfer's progress goes to the journal (on the board's SD card)
    // at most once a second, however fast the bytes come.
    const long long tookMs = monotonicMs() - sent;
    const size_t progressLines = occurrences(board.daemonStderr(), "receivedbytes=");
    EXPECT_LE(progressLines, static_cast<size_t>(tookMs / 1000 + 1)) << "in " << tookMs << " ms";
    if (package.size() >= 1000) {
        EXPECT_GE(progressLines, 1u);
    }

    EXPECT_EQ(readFile(board.path("/tmp/Z540MQX.deb")), package);
    EXPECT_EQ(readFile(board.workDir() + "/installed/Z540MQX.deb"), package);
    EXPECT_FALSE(fs::exists(board.path(keptPackage))) << "an installation that ended keeps no package";
    const std::string status = VirtualBoard::daemonPath("/var/lib/dpkg/status");
    EXPECT_EQ(board.standinCalls("sudo"),
              (std::vector<std::vector<std::string>>{{"touch", status}, {"dpkg", "-i", "--force-all", "Z540MQX.deb"}}));
    EXPECT_EQ(board.standinCalls("dpkg"), (std::vector<std::vector<std::string>>{{"--add-architecture", "armhf"}}));
    const auto nmcli = board.standinCalls("nmcli");
    EXPECT_EQ(nmcli.back(), (std::vector<std::string>{"networking", "off"}));
    EXPECT_EQ(lineUntilServerAnswers(board), "");
}

TEST_F(Update, PackageIsStoredByteForByteAndInstalled)
{
    const std::string package = makeTestPackage(board, 300 * 1000, 1);
    ASSERT_FALSE(package.empty()) << "dpkg-deb could not build the test package";
    expectStoredAndInstalled(board, package);
}

// The daemon's own package, as the build makes it: what an update of the
// board really sends.
TEST_F(Update, TheProjectsOwnPackageIsInstalled)
{
    const std::string packageFile = Z540_PACKAGE_FILE;
    if (packageFile.empty())
        GTEST_SKIP() << "this build makes no package (sanitizer or cross build)";
    const std::string package = readFile(packageFile);
    ASSERT_FALSE(package.empty()) << packageFile << " is missing: the debian_package test makes it";
    expectStoredAndInstalled(board, package);
}

TEST_F(Update, PlantedLinkIsReplacedNotFollowed)
{
    const std::string victim = board.workDir() + "/victim";
    std::ofstream(victim) << "not to be written";
    fs::create_symlink(victim, board.path("/tmp/Z540MQX.deb"));
    const std::string package = makeTestPackage(board, 2000, 2);
    ASSERT_FALSE(package.empty());
    board.send("update " + std::to_string(package.size()) + "\n");
    ASSERT_EQ(board.readBytes(15, 5000), "waiting update\n");
    board.send(package + updateCrcBytes(package));
    EXPECT_EQ(board.readBytes(10, 30000), "update ok\n");

    EXPECT_EQ(readFile(victim), "not to be written");
    EXPECT_FALSE(fs::is_symlink(board.path("/tmp/Z540MQX.deb")));
    EXPECT_EQ(readFile(board.path("/tmp/Z540MQX.deb")), package);
}

// One exchange: the command, then pieces sent after pauses.
struct Piece {
    int pauseMs;
    std::string bytes;
};
struct ExchangeCase {
    const char *name;
    std::string command;
    std::vector<Piece> pieces;
    bool waits;    // the size is taken: "waiting update\n"
    bool installs;
    const char *diagnostic; // on the debug stream, or null
    // Left alone this long after the last piece: the daemon is still
    // waiting for bytes, and a command sent now would be taken for them.
    int waitForDaemonMs = 0;
};

const std::vector<std::string> networkingOff = {"networking", "off"};
const std::vector<std::string> networkingOn = {"networking", "on"};

// The calls of nmcli that switch networking, from the `from`th call of nmcli on.
std::vector<std::vector<std::string>> networkingSwitches(const VirtualBoard &board, size_t from)
{
    std::vector<std::vector<std::string>> switches;
    const auto calls = board.standinCalls("nmcli");
    for (size_t i = from; i < calls.size(); ++i)
        if (calls[i] == networkingOff || calls[i] == networkingOn)
            switches.push_back(calls[i]);
    return switches;
}

TEST_F(Update, FailuresInstallNothingAndTheLoopGoesOn)
{
    const std::string package = makeTestPackage(board, 20000, 3);
    ASSERT_FALSE(package.empty());
    const std::string size = std::to_string(package.size());
    const std::string crc = updateCrcBytes(package);
    const std::string head = package.substr(0, package.size() / 2), tail = package.substr(package.size() / 2);
    std::mt19937 random(4);
    std::string notAPackage(20000, '\0');
    for (char &byte : notAPackage)
        byte = static_cast<char>(random());
    const char *refused = "Update refused: the size is not a number of bytes the board takes";

    const ExchangeCase cases[] = {
        {"crc most significant byte first", "update " + size + "\n",
         {{0, package + mostSignificantFirst(crcOf(package))}}, true, false, nullptr},
        {"12 s pause", "update " + size + "\n", {{0, head}, {12000, tail + crc}}, true, false,
         "Waiting bytes too long time !"},
        {"5 s pause", "update " + size + "\n", {{0, head}, {5000, tail + crc}}, true, true, nullptr},
        {"no crc", "update " + size + "\n", {{0, package}}, true, false, "No CRC received !", 6000},
        {"size 0", "update 0\n", {{0, "\xFF\xFF\xFF\xFF"}}, true, false, "Not a Debian package"},
        {"digit after the word", "update" + size + "\n", {{0, package + crc}}, true, false, nullptr},
        {"negative size", "update -5\n", {}, false, false, refused},
        {"huge size", "update 2000000000\n", {}, false, false, refused},
        {"beyond 32 MiB", "update 33554433\n", {}, false, false, refused},
        {"non-numeric size", "update abc\n", {}, false, false, refused},
        {"not a package", "update 20000\n", {{0, notAPackage + updateCrcBytes(notAPackage)}}, true, false,
         "Not a Debian package"},
    };
    for (const ExchangeCase &c : cases) {
        SCOPED_TRACE(c.name);
        const size_t installsBefore = installs(board);
        const size_t nmcliBefore = board.standinCalls("nmcli").size();
        const size_t diagnosticsBefore = c.diagnostic ? occurrences(board.daemonStderr(), c.diagnostic) : 0;
        board.send(c.command);
        std::string line = c.waits ? board.readBytes(15, 5000) : std::string();
        for (const Piece &piece : c.pieces) {
            std::this_thread::sleep_for(std::chrono::milliseconds(piece.pauseMs));
            board.send(piece.bytes);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(c.waitForDaemonMs));
        line += lineUntilServerAnswers(board);
        EXPECT_EQ(line, c.waits ? (c.installs ? "waiting update\nupdate ok\n" : "waiting update\n") : "");
        EXPECT_EQ(installs(board), installsBefore + (c.installs ? 1 : 0));
        if (c.diagnostic) {
            EXPECT_EQ(occurrences(board.daemonStderr(), c.diagnostic), diagnosticsBefore + 1);
        }
        // Networking is off while a package may come, and on again unless
        // one was installed (whose restart of the daemon switches it on).
        using Switches = std::vector<std::vector<std::string>>;
        const Switches expected = !c.waits     ? Switches{}
                                  : c.installs ? Switches{networkingOff}
                                               : Switches{networkingOff, networkingOn};
        EXPECT_EQ(networkingSwitches(board, nmcliBefore), expected);
        EXPECT_TRUE(board.running());
    }
}

// A sender that drips its package, each byte well within the 10 s that
// may pass between two, is cut off once the transfer has taken longer
// than its size allows: 20 s for a few bytes. The loop serves commands
// again and networking is back on.
TEST_F(Update, ADrippingSenderIsCutOffAtTheTransferBound)
{
    const char *tooSlow = "Update abandoned: the package takes too long to come";
    const size_t nmcliBefore = board.standinCalls("nmcli").size();
    board.send("update 10\n");
    ASSERT_EQ(board.readBytes(15, 5000), "waiting update\n");
    const long long begun = monotonicMs();
    // Nine of the ten bytes, one every 3 s (27 s), unless the daemon gives
    // up first; then up to 35 s after the start for it to do so.
    for (int sent = 0; sent < 9 && occurrences(board.daemonStderr(), tooSlow) == 0; ++sent) {
        board.send("x");
        eventually([&] { return occurrences(board.daemonStderr(), tooSlow) > 0; }, 3000);
    }
    const bool cutOff =
        eventually([&] { return occurrences(board.daemonStderr(), tooSlow) > 0; },
                   static_cast<int>(std::max(0LL, begun + 35000 - monotonicMs())));
    ASSERT_TRUE(cutOff) << board.daemonStderr();
    const long long tookMs = monotonicMs() - begun;
    EXPECT_GE(tookMs, 19000) << "the bound of a 10-byte package is 20 s";
    EXPECT_EQ(occurrences(board.daemonStderr(), "Waiting bytes too long time !"), 0u);
    EXPECT_EQ(lineUntilServerAnswers(board), "");
    EXPECT_EQ(networkingSwitches(board, nmcliBefore),
              (std::vector<std::vector<std::string>>{networkingOff, networkingOn}));
    EXPECT_EQ(installs(board), 0u);
}

} // namespace

namespace {

// "update ok" says that dpkg installed the package, nothing less.
TEST(UpdateInstallation, AFailedInstallationIsNotReportedAsDone)
{
    VirtualBoard::Options options;
    options.extraToolsDir = VirtualBoard::standinsDir("standins-dpkg-fails");
    VirtualBoard board(options);
    fs::create_directories(board.path("/tmp"));
    ASSERT_EQ(board.start(), "HELLO !\r\n");
    const std::string package = makeTestPackage(board, 2000, 1);
    ASSERT_FALSE(package.empty());

    board.send("update " + std::to_string(package.size()) + "\n");
    ASSERT_EQ(board.readBytes(15, 5000), "waiting update\n");
    board.send(package + updateCrcBytes(package));
    ASSERT_TRUE(eventually([&] { return installs(board) == 1; }, 20000)) << "dpkg was never called";
    EXPECT_EQ(lineUntilServerAnswers(board), "") << "no reply after a failed installation";
    EXPECT_EQ(occurrences(board.daemonStderr(),
                          "Installation failed (dpkg exit status 1): Selecting previously unselected package "
                          "z540mqx. | dpkg: error processing archive Z540MQX.deb (--install): |  cannot copy "
                          "extracted data for './usr/sbin/z540mqx': failed to write (No space left on device)"),
              1u)
        << board.daemonStderr();
    EXPECT_EQ(board.standinCalls("sync").size(), 1u) << "what was written is synced all the same";
    EXPECT_FALSE(fs::exists(board.path(keptPackage))) << "a failed installation is not made again";
}

// While dpkg runs, the package is kept on the card; an installation
// that does not end (here ended by a stop of the daemon) leaves it there
// for the next start.
TEST(UpdateInstallation, ThePackageIsKeptOnTheCardUntilTheInstallationEnds)
{
    VirtualBoard::Options options;
    options.extraToolsDir = VirtualBoard::standinsDir("standins-dpkg-hangs");
    VirtualBoard board(options);
    fs::create_directories(board.path("/tmp"));
    ASSERT_EQ(board.start(), "HELLO !\r\n");
    const std::string package = makeTestPackage(board, 2000, 6);
    ASSERT_FALSE(package.empty());

    board.send("update " + std::to_string(package.size()) + "\n");
    ASSERT_EQ(board.readBytes(15, 5000), "waiting update\n");
    board.send(package + updateCrcBytes(package));
    ASSERT_TRUE(eventually([&] { return installs(board) == 1; }, 20000)) << "dpkg was never called";
    EXPECT_TRUE(readFile(board.path(keptPackage)) == package) << "the package is kept while dpkg runs";
    kill(board.pid(), SIGTERM);
    ASSERT_TRUE(eventually([&] { return !board.running(); }, VirtualBoard::stopLimitMs));
    EXPECT_TRUE(readFile(board.path(keptPackage)) == package) << "the next start installs it again";
}

// A package kept on the card at start-up is that of an installation that
// a power cut ended: it is installed again before anything else, once,
// and then forgotten, with what the cut left of keeping one. The daemon
// then waits for the restart that the package asks for, and ends with
// it, without greeting: the installed daemon starts the board.
TEST(UpdateRecovery, AnInstallationThatDidNotEndIsMadeAgainAtTheNextStart)
{
    VirtualBoard board;
    const std::string package = makeTestPackage(board, 2000, 7);
    ASSERT_FALSE(package.empty());
    board.writeBoardFile(keptPackage, std::vector<uint8_t>(package.begin(), package.end()));
    const std::string scratch = "/var/lib/z540mqx/.Z540MQX.deb.Ab12Cd";
    board.writeBoardFile(scratch, {'h', 'a', 'l', 'f'});
    board.launch();
    ASSERT_TRUE(eventually([&] { return installs(board) == 1 && !fs::exists(board.path(keptPackage)); }, 20000))
        << board.daemonStderr();
    EXPECT_TRUE(readFile(board.workDir() + "/installed/Z540MQX.deb") == package) << "the kept package is installed";
    EXPECT_EQ(board.standinCalls("sudo").back(), (std::vector<std::string>{"dpkg", "-i", "--force-all", "Z540MQX.deb"}));
    EXPECT_FALSE(fs::exists(board.path(scratch)));
    EXPECT_TRUE(board.standinCalls("nmcli").empty()) << "before anything of the start-up";
    const std::string debug = board.debugSerial();
    EXPECT_EQ(occurrences(debug, "An installation of an update did not end: installing its package again\n"), 1u)
        << debug;
    EXPECT_EQ(occurrences(debug, "The update's package is installed\n"), 1u) << debug;

    // The package's restart.
    ASSERT_TRUE(board.running());
    kill(board.pid(), SIGTERM);
    ASSERT_TRUE(eventually([&] { return !board.running(); }, VirtualBoard::stopLimitMs));
    EXPECT_TRUE(WIFEXITED(board.waitStatus()) && WEXITSTATUS(board.waitStatus()) == 0) << board.waitStatus();
    EXPECT_EQ(board.readUntilQuiet(50, 500), "") << "no greeting from the daemon the installation replaced";
    EXPECT_EQ(installs(board), 1u);
}

// A package that restarts nothing does not keep the board from starting;
// the next start installs nothing.
TEST(UpdateRecovery, TheBoardStartsWhenNoRestartComes)
{
    VirtualBoard board;
    const std::string package = makeTestPackage(board, 2000, 8);
    ASSERT_FALSE(package.empty());
    board.writeBoardFile(keptPackage, std::vector<uint8_t>(package.begin(), package.end()));
    ASSERT_EQ(board.start(60000), "HELLO !\r\n");
    EXPECT_EQ(installs(board), 1u);
    const std::string log = board.daemonStderr();
    EXPECT_NE(log.find("No stop came within 30 s of the reinstallation: starting"), std::string::npos) << log;
    board.stop();
    ASSERT_EQ(board.start(), "HELLO !\r\n");
    EXPECT_EQ(installs(board), 1u);
}

} // namespace
