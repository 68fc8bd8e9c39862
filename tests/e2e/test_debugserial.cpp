// The debug serial port writer against the virtual board's debug pty, run
// in the test's own process, which sees the board as the daemon would.

#include "system/system_config.h"
#include "virtualboard.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

namespace {

TEST(DebugSerial, EachCallWritesItsBytesOnly)
{
    VirtualBoard board;
    board.showRootToThisProcess();
    char text[] = "StartSmcroute()\r\n";
    system_config::special_debug(text, 17);
    system_config::special_debug(text, 0);
    char binary[] = {'a', '\0', 'b'};
    system_config::special_debug(binary, 3);
    EXPECT_EQ(board.debugSerial(), std::string("StartSmcroute()\r\n") + std::string(binary, 3));
}

TEST(DebugSerial, MissingPortLosesTheTextQuietly)
{
    VirtualBoard board;
    board.showRootToThisProcess();
    std::filesystem::remove(board.path("/dev/ttymxc0"));
    char text[] = "lost\r\n";
    system_config::special_debug(text, 6);
    EXPECT_FALSE(std::filesystem::exists(board.path("/dev/ttymxc0"))) << "the writer never creates the port";
    EXPECT_EQ(board.debugSerial(), "");
}

} // namespace
