// The console's side of the command line on a real pty: how typed lines
// become read windows, and how a reply is waited for.

#include "tools/serialline.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

using Commands = std::vector<std::string>;

TEST(ConsoleFraming, TypedLinesBecomeCommands)
{
    const struct {
        const char *typed;
        Commands commands;
    } cases[] = {
        {"scancur", {"scancur"}},
        {"server=UDP 239.0.0.1 1234;scancur", {"server=UDP 239.0.0.1 1234", "scancur"}},
        {"  play=1 ; ; getpmt?  ", {"play=1", "getpmt?"}},
        {"interface=dhcp\\;vlan_id=20\\;", {"interface=dhcp;vlan_id=20;"}},
        {"a\\0b;\\x41\\\\", {std::string("a\0b", 3), "A\\"}},
        {" ; ", {}},
    };
    for (const auto &c : cases)
        EXPECT_EQ(splitCommands(c.typed), c.commands) << c.typed;
    EXPECT_EQ(windowOf({"scancur"}), "scancur\n");
    EXPECT_EQ(windowOf({"scancur", "streaminfo?", "getnit?"}), std::string("scancur\0streaminfo?\0getnit?\n", 28));
}

class PtyLine : public ::testing::Test {
protected:
    void SetUp() override
    {
        char name[64];
        ASSERT_EQ(openpty(&m_master, &m_slave, name, nullptr, nullptr), 0);
        std::string error;
        ASSERT_TRUE(m_line.open(name, &error)) << error;
    }
    void TearDown() override
    {
        close(m_master);
        close(m_slave);
    }
    // What the board's side receives within `timeoutMs`.
    std::string boardReceives(size_t count, int timeoutMs = 2000)
    {
        std::string got;
        while (got.size() < count) {
            pollfd in{m_master, POLLIN, 0};
            if (poll(&in, 1, timeoutMs) <= 0)
                break;
            char buffer[256];
            const ssize_t n = read(m_master, buffer, sizeof buffer);
            if (n <= 0)
                break;
            got.append(buffer, size_t(n));
        }
        return got;
    }
    void boardSends(const std::string &bytes) { ASSERT_EQ(write(m_master, bytes.data(), bytes.size()), ssize_t(bytes.size())); }

    int m_master = -1;
    int m_slave = -1;
    SerialLine m_line;
};

TEST_F(PtyLine, OneWindowOutAndTheWholeReplyBack)
{
    const std::string window("scancur\0streaminfo?\n", 20);
    std::string received;
    std::thread board([&] {
        received = boardReceives(window.size());
        boardSends("<SDT>");
        usleep(100000); // a pause shorter than the quiet time: still the same reply
        boardSends("rest");
    });
    SerialLine::Timing timing;
    timing.quietMs = 250;
    const std::string reply = m_line.exchange({"scancur", "streaminfo?"}, true, timing);
    board.join();
    EXPECT_EQ(received, window);
    EXPECT_EQ(reply, "<SDT>rest");
}

TEST_F(PtyLine, WaitsAreBounded)
{
    SerialLine::Timing timing;
    timing.firstByteMs = 300;
    timing.silentCommandMs = 100;
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(m_line.exchange({"streaminfo?"}, true, timing), "");
    EXPECT_EQ(m_line.exchange({"scancur"}, false, timing), "");
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_GE(took, std::chrono::milliseconds(400));
    EXPECT_EQ(boardReceives(22), "streaminfo?\nscancur\n");

    // A reply that never falls quiet is cut at maxMs.
    timing.maxMs = 500;
    std::thread chatty([&] {
        for (int i = 0; i < 20; ++i) {
            boardSends("x");
            usleep(50000);
        }
    });
    const std::string reply = m_line.read(300, 250, timing.maxMs);
    chatty.join();
    EXPECT_GE(reply.size(), 5u);
    EXPECT_LT(reply.size(), 20u);
}

TEST_F(PtyLine, ReadAvailableTakesWhatCameWithoutWaiting)
{
    EXPECT_EQ(m_line.readAvailable(), "");
    boardSends("debug line\n");
    pollfd in{m_line.fd(), POLLIN, 0};
    ASSERT_EQ(poll(&in, 1, 2000), 1);
    EXPECT_EQ(m_line.readAvailable(), "debug line\n");
}

TEST(ConsoleSerialOpen, ReportsWhatFails)
{
    SerialLine line;
    std::string error;
    EXPECT_FALSE(line.open("/nonexistent/tty", &error));
    EXPECT_NE(error.find("No such file"), std::string::npos) << error;
    EXPECT_FALSE(line.open("/dev/null", &error));
    EXPECT_NE(error.find("not a serial line"), std::string::npos) << error;
}

} // namespace
