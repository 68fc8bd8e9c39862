// The controller library on a real pty, the test playing the board: what
// goes out for a call, how its reply is waited for, and the outcomes of
// an update that the virtual board cannot be made to give.

#include "client/controller.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <poll.h>
#include <pty.h>
#include <string>
#include <thread>
#include <unistd.h>

namespace {

using z540ctl::Error;
using z540ctl::UpdateOutcome;

const std::string fenceAnswer = "UDP 239.0.0.1 1234\n";

class ControllerOnPty : public ::testing::Test {
protected:
    void SetUp() override
    {
        char name[64];
        ASSERT_EQ(openpty(&m_master, &m_slave, name, nullptr, nullptr), 0);
        std::string error;
        ASSERT_TRUE(m_controller.open(name, &error)) << error;
    }
    void TearDown() override
    {
        if (m_board.joinable())
            m_board.join();
        close(m_master);
        close(m_slave);
    }
    // Reads on the board's side until `done` holds or `timeoutMs` passed.
    std::string boardReceives(const std::function<bool(const std::string &)> &done, int timeoutMs = 5000)
    {
        std::string got;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
        while (!done(got) && std::chrono::steady_clock::now() < deadline) {
            pollfd in{m_master, POLLIN, 0};
            if (poll(&in, 1, 50) <= 0)
                continue;
            char buffer[4096];
            const ssize_t n = read(m_master, buffer, sizeof buffer);
            if (n > 0)
                got.append(buffer, size_t(n));
        }
        return got;
    }
    std::string boardReceives(size_t count) { return boardReceives([count](const std::string &got) { return got.size() >= count; }); }
    void boardSends(const std::string &bytes) { ASSERT_EQ(write(m_master, bytes.data(), bytes.size()), ssize_t(bytes.size())); }
    // The board answers `command`'s window with `reply` once it has come.
    void boardAnswers(const std::string &window, const std::string &reply)
    {
        m_board = std::thread([=] {
            m_received = boardReceives(window.size());
            boardSends(reply);
        });
    }

