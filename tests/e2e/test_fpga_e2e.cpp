// The FPGA on the virtual board: programming at start-up through GPIO
// sysfs that answers like the kernel's, the PCIe rescan, the version
// commands, and a staged boot update.

#include "gpiosysfs.h"
#include "simulatedfpga.h"
#include "virtualboard.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <sstream>
#include <csignal>
#include <sys/wait.h>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

const std::vector<uint8_t> bitfile = makeBitfile(10000, 100, 300, versionWord(5, 3, 2021, 14, 7, 9));
const char *const pciFiles[] = {"/sys/bus/pci/devices/0000:01:00.0/remove",
                                "/sys/bus/pci/devices/0000:00:00.0/remove", "/sys/bus/pci/rescan"};

// The board with a bitfile, the PCI directories, an SPI device that is a
// plain file, and the done pin preset.
struct FpgaBoard {
    explicit FpgaBoard(const char *donePin)
        : gpio(board.path("/sys/class/gpio"), {{14, donePin}})
    {
        board.writeBoardFile("/home/ydrane/Z540MQX/Z540MQX.bit", bitfile);
        board.writeBoardFile("/dev/spidev0.0", {});
        fs::create_directories(board.path("/sys/bus/pci/devices/0000:01:00.0"));
        fs::create_directories(board.path("/sys/bus/pci/devices/0000:00:00.0"));
        board.start();
    }
    VirtualBoard board;
    GpioSysfs gpio;
};

// The stand-ins' log, one tool name per call, in call order.
std::vector<std::string> toolsCalled(const VirtualBoard &board)
{
    std::vector<std::string> tools;
    std::istringstream log(readFile(board.workDir() + "/standins.log"));
    for (std::string line; std::getline(log, line);)
        tools.push_back(line.substr(0, line.find('\t')));
    return tools;
}

TEST(Fpga, AlreadyProgrammedIsRescannedAndReportedDone)
{
    FpgaBoard fpga("1\n");
    VirtualBoard &board = fpga.board;

    const std::string expected = "SV: mx8 1.4 FPGA: 5/3/2021 14:7:9 done=OK\n";
    EXPECT_EQ(board.ask("version?\n"), expected);
    EXPECT_EQ(board.ask("!07_V_&\n"), expected);

    EXPECT_EQ(fpga.gpio.events(), (std::vector<std::string>{"export 14", "unexport 14"}));
    for (const char *file : pciFiles)
        EXPECT_EQ(readFile(board.path(file)), "1\n") << file;
    const std::string log = board.daemonStderr();
    EXPECT_NE(log.find("FPGA already programmed"), std::string::npos) << log;
    EXPECT_NE(log.find("VERsion\n"), std::string::npos) << log;
    EXPECT_NE(log.find("VERsionEBS"), std::string::npos);
    // No boot update staged: no copy, no sync, no reboot.
    const std::vector<std::string> tools = toolsCalled(board);
    EXPECT_EQ(std::count(tools.begin(), tools.end(), "sync"), 0);
    EXPECT_EQ(std::count(tools.begin(), tools.end(), "reboot"), 0);
}

TEST(Fpga, FailedProgrammingSkipsTheRescanAndReportsNotDone)
{
    FpgaBoard fpga("0\n");
    VirtualBoard &board = fpga.board;

    const std::string expected = "SV: mx8 1.4 FPGA: 5/3/2021 14:7:9 done=NOK\n";
    EXPECT_EQ(board.ask("version?\n"), expected);
    EXPECT_EQ(board.ask("!07_V_&\n"), expected);

    EXPECT_EQ(fpga.gpio.events(),
              (std::vector<std::string>{"export 14", "export 101", "unexport 101", "unexport 14"}));
    EXPECT_EQ(fpga.gpio.pinAtUnexport(101).direction, "out");
    EXPECT_EQ(fpga.gpio.pinAtUnexport(101).value, "101");
    EXPECT_EQ(fpga.gpio.pinAtUnexport(14).direction, "in");
    // A plain file takes no SPI request: the first transfer fails and
    // nothing reaches it.
    EXPECT_EQ(readFile(board.path("/dev/spidev0.0")), "");
    const std::string log = board.daemonStderr();
    EXPECT_NE(log.find("Error while programming FPGA for buffer number 0"), std::string::npos) << log;
    EXPECT_NE(log.find("FAILED programming FPGA"), std::string::npos);
    for (const char *file : pciFiles)
        EXPECT_FALSE(fs::exists(board.path(file))) << file;
}

