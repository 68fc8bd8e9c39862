#include "continuitycount.h"
#include "sectionfields.h"
#include "tsbuilder.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <netinet/in.h>
#include <poll.h>
#include <spawn.h>
#include <string>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

extern char **environ;

namespace {

constexpr uint16_t videoPid = 0x100;
constexpr uint16_t audioPid = 0x200;
constexpr size_t filePackets = 100;
constexpr size_t fullDatagram = 7 * tsPacketSize;
constexpr size_t rtpHeaderSize = 12;
// A loose bound for a run to end in; the runs here take well under a second.
constexpr auto runLimit = std::chrono::seconds(30);

struct Received {
    int exitCode = -1;
    std::vector<Bytes> datagrams;
    std::vector<int> ttls; // the IP TTL of each datagram
    std::chrono::steady_clock::duration elapsed{};
};

// A file of 100 packets, each of its own contents, on two PIDs in turn:
// the even packets on videoPid, the odd ones on audioPid.
class TsSend : public testing::Test {
protected:
    void SetUp() override
    {
        char name[] = "/tmp/tssend-test-XXXXXX";
        m_dir = mkdtemp(name);
        TsBuilder builder;
        for (size_t i = 0; i < filePackets; ++i) {
            Bytes payload(40, static_cast<uint8_t>(i));
            builder.addSection(i % 2 ? audioPid : videoPid,
                               TsBuilder::longSection(0x80, static_cast<uint16_t>(i), 0, 0, 0, payload));
        }
        ASSERT_EQ(builder.packetCount(), filePackets);
        m_file = builder.bytes();
        m_path = m_dir + "/stream.ts";
        ASSERT_TRUE(builder.writeFile(m_path));
    }

    void TearDown() override { std::system(("rm -rf '" + m_dir + "'").c_str()); }

    Bytes filePacket(size_t index) const
    {
        return Bytes(m_file.begin() + index * tsPacketSize, m_file.begin() + (index + 1) * tsPacketSize);
    }

    // Runs tssend with `options` and `m_path`, sending to `group` (or to
    // 127.0.0.1) on a port of a socket of the test, and gathers what comes.
    Received run(const std::vector<std::string> &options, const char *group = nullptr) const
    {
        Received received;
        const int fd = socket(AF_INET, SOCK_DGRAM, 0);
        const int bufferSize = 8 << 20;
        setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &bufferSize, sizeof bufferSize);
        const int on = 1;
        setsockopt(fd, IPPROTO_IP, IP_RECVTTL, &on, sizeof on);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        inet_pton(AF_INET, group ? group : "127.0.0.1", &address.sin_addr);
        if (bind(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) < 0) {
            ADD_FAILURE() << "bind: " << strerror(errno);
            close(fd);
            return received;
        }
        if (group) {
            ip_mreq join{};
            join.imr_multiaddr = address.sin_addr;
            inet_pton(AF_INET, "127.0.0.1", &join.imr_interface);
            EXPECT_EQ(setsockopt(fd, IPPROTO_IP, IP_ADD_MEMBERSHIP, &join, sizeof join), 0) << strerror(errno);
        }
        socklen_t length = sizeof address;
        getsockname(fd, reinterpret_cast<sockaddr *>(&address), &length);
        char text[INET_ADDRSTRLEN];
        inet_ntop(AF_INET, &address.sin_addr, text, sizeof text);

        std::vector<std::string> args{"tssend"};
        args.insert(args.end(), options.begin(), options.end());
        args.push_back(m_path);
        args.push_back(std::string(text) + ":" + std::to_string(ntohs(address.sin_port)));
        std::vector<char *> argv;
        for (std::string &arg : args)
            argv.push_back(arg.data());
        argv.push_back(nullptr);