    int m_master = -1;
    int m_slave = -1;
    z540ctl::Controller m_controller;
    std::thread m_board;
    std::string m_received;
};

TEST_F(ControllerOnPty, SilentCommandsReturnWhenTheFenceIsAnswered)
{
    // The call ends with the fence's answer: what comes later is not its reply.
    m_board = std::thread([&] {
        m_received = boardReceives(16);
        boardSends(fenceAnswer);
        usleep(2000000);
        boardSends("HELLO !\r\n");
    });
    EXPECT_EQ(m_controller.scancur().error, Error::none);
    m_board.join();
    EXPECT_EQ(m_received, std::string("scancur\0server?\n", 16));
    EXPECT_EQ(m_controller.takeUnasked(), "HELLO !\r\n");

    // Unasked bytes before a call are kept apart from its reply.
    boardSends("HELLO !\r\n");
    usleep(50000);
    boardAnswers("server?\n", fenceAnswer);
    const auto server = m_controller.server();
    m_board.join();
    EXPECT_EQ(server.error, Error::none);
    EXPECT_EQ(server.value.address, "239.0.0.1");
    EXPECT_EQ(m_controller.takeUnasked(), "HELLO !\r\n");
}

TEST_F(ControllerOnPty, ArgumentsTheDaemonWouldMisreadAreNotSent)
{
    z540ctl::Server server;
    server.protocol = "UDP";
    server.address = "239.0.0.1 5";
    server.port = 1234;
    EXPECT_EQ(m_controller.setServer(server).error, Error::refused);
    server.address = "239.0.0.1";
    server.port = 70000;
    EXPECT_EQ(m_controller.setServer(server).error, Error::refused);
    server.port = 1234;
    server.protocol = "TCP";
    EXPECT_EQ(m_controller.setServer(server).error, Error::refused);
    z540ctl::InterfaceSetting setting;
    setting.dhcp = false;
    setting.address = "10.0.0.1;vlan_id=3";
    setting.netmask = "255.0.0.0";
    EXPECT_EQ(m_controller.setInterface(setting).error, Error::refused);
    EXPECT_EQ(m_controller.ebsPlay(256).error, Error::refused);
    EXPECT_EQ(m_controller.shell(std::string("ls\0rm", 5)).error, Error::refused);
    z540ctl::DabFrame frame{};
    EXPECT_EQ(m_controller.dabFrame(frame).error, Error::refused);
    EXPECT_EQ(m_controller.update(std::string(32 * 1024 * 1024 + 1, 'x')).outcome, UpdateOutcome::sizeRefused);
    EXPECT_EQ(boardReceives([](const std::string &) { return false; }, 300), "") << "nothing went out";
}

TEST_F(ControllerOnPty, ArgumentsAsTheDaemonReadsThem)
{
    z540ctl::InterfaceSetting setting;
    setting.vlanId = 20;
    setting.ethtool = "-s eth0 speed 100";
    const std::string dhcpWindow = std::string("interface=dhcp;vlan_id=20;ethtool -s eth0 speed 100;\0server?\n", 61);
    boardAnswers(dhcpWindow, fenceAnswer);
    EXPECT_EQ(m_controller.setInterface(setting).error, Error::none);
    m_board.join();
    EXPECT_EQ(m_received, dhcpWindow);

    z540ctl::Server server{"UDP_T2MI", "239.0.0.3", 1234, 4096, 0};
    const std::string serverWindow = std::string("server=UDP_T2MI 239.0.0.3 1234 4096 0\0server?\n", 46);
    boardAnswers(serverWindow, "UDP_T2MI 239.0.0.3 1234\n");
    EXPECT_EQ(m_controller.setServer(server).error, Error::none);
    m_board.join();
    EXPECT_EQ(m_received, serverWindow);

    boardAnswers("!0C_D_IX:0A\n", "*0C_d.SX");
    EXPECT_EQ(m_controller.ebsPlay(10).error, Error::none);
    m_board.join();
    EXPECT_EQ(m_received, "!0C_D_IX:0A\n");
}

TEST_F(ControllerOnPty, SeveralCommandsInOneWindowOf640BytesAtMost)
{
    const std::string both = std::string("server=UDP 10.1.1.1 5000\0interface?\0server?\n", 44);
    boardAnswers(both, "10.0.0.1 255.0.0.0\nUDP 10.1.1.1 5000\n");
    const auto reply = m_controller.window({"server=UDP 10.1.1.1 5000", "interface?"});
    m_board.join();
    EXPECT_EQ(m_received, both);
    EXPECT_EQ(reply.error, Error::none);
    EXPECT_EQ(reply.value, "10.0.0.1 255.0.0.0\n") << "the fence's answer is not the reply";

    // The longest window: the command, a zero byte, "server?" and "\n".
    const std::string longest(640 - 9, 'x');
    boardAnswers(longest + std::string("\0server?\n", 9), fenceAnswer);
    EXPECT_EQ(m_controller.window({longest}).error, Error::nothing);
    m_board.join();
    EXPECT_EQ(m_received.size(), 640u);
    EXPECT_EQ(m_controller.window({longest + "x"}).error, Error::refused);
    EXPECT_EQ(m_controller.window({"a", std::string("b\0c", 3)}).error, Error::refused);
    EXPECT_EQ(m_controller.window({"scancur", "server?"}).error, Error::refused);
    EXPECT_EQ(m_controller.shell(std::string(700, 'x')).error, Error::refused);
    EXPECT_EQ(boardReceives([](const std::string &) { return false; }, 300), "") << "nothing went out";
}

TEST_F(ControllerOnPty, RepliesThatDoNotComeOrDoNotFit)
{
    // Nothing at all: the bound ends the call.
    EXPECT_EQ(m_controller.version(false, 300).error, Error::noReply);
    boardReceives(9);
    // A reply that begins and stops.
    boardAnswers("version?\n", "SV: mx8");
    EXPECT_EQ(m_controller.version(false, 500).error, Error::incomplete);
    m_board.join();
    // Bytes that are no reply of this command.
    boardAnswers("!07_A_&\n", "*17_a.FL:02_NS:zz$_DS:00");
    EXPECT_EQ(m_controller.ebsStatus().error, Error::malformed);
    m_board.join();
    boardAnswers(std::string("streaminfo?\0server?\n", 20), "garbage\n");
    EXPECT_EQ(m_controller.streamInfo().error, Error::malformed);
    m_board.join();
    // A state without a reply: the fence answers alone.
    boardAnswers(std::string("getpmt?\0server?\n", 16), fenceAnswer);
    EXPECT_EQ(m_controller.pmt().error, Error::nothing);
    m_board.join();
    boardAnswers("getethernetmes?\n", "not connected\n");
    EXPECT_EQ(m_controller.measurement().error, Error::notConnected);
    m_board.join();
}

TEST_F(ControllerOnPty, UpdateOutcomes)
{
    z540ctl::UpdateOptions fast;
    fast.bytesPerSecond = 0;
    fast.waitingMs = 300;
    fast.installMs = 500;

    // No "waiting update": nothing but the command went out.
    EXPECT_EQ(m_controller.update("abc", fast).outcome, UpdateOutcome::noWaiting);
    EXPECT_EQ(boardReceives([](const std::string &) { return false; }, 300), "update 3\n");

    // The package, its CRC least significant byte first, then the query
    // whose answer tells that the board is done: "update ok" before it.
    const std::string package = "123456789";
    const std::string transfer = package + "\xe7\xe6\x76\x03" + "server?\n";
    for (const bool installs : {true, false}) {
        m_board = std::thread([&] {
            boardReceives(9);
            boardSends("waiting update\n");
            m_received = boardReceives(transfer.size());
            boardSends((installs ? "update ok\n" : "") + fenceAnswer);
        });
        const z540ctl::UpdateResult result = m_controller.update(package, fast);
        m_board.join();
        EXPECT_EQ(m_received, transfer);
        EXPECT_EQ(result.outcome, installs ? UpdateOutcome::installed : UpdateOutcome::notInstalled);
        EXPECT_EQ(result.bytesSent, package.size());
    }

    // The board takes the package and says nothing within the bound.
    m_board = std::thread([&] {
        boardReceives(9);
        boardSends("waiting update\n");
        boardReceives(transfer.size());
    });
    EXPECT_EQ(m_controller.update(package, fast).outcome, UpdateOutcome::timedOut);
}

// The transfer keeps to its pace: 2400 bytes at 12000 bytes a second take
// about 0.2 s, however fast the line takes them (a bound from below, which
// a loaded machine only lengthens).
TEST_F(ControllerOnPty, UpdateKeepsToItsPace)
{
    z540ctl::UpdateOptions paced;
    paced.bytesPerSecond = 12000;
    paced.installMs = 5000;
    const std::string package(2400 - 4, 'p');
    std::chrono::steady_clock::time_point waitingSent, lastByte;
    m_board = std::thread([&] {
        boardReceives(12);
        waitingSent = std::chrono::steady_clock::now(); // the transfer begins after this
        boardSends("waiting update\n");
        m_received = boardReceives(package.size() + 4);
        lastByte = std::chrono::steady_clock::now();
        if (m_received.find("server?\n") == std::string::npos)
            m_received += boardReceives([](const std::string &got) { return got.find('\n') != std::string::npos; });
        boardSends(fenceAnswer);
    });
    EXPECT_EQ(m_controller.update(package, paced).outcome, UpdateOutcome::notInstalled);
    m_board.join();
    EXPECT_EQ(m_received.substr(0, package.size()), package);
    // The last piece, 2304 bytes in, goes out 192 ms after the first.
    EXPECT_GE(lastByte - waitingSent, std::chrono::milliseconds(190));
}

// A line that stops taking bytes ends the transfer at the stall bound,
// before the board's own 10 s gap, and says how far it got.
TEST_F(ControllerOnPty, UpdateOnAStalledLineEnds)
{
    z540ctl::UpdateOptions unpaced;
    unpaced.bytesPerSecond = 0;
    unpaced.stallMs = 300;
    const std::string package(4 * 1024 * 1024, 'p');
    m_board = std::thread([&] {
        boardReceives(15);
        boardSends("waiting update\n"); // and reads nothing more
    });
    const z540ctl::UpdateResult result = m_controller.update(package, unpaced);
    m_board.join();
    EXPECT_EQ(result.outcome, UpdateOutcome::lineFailed);
    EXPECT_GT(result.bytesSent, 0u);
    EXPECT_LT(result.bytesSent, package.size());
}

} // namespace