// Nothing at the bitfile's path, or something there that is not a
// regular file: a directory, or a FIFO that nobody writes (whose open
// would wait for a writer). The board starts, programs nothing, and both
// version commands say there is no bitfile.
TEST(Fpga, WithoutARegularBitfileTheVersionSaysSo)
{
    const std::string bitfilePath = "/home/ydrane/Z540MQX/Z540MQX.bit";
    struct Case {
        const char *name;
        std::function<void(VirtualBoard &)> place;
    };
    const Case cases[] = {
        {"missing", [](VirtualBoard &) {}},
        {"directory", [&](VirtualBoard &board) { fs::create_directories(board.path(bitfilePath)); }},
        {"FIFO", [&](VirtualBoard &board) { board.makeFifo(bitfilePath); }},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        VirtualBoard board;
        c.place(board);
        ASSERT_EQ(board.start(), "HELLO !\r\n");
        const std::string expected = "SV: mx8 1.4 FPGA: bitfile not found\n";
        EXPECT_EQ(board.ask("version?\n", 200, 3000), expected);
        EXPECT_EQ(board.ask("!07_V_&\n", 200, 3000), expected);
        const std::string log = board.daemonStderr();
        EXPECT_NE(log.find("FAILED programming FPGA: cannot read the bitfile"), std::string::npos) << log;
    }
}

// A boot update staged in the board's home: three files over the root.
void stageBootUpdate(VirtualBoard &board)
{
    board.writeBoardFile("/home/ydrane/Z540MQX/kernel/boot/Image", {'I', 'm', 'a', 'g', 'e', 0, 1, 2});
    board.writeBoardFile("/home/ydrane/Z540MQX/kernel/boot/imx8mq-z540.dtb", {'d', 't', 'b'});
    board.writeBoardFile("/home/ydrane/Z540MQX/kernel/etc/z540-kernel", {'6', '\n'});
}

void expectBootUpdateInPlace(VirtualBoard &board)
{
    EXPECT_EQ(readFile(board.path("/boot/Image")), std::string("Image\0\1\2", 8));
    EXPECT_EQ(readFile(board.path("/boot/imx8mq-z540.dtb")), "dtb");
    EXPECT_EQ(readFile(board.path("/etc/z540-kernel")), "6\n");
    EXPECT_FALSE(fs::exists(board.path("/home/ydrane/Z540MQX/kernel")));
    EXPECT_TRUE(fs::exists(board.path("/home/ydrane/Z540MQX")));
}

// "reboot" returns at once, as on a real board, and the reboot stops the
// daemon: it ends there, before anything of the start-up, without
// greeting the controller.
TEST(BootUpdate, CopiesRemovesSyncsRebootsAndEndsWithTheRebootsStop)
{
    VirtualBoard board;
    stageBootUpdate(board);
    board.launch();
    ASSERT_TRUE(eventually([&] { return !board.running(); })) << board.daemonStderr();
    EXPECT_EQ(board.readUntilQuiet(50, 1000), "") << "no greeting from a board that reboots";
    EXPECT_TRUE(WIFEXITED(board.waitStatus()) && WEXITSTATUS(board.waitStatus()) == 0) << board.waitStatus();
    expectBootUpdateInPlace(board);
    EXPECT_EQ(toolsCalled(board), (std::vector<std::string>{"sync", "sync", "reboot"}))
        << "a sync after the copy, one after the removal, and nothing of the start-up";
}