        const auto start = std::chrono::steady_clock::now();
        pid_t pid = -1;
        if (posix_spawn(&pid, TSSEND_PROGRAM, nullptr, nullptr, argv.data(), environ) != 0) {
            ADD_FAILURE() << "cannot start " << TSSEND_PROGRAM;
            close(fd);
            return received;
        }
        bool exited = false;
        int status = 0;
        // Reads until tssend has ended and nothing more is queued.
        for (;;) {
            pollfd readable{fd, POLLIN, 0};
            if (poll(&readable, 1, exited ? 200 : 20) > 0) {
                receiveOne(fd, &received);
                continue;
            }
            if (exited)
                break;
            exited = waitpid(pid, &status, WNOHANG) == pid;
            if (exited)
                received.elapsed = std::chrono::steady_clock::now() - start;
            else if (std::chrono::steady_clock::now() - start > runLimit) {
                ADD_FAILURE() << "tssend still running after " << runLimit.count() << " s";
                kill(pid, SIGKILL);
            }
        }
        close(fd);
        received.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        return received;
    }

    static void receiveOne(int fd, Received *received)
    {
        Bytes datagram(65536);
        char control[CMSG_SPACE(sizeof(int))];
        iovec io{datagram.data(), datagram.size()};
        msghdr message{};
        message.msg_iov = &io;
        message.msg_iovlen = 1;
        message.msg_control = control;
        message.msg_controllen = sizeof control;
        const ssize_t size = recvmsg(fd, &message, 0);
        if (size < 0)
            return;
        datagram.resize(static_cast<size_t>(size));
        received->datagrams.push_back(datagram);
        int ttl = -1;
        for (cmsghdr *c = CMSG_FIRSTHDR(&message); c; c = CMSG_NXTHDR(&message, c))
            if (c->cmsg_level == IPPROTO_IP && c->cmsg_type == IP_TTL)
                memcpy(&ttl, CMSG_DATA(c), sizeof ttl);
        received->ttls.push_back(ttl);
    }

    std::string m_dir;
    std::string m_path;
    Bytes m_file;
};

Bytes joined(const std::vector<Bytes> &datagrams, size_t skip = 0)
{
    Bytes all;
    for (const Bytes &datagram : datagrams)
        all.insert(all.end(), datagram.begin() + static_cast<std::ptrdiff_t>(skip), datagram.end());
    return all;
}

std::vector<size_t> sizes(const std::vector<Bytes> &datagrams)
{
    std::vector<size_t> out;
    for (const Bytes &datagram : datagrams)
        out.push_back(datagram.size());
    return out;
}

std::vector<size_t> repeated(size_t count, size_t size, std::vector<size_t> tail = {})
{
    std::vector<size_t> out(count, size);
    out.insert(out.end(), tail.begin(), tail.end());
    return out;
}

