// The controller library as an integrator gets it: the example program of
// the package libz540ctl-dev, compiled and linked with pkg-config's flags
// against the unpacked package alone (not the build tree), asks a virtual
// board on a pty of its own, as on a serial device.

#include "relayedline.h"
#include "virtualboard.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <sys/wait.h>

namespace fs = std::filesystem;

namespace {

// Runs `command` with sh, ended after `boundSeconds`; its exit status, or
// -1 when it did not exit (killed, not run).
int runBounded(const std::string &command, int boundSeconds)
{
    const std::string bounded =
        "timeout -k 5 " + std::to_string(boundSeconds) + " sh -c '" + command + "'";
    const int status = std::system(bounded.c_str());
    return status != -1 && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST(DevPackage, ExampleBuiltWithPkgConfigAsksTheBoard)
{
    VirtualBoard board;
    if (!board.hasNetwork())
        GTEST_SKIP() << VirtualBoard::noNetworkReason();
    const std::string package = Z540_DEV_PACKAGE_FILE;
    ASSERT_TRUE(fs::exists(package)) << package << " is missing: the debian_package test makes it";

    const std::string unpacked = board.workDir() + "/libz540ctl-dev";
    fs::remove_all(unpacked);
    ASSERT_EQ(runBounded("dpkg-deb -x " + package + " " + unpacked, 60), 0);
    const std::string example = unpacked + "/usr/share/doc/libz540ctl-dev/examples/z540ctl-ask.cpp";
    const std::string program = board.workDir() + "/z540ctl-ask";
    const std::string log = board.workDir() + "/z540ctl-ask.log";
    // pkg-config reads the package's z540ctl.pc as if the package were installed at /.
    const std::string pkgConfig = "PKG_CONFIG_SYSROOT_DIR=" + unpacked + " PKG_CONFIG_LIBDIR=" + unpacked +
                                  "/usr/lib/" Z540_LIBRARY_ARCHITECTURE "/pkgconfig pkg-config";
    ASSERT_EQ(runBounded("c++ -std=c++17 -o " + program + " " + example + " $(" + pkgConfig +
                             " --cflags --libs z540ctl) >" + log + " 2>&1",
                         300),
              0)
        << readFile(log);

    fs::create_directories(board.path("/tmp"));
    ASSERT_EQ(board.start(), "HELLO !\r\n");
    RelayedLine line(board.commandMasterFd());
    ASSERT_FALSE(line.device().empty());
    const std::string output = board.workDir() + "/z540ctl-ask.out";
    EXPECT_EQ(runBounded(program + " " + line.device() + " >" + output + " 2>&1", 60), 0) << readFile(output);
    EXPECT_EQ(readFile(output), "software: mx8 " Z540_VERSION "\n"
                                "FPGA: bitfile not found\n"
                                "stream: UDP 239.0.0.1 1234\n");
}

} // namespace