// A reboot that never comes does not keep the board from starting.
TEST(BootUpdate, StartsAfterAllWhenTheRebootDoesNotCome)
{
    VirtualBoard::Options options;
    options.extraToolsDir = VirtualBoard::standinsDir("standins-reboot-ignored");
    VirtualBoard board(options);
    stageBootUpdate(board);
    ASSERT_EQ(board.start(60000), "HELLO !\r\n");
    expectBootUpdateInPlace(board);
    const std::vector<std::string> tools = toolsCalled(board);
    ASSERT_GE(tools.size(), 4u);
    EXPECT_EQ(tools[0], "sync");
    EXPECT_EQ(tools[1], "sync");
    EXPECT_EQ(tools[2], "reboot");
    EXPECT_EQ(tools[3], "nmcli");
    const std::string log = board.daemonStderr();
    EXPECT_NE(log.find("No stop came within 30 s of the reboot: starting"), std::string::npos) << log;
}

void expectBootUpdateStillStaged(VirtualBoard &board)
{
    EXPECT_EQ(readFile(board.path("/home/ydrane/Z540MQX/kernel/boot/Image")), std::string("Image\0\1\2", 8));
    EXPECT_EQ(readFile(board.path("/home/ydrane/Z540MQX/kernel/etc/z540-kernel")), "6\n");
}

// A copy that fails leaves the update staged, says so on the debug port
// and lets the board start without a reboot; the next start copies again.
TEST(BootUpdate, AFailedCopyLeavesTheUpdateStagedAndTheBoardStarts)
{
    VirtualBoard::Options options;
    options.extraToolsDir = VirtualBoard::standinsDir("standins-cp-fails");
    VirtualBoard board(options);
    stageBootUpdate(board);
    for (int start = 1; start <= 2; ++start) {
        SCOPED_TRACE("start " + std::to_string(start));
        ASSERT_EQ(board.start(), "HELLO !\r\n");
        EXPECT_EQ(board.standinCalls("cp").size(), static_cast<size_t>(start)) << "each start tries the copy";
        expectBootUpdateStillStaged(board);
        const std::vector<std::string> tools = toolsCalled(board);
        EXPECT_EQ(std::count(tools.begin(), tools.end(), "reboot"), 0);
        EXPECT_EQ(std::count(tools.begin(), tools.end(), "sync"), 0);
        const std::string debug = board.debugSerial();
        EXPECT_EQ(occurrences(debug, "Boot update not applied: the copy failed (exit status 1); it stays staged "
                                     "for the next start\n"),
                  static_cast<size_t>(start))
            << debug;
        EXPECT_EQ(board.ask("server?\n"), "UDP 239.0.0.1 1234\n");
        board.stop();
    }
    EXPECT_FALSE(fs::exists(board.path("/boot/Image")));
}

// A copy that does not end is ended (here by a stop of the daemon, as
// at its bound): nothing is removed, nothing synced or rebooted, and the
// debug port says so.
TEST(BootUpdate, ACopyThatIsEndedLeavesTheUpdateStaged)
{
    VirtualBoard::Options options;
    options.extraToolsDir = VirtualBoard::standinsDir("standins-cp-hangs");
    VirtualBoard board(options);
    stageBootUpdate(board);
    board.launch();
    ASSERT_TRUE(eventually([&] { return board.standinCalls("cp").size() == 1; })) << board.daemonStderr();
    const long long stopped = monotonicMs();
    kill(board.pid(), SIGTERM);
    ASSERT_TRUE(eventually([&] { return !board.running(); }, VirtualBoard::stopLimitMs)) << board.daemonStderr();
    EXPECT_LE(monotonicMs() - stopped, 5000);
    EXPECT_TRUE(WIFEXITED(board.waitStatus()) && WEXITSTATUS(board.waitStatus()) == 0) << board.waitStatus();
    expectBootUpdateStillStaged(board);
    const std::vector<std::string> tools = toolsCalled(board);
    EXPECT_EQ(std::count(tools.begin(), tools.end(), "reboot"), 0);
    EXPECT_EQ(std::count(tools.begin(), tools.end(), "sync"), 0);
    const std::string debug = board.debugSerial();
    EXPECT_EQ(occurrences(debug, "Boot update not applied: the copy was ended unfinished; it stays staged for "
                                 "the next start\n"),
              1u)
        << debug;
}

} // namespace