TEST_F(TsSend, SendsTheFileOnceInDatagramsOfWholePackets)
{
    const struct {
        const char *name;
        std::vector<std::string> options;
        std::vector<size_t> datagramSizes;
        std::vector<size_t> droppedPackets; // of the file, from 0
    } cases[] = {
        {"seven packets a datagram", {"--rate", "2000"}, repeated(14, fullDatagram, {2 * tsPacketSize}), {}},
        {"three packets a datagram", {"--rate", "2000", "--packets", "3"}, repeated(33, 564, {188}), {}},
        // The 10th, 20th ... packet of videoPid, the even packets of the file.
        {"every tenth packet of one PID left out",
         {"--rate", "2000", "--drop-every", "10", "--drop-pid", "0x100"},
         {1316, 1316, 1128, 1316, 1316, 1128, 1316, 1316, 1128, 1316, 1316, 1128, 1316, 1316, 188},
         {18, 38, 58, 78, 98}},
        {"every 30th packet of any PID left out",
         {"--rate", "2000", "--drop-every", "30"},
         {1316, 1316, 1316, 1316, 1128, 1316, 1316, 1316, 1128, 1316, 1316, 1316, 1128, 1316, 376},
         {29, 59, 89}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        const Received received = run(c.options);
        EXPECT_EQ(received.exitCode, 0);
        EXPECT_EQ(sizes(received.datagrams), c.datagramSizes);
        Bytes expected;
        for (size_t i = 0; i < filePackets; ++i)
            if (std::find(c.droppedPackets.begin(), c.droppedPackets.end(), i) == c.droppedPackets.end()) {
                const Bytes packet = filePacket(i);
                expected.insert(expected.end(), packet.begin(), packet.end());
            }
        EXPECT_EQ(joined(received.datagrams), expected);
    }
}

TEST_F(TsSend, AForeignDatagramGoesOutAfterTheNamedOne)
{
    const Bytes foreign(1315, 0x55);
    const std::string path = m_dir + "/foreign.bin";
    std::ofstream(path, std::ios::binary)
        .write(reinterpret_cast<const char *>(foreign.data()), static_cast<std::streamsize>(foreign.size()));
    const Received received = run({"--rate", "2000", "--foreign", path, "--foreign-after", "3"});
    EXPECT_EQ(received.exitCode, 0);
    std::vector<size_t> expectedSizes = repeated(3, fullDatagram, {foreign.size()});
    const std::vector<size_t> rest = repeated(11, fullDatagram, {2 * tsPacketSize});
    expectedSizes.insert(expectedSizes.end(), rest.begin(), rest.end());
    EXPECT_EQ(sizes(received.datagrams), expectedSizes);
    Bytes expected(m_file.begin(), m_file.begin() + 3 * fullDatagram);
    expected.insert(expected.end(), foreign.begin(), foreign.end());
    expected.insert(expected.end(), m_file.begin() + 3 * fullDatagram, m_file.end());
    EXPECT_EQ(joined(received.datagrams), expected);
}

TEST_F(TsSend, RtpHeaderCountsDatagramsAndTime)
{
    const Received received = run({"--rtp", "--rate", "1000"});
    EXPECT_EQ(received.exitCode, 0);
    ASSERT_EQ(received.datagrams.size(), 15u);
    EXPECT_EQ(joined(received.datagrams, rtpHeaderSize), m_file);
    auto field16 = [](const Bytes &d, size_t at) { return static_cast<uint16_t>((d[at] << 8) | d[at + 1]); };
    auto field32 = [&](const Bytes &d, size_t at) { return uint32_t(field16(d, at)) << 16 | field16(d, at + 2); };
    const Bytes &first = received.datagrams.front();
    for (size_t i = 0; i < received.datagrams.size(); ++i) {
        const Bytes &d = received.datagrams[i];
        SCOPED_TRACE("datagram " + std::to_string(i));
        ASSERT_GT(d.size(), rtpHeaderSize);
        EXPECT_EQ(d[0], 0x80); // version 2, no padding, extension or CSRC
        EXPECT_EQ(d[1], 33);   // no marker, MP2T
        EXPECT_EQ(static_cast<uint16_t>(field16(d, 2) - field16(first, 2)), i);
        EXPECT_EQ(field32(d, 4) - field32(first, 4), 90 * i); // 90 kHz at 1000 datagrams a second
        EXPECT_EQ(field32(d, 8), field32(first, 8));
    }
}

// The file's 50 packets a PID leave each PID's counter at 1 where the file
// ends: the next pass goes on from there, and only what is dropped breaks it.
TEST_F(TsSend, LoopStartsEachPassFromTheFirstPacketWithTheCountersRunningOn)
{
    const struct {
        const char *name;
        std::vector<std::string> options;
        size_t datagrams;
        size_t breaks;
    } cases[] = {
        {"every packet sent, three passes", {}, 45, 0},
        // The datagram of a fourth pass shows the last pass's last gap.
        {"every tenth packet of one PID left out, 5 a pass",
         {"--drop-every", "10", "--drop-pid", "0x100"}, 46, 15},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> options{"--loop", "--count", std::to_string(c.datagrams), "--rate", "2000"};
        options.insert(options.end(), c.options.begin(), c.options.end());
        const Received received = run(options);
        EXPECT_EQ(received.exitCode, 0);
        ASSERT_EQ(received.datagrams.size(), c.datagrams);
        const Bytes all = joined(received.datagrams);
        EXPECT_EQ(continuityBreaks(all), c.breaks);
        if (!c.options.empty())
            continue;
        // Each pass is the file again, but for the counters.
        ASSERT_EQ(all.size(), 3 * m_file.size());
        for (size_t at = 0; at < all.size(); at += tsPacketSize) {
            Bytes sent(all.begin() + static_cast<std::ptrdiff_t>(at), all.begin() + static_cast<std::ptrdiff_t>(at + tsPacketSize));
            Bytes original = filePacket(at / tsPacketSize % filePackets);
            sent[3] &= 0xF0;
            original[3] &= 0xF0;
            ASSERT_EQ(sent, original) << "packet " << at / tsPacketSize;
        }
    }
}

TEST_F(TsSend, SecondsLimitSendsTheDatagramsDueInIt)
{
    const Received received = run({"--loop", "--seconds", "0.25", "--rate", "200"});
    EXPECT_EQ(received.exitCode, 0);
    EXPECT_EQ(received.datagrams.size(), 50u);
    EXPECT_LT(received.elapsed, std::chrono::seconds(10));
}

TEST_F(TsSend, MulticastGoesOutOnTheChosenInterfaceWithItsTtl)
{
    for (const char *iface : {"lo", "127.0.0.1"}) {
        SCOPED_TRACE(iface);
        const Received received = run({"--rate", "2000", "--ttl", "3", "--iface", iface}, "239.254.40.7");
        EXPECT_EQ(received.exitCode, 0);
        EXPECT_EQ(joined(received.datagrams), m_file);
        EXPECT_EQ(received.ttls, std::vector<int>(15, 3));
    }
}

TEST_F(TsSend, RefusesWhatItCannotDo)
{
    const std::string partial = m_dir + "/partial.ts";
    std::system(("head -c 1000 '" + m_path + "' > '" + partial + "'").c_str());
    const std::vector<std::vector<std::string>> cases = {
        {"--rate", "0"},
        {"--packets", "0"},
        {"--packets", "x"},
        {"--drop-every", "0"},
        {"--drop-pid", "0x100"}, // without --drop-every
        {"--drop-every", "5", "--drop-pid", "8192"},
        {"--ttl", "256"},
        {"--foreign-after", "3"}, // without --foreign
        {"--foreign", "/nonexistent/foreign.bin", "--foreign-after", "3"},
        {"--iface", "no-such-if0"},
        {"--seconds", "-1"},
        {"--no-such-option"},
    };
    for (const auto &options : cases) {
        SCOPED_TRACE(options.front());
        const Received received = run(options);
        EXPECT_EQ(received.exitCode, 1);
        EXPECT_TRUE(received.datagrams.empty());
    }
    for (const char *file : {"/nonexistent/stream.ts", partial.c_str()}) {
        SCOPED_TRACE(file);
        const pid_t pid = fork();
        if (pid == 0) {
            execl(TSSEND_PROGRAM, "tssend", file, "127.0.0.1:9", static_cast<char *>(nullptr));
            _exit(127);
        }
        int status = 0;
        waitpid(pid, &status, 0);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1);
    }
    for (const char *destination : {"127.0.0.1", "127.0.0.1:0", "localhost:1234", "127.0.0.1:70000"}) {
        SCOPED_TRACE(destination);
        const pid_t pid = fork();
        if (pid == 0) {
            execl(TSSEND_PROGRAM, "tssend", m_path.c_str(), destination, static_cast<char *>(nullptr));
            _exit(127);
        }
        int status = 0;
        waitpid(pid, &status, 0);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1);
    }
}

} // namespace
