// The stream measurement on the virtual board: a sender in the network's
// namespace sends a transport stream at a known datagram rate to the
// stream's group, and "getiat?" and "getethernetmes?" must report what was
// sent. The expected values come from the sender's settings, or from the
// test's own computation of the windows over the frames sent.

#include "tspacket.h"
#include "virtualboard.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <numeric>
#include <optional>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

constexpr int tsPacketsPerDatagram = 7;
constexpr int ethernetIpUdpLength = 14 + 20 + 8;
constexpr int rtpHeaderLength = 12;
constexpr uint16_t videoPid = 0x100;
constexpr uint16_t audioPid = 0x101;

#define REQUIRE_NETWORK(board)                                                                                         \
    if (!(board).hasNetwork())                                                                                         \
    GTEST_SKIP() << VirtualBoard::noNetworkReason()

// One TS packet of `pid`, payload only, with counter `cc`.
void appendTsPacket(Bytes &stream, uint16_t pid, uint8_t cc)
{
    stream.push_back(tsSyncByte);
    stream.push_back(static_cast<uint8_t>(pid >> 8));
    stream.push_back(static_cast<uint8_t>(pid));
    stream.push_back(static_cast<uint8_t>(0x10 | (cc & 0x0F)));
    stream.insert(stream.end(), tsPacketSize - tsHeaderSize, tsStuffingByte);
}

// 112 packets, in each group of seven five video, one audio and one null
// packet: every PID has a multiple of 16 packets, so the counters run on
// without a break when the stream is sent again from its start.
Bytes loopableStream()
{
    Bytes stream;
    uint8_t videoCc = 0, audioCc = 0, nullCc = 0;
    for (int group = 0; group < 16; ++group) {
        for (int i = 0; i < 5; ++i)
            appendTsPacket(stream, videoPid, videoCc++);
        appendTsPacket(stream, audioPid, audioCc++);
        appendTsPacket(stream, tsNullPid, nullCc++);
    }
    return stream;
}

std::string writeStream(const VirtualBoard &board)
{
    const std::string path = board.workDir() + "/loopable.ts";
    const Bytes stream = loopableStream();
    std::ofstream(path, std::ios::binary)
        .write(reinterpret_cast<const char *>(stream.data()), static_cast<std::streamsize>(stream.size()));
    return path;
}

struct Sender {
    std::string group;
    int port = 5000;
    bool rtp = false;
    double rate = 200; // datagrams per second
    std::vector<std::string> extra; // further tssend options
};

void startSender(VirtualBoard &board, const std::string &stream, const Sender &sender)
{
    std::vector<std::string> arguments{"--loop", "--rate", std::to_string(sender.rate), "--iface", "peer0"};
    if (sender.rtp)
        arguments.push_back("--rtp");
    arguments.insert(arguments.end(), sender.extra.begin(), sender.extra.end());
    arguments.push_back(stream);
    arguments.push_back(sender.group + ":" + std::to_string(sender.port));
    board.startInPeer(Z540_TSSEND, arguments);
}

// Bits per second on the wire of a stream of full datagrams.
double wireBitRate(const Sender &sender)
{
    const int frame = ethernetIpUdpLength + (sender.rtp ? rtpHeaderLength : 0) + tsPacketsPerDatagram * 188;
    return frame * 8.0 * sender.rate;
}

using Results = std::array<int32_t, 7>;

// The 28 bytes of "getethernetmes?", or nothing when the reply is not 28 bytes.
std::optional<Results> parseResults(const std::string &reply)
{
    if (reply.size() != 28)
        return std::nullopt;
    Results results{};
    for (size_t i = 0; i < results.size(); ++i) {
        uint32_t word = 0;
        for (int byte = 3; byte >= 0; --byte)
            word = (word << 8) | static_cast<uint8_t>(reply[i * 4 + byte]);
        results[i] = static_cast<int32_t>(word);
    }
    return results;
}

std::optional<Results> measure(VirtualBoard &board) { return parseResults(board.ask("getethernetmes?\n")); }

// The values of a "getiat?" reply, each "%lld;"; a malformed reply fails the test.
std::vector<long long> parseIats(const std::string &reply)
{
    std::vector<long long> values;
    size_t at = 0;
    while (at < reply.size()) {
        const size_t end = reply.find(';', at);
        if (end == std::string::npos) {
            ADD_FAILURE() << "an inter-arrival time without its ';' at byte " << at << " of " << reply.size();
            break;
        }
        const std::string number = reply.substr(at, end - at);
        char *last = nullptr;
        const long long value = std::strtoll(number.c_str(), &last, 10);
        if (number.empty() || *last != '\0' || number != std::to_string(value)) {
            ADD_FAILURE() << "not a decimal integer: '" << number << "'";
            break;
        }
        values.push_back(value);
        at = end + 1;
    }
    return values;
}

// Silence is a reply here (no records yet): waits only a second for it to begin.
std::vector<long long> iats(VirtualBoard &board) { return parseIats(board.ask("getiat?\n", 200, 1000)); }

bool within(double value, double expected, double fraction)
{
    return value >= expected * (1 - fraction) && value <= expected * (1 + fraction);
}

std::string results(const std::optional<Results> &r)
{
    if (!r)
        return "no 28-byte reply";
    std::string text;
    for (int32_t value : *r)
        text += std::to_string(value) + " ";
    return text;
}

const std::string staleReply = std::string(24, '\0') + std::string("\x0a\0\0\0", 4);

// The senders keep absolute deadlines: on a busy machine a datagram sent
// late is followed by a short gap, so the records' mean, not each of them,
// is a sender's pace.
double meanSpacing(std::vector<long long>::const_iterator from, std::vector<long long>::const_iterator to)
{
    return from == to ? 0 : std::accumulate(from, to, 0.0) / static_cast<double>(to - from);
}

// The mean of the captured spacings once a hundred are there. The first
// datagram of a capture has no record: nothing came before it.
double meanIat(VirtualBoard &board)
{
    std::vector<long long> values;
    eventually([&] { return (values = iats(board)).size() >= 100; });
    return meanSpacing(values.begin(), values.end());
}

// Waits for a window measured on the sender's steady stream: fresh, its
// bit rate within 5 % of the sender's wire rate, and a delay factor of a
// buffer drained at that rate: about one spacing, here taken as under
// 100 ms.
bool settled(const std::optional<Results> &r, const Sender &sender)
{
    return r && (*r)[0] == 1 && within((*r)[1], wireBitRate(sender), 0.05) && (*r)[2] < 100;
}

std::optional<Results> settledResults(VirtualBoard &board, const Sender &sender)
{
    std::optional<Results> r;
    eventually([&] { return settled(r = measure(board), sender); });
    return r;
}

struct StreamCase {
    const char *name;
    const char *protocol;
    Sender sender;
};

void PrintTo(const StreamCase &c, std::ostream *out) { *out << c.name; }

class StreamMeasurement : public ::testing::TestWithParam<StreamCase> {};

TEST_P(StreamMeasurement, ReportsTheSendersSpacingAndRate)
{
    const StreamCase &c = GetParam();
    VirtualBoard board;
    REQUIRE_NETWORK(board);
    ASSERT_EQ(board.start(), "HELLO !\r\n");
    const std::string stream = writeStream(board);
    EXPECT_EQ(board.silence(std::string("server=") + c.protocol + " " + c.sender.group + " " +
                            std::to_string(c.sender.port) + "\n"),
              "");
    EXPECT_EQ(board.silence("getiat?\n"), "") << "the request that starts the capture has no records yet";
    // The capture starts on its own thread: its line may come a little later.
    ASSERT_TRUE(eventually([&] {
        return board.daemonStderr().find("------------------pcap start output ------------------") != std::string::npos;
    })) << board.daemonStderr();
    startSender(board, stream, c.sender);

    const double spacingMicros = 1e6 / c.sender.rate;
    EXPECT_TRUE(within(meanIat(board), spacingMicros, 0.10)) << spacingMicros;

    const std::optional<Results> r = settledResults(board, c.sender);
    ASSERT_TRUE(r && (*r)[0] == 1 && within((*r)[1], wireBitRate(c.sender), 0.05))
        << results(r) << " wanted a bit rate of " << wireBitRate(c.sender);
    EXPECT_TRUE((*r)[2] >= 1 && (*r)[2] < 100) << "delay factor " << (*r)[2];
    EXPECT_EQ((*r)[3], 0) << "discontinuities";
    EXPECT_EQ((*r)[4], 188);
    EXPECT_EQ((*r)[5], tsPacketsPerDatagram);
    EXPECT_EQ((*r)[6], 10);
}

INSTANTIATE_TEST_SUITE_P(Carriages, StreamMeasurement,
                         ::testing::Values(StreamCase{"Udp", "UDP", Sender{"239.10.1.1", 5000, false, 200, {}}},
                                           StreamCase{"Rtp", "RTP", Sender{"239.10.1.2", 5004, true, 250, {}}}),
                         [](const ::testing::TestParamInfo<StreamCase> &info) { return info.param.name; });

TEST(StreamMeasurement, CountsTheDroppedPacketsAsDiscontinuities)
{
    VirtualBoard board;
    REQUIRE_NETWORK(board);
    ASSERT_EQ(board.start(), "HELLO !\r\n");
    const std::string stream = writeStream(board);
    EXPECT_EQ(board.silence("server=UDP 239.10.1.3 5000\n"), "");
    EXPECT_EQ(board.ask("getethernetmes?\n"), staleReply) << "starts the capture";
    // Five video packets in seven at 200 datagrams a second: 1000 video
    // packets a second, one in 20 of them left out: 50 a second.
    const Sender sender{"239.10.1.3", 5000, false, 200, {"--drop-every", "20", "--drop-pid", "0x100"}};
    startSender(board, stream, sender);

    std::optional<Results> r;
    EXPECT_TRUE(eventually([&] {
        r = measure(board);
        return r && (*r)[0] == 1 && (*r)[3] >= 40 && (*r)[3] <= 60;
    })) << results(r);
}

TEST(StreamMeasurement, ReportsZerosOnceTheStreamHasStopped)
{
    VirtualBoard board;
    REQUIRE_NETWORK(board);
    ASSERT_EQ(board.start(), "HELLO !\r\n");
    const std::string stream = writeStream(board);
    EXPECT_EQ(board.silence("server=UDP 239.10.1.4 5000\n"), "");
    EXPECT_EQ(board.ask("getethernetmes?\n"), staleReply) << "nothing received yet";
    const Sender sender{"239.10.1.4", 5000, false, 200, {"--count", "600"}};
    startSender(board, stream, sender);

    std::optional<Results> r = settledResults(board, sender);
    ASSERT_TRUE(r && (*r)[0] == 1) << results(r);
    const std::string peerLog = board.workDir() + "/peer.log";
    ASSERT_TRUE(eventually([&] { return readFile(peerLog).find("tssend: 600 datagrams") != std::string::npos; }))
        << readFile(peerLog);
    EXPECT_TRUE(eventually([&] { return board.ask("getethernetmes?\n") == staleReply; }));
    EXPECT_EQ(board.ask("getethernetmes?\n"), staleReply);
}

TEST(StreamMeasurement, CableOutIsNotConnectedAndTheMeasurementComesBack)
{
    VirtualBoard board;
    REQUIRE_NETWORK(board);
    ASSERT_EQ(board.start(), "HELLO !\r\n");
    const std::string stream = writeStream(board);
    EXPECT_EQ(board.silence("server=UDP 239.10.1.5 5000\n"), "");
    EXPECT_EQ(board.silence("getiat?\n"), "");
    const Sender sender{"239.10.1.5", 5000, false, 200, {}};
    startSender(board, stream, sender);
    std::optional<Results> r = settledResults(board, sender);
    ASSERT_TRUE(r && (*r)[0] == 1) << results(r);

    board.unplug();
    EXPECT_TRUE(eventually([&] { return board.ask("getiat?\n") == "not connected\n"; }));
    EXPECT_EQ(board.ask("getethernetmes?\n"), "not connected\n");

    board.plug();
    r = settledResults(board, sender);
    EXPECT_TRUE(r && (*r)[0] == 1) << results(r);
}

TEST(StreamMeasurement, ANewStreamAddressReloadsTheCapture)
{
    VirtualBoard board;
    REQUIRE_NETWORK(board);
    ASSERT_EQ(board.start(), "HELLO !\r\n");
    const std::string stream = writeStream(board);
    const Sender first{"239.10.1.6", 5000, false, 200, {}};
    const Sender second{"239.10.1.7", 5002, false, 400, {}};
    EXPECT_EQ(board.silence("server=UDP 239.10.1.6 5000\n"), "");
    EXPECT_EQ(board.silence("getiat?\n"), "");
    startSender(board, stream, first);
    EXPECT_TRUE(within(meanIat(board), 5000, 0.10));

    // The first sender goes on; the second one sends to the new address.
    EXPECT_EQ(board.silence("server=UDP 239.10.1.7 5002\n"), "");
    EXPECT_EQ(board.silence("getiat?\n"), "") << "the reloaded capture starts without records";
    // On a busy machine the reload's lines may come after the silence.
    const std::string loadLine = "------------------pcap load ------------------";
    size_t secondLoad = std::string::npos;
    ASSERT_TRUE(eventually([&] {
        const std::string log = board.daemonStderr();
        const size_t firstLoad = log.find(loadLine);
        secondLoad = firstLoad == std::string::npos ? firstLoad : log.find(loadLine, firstLoad + 1);
        return secondLoad != std::string::npos;
    })) << board.daemonStderr();
    EXPECT_TRUE(eventually([&] {
        return board.daemonStderr().find("------------------pcap start output ------------------", secondLoad) !=
               std::string::npos;
    })) << board.daemonStderr().substr(secondLoad);
    startSender(board, stream, second);

    EXPECT_TRUE(within(meanIat(board), 2500, 0.10)) << "the new stream's spacing only";
    EXPECT_EQ(board.daemonStderr().find(loadLine, secondLoad + 1), std::string::npos)
        << "loaded once per address, not again for the same one";
    const std::optional<Results> r = settledResults(board, second);
    EXPECT_TRUE(r && within((*r)[1], wireBitRate(second), 0.05)) << results(r) << " wanted " << wireBitRate(second);
}

// A command that stops the measurement, then the stream goes on unseen for
// a while (the 1.5 s the command's silence is checked for), then the
// measurement starts again. The new capture has no packet before it: its
// first spacing is the stream's, and every figure it publishes is that of
// the steady stream (no continuity error where the counters ran on in the
// pause, a delay factor of about a spacing), with none before a window it
// can be computed from.
TEST(StreamMeasurement, ARestartedMeasurementBeginsWithNoPacketBeforeIt)
{
    VirtualBoard board;
    REQUIRE_NETWORK(board);
    ASSERT_EQ(board.start(), "HELLO !\r\n");
    const std::string stream = writeStream(board);
    const Sender sender{"239.10.1.11", 5000, false, 100, {}};
    EXPECT_EQ(board.silence("server=UDP 239.10.1.11 5000\n"), "");
    EXPECT_EQ(board.silence("getiat?\n"), "");
    startSender(board, stream, sender);
    const std::optional<Results> before = settledResults(board, sender);
    ASSERT_TRUE(settled(before, sender)) << results(before);

    const long long steadyGap = static_cast<long long>(1e6 / sender.rate);
    const std::string startLine = "------------------pcap start output ------------------";
    for (const std::string stop : {"PVR_stop", "scancur"}) {
        EXPECT_EQ(board.silence(stop + "\n", 1500), "") << stop;
        const size_t starts = occurrences(board.daemonStderr(), startLine);
        // The request that restarts the capture reads its records after the
        // start's settle: none as a rule, a few on a busy machine.
        std::vector<long long> values = parseIats(board.silence("getiat?\n"));
        ASSERT_TRUE(eventually([&] { return occurrences(board.daemonStderr(), startLine) > starts; }))
            << stop << ": " << board.daemonStderr();

        if (values.empty())
            ASSERT_TRUE(eventually([&] { return !(values = iats(board)).empty(); })) << stop;
        ASSERT_LT(values.size(), 1024u) << stop << ": the capture's first record is still there";
        EXPECT_LE(values.front(), 2 * steadyGap) << stop << ": the first spacing after the restart";

        // Every fresh reply, up to the third, is the steady stream's: its
        // bit rate, no continuity error, and a delay factor far below the
        // pause's (a window carried over or drained at a rate of 0 reads
        // some 800 ms or more; the steady stream about its 10 ms spacing,
        // and a sender that a busy machine holds up for a moment more).
        constexpr int32_t pauseDelayFactorMs = 500;
        int fresh = 0;
        std::optional<Results> r;
        EXPECT_TRUE(eventually([&] {
            r = measure(board);
            if (r && (*r)[0] == 1) {
                ++fresh;
                EXPECT_TRUE(within((*r)[1], wireBitRate(sender), 0.05) && (*r)[2] < pauseDelayFactorMs &&
                            (*r)[3] == 0)
                    << stop << ": fresh reply " << fresh << ": " << results(r);
            }
            return fresh >= 3;
        })) << stop << ": " << results(r);
    }
}

// "server=" stores any text as the stream's address and port; one that
// makes no capture filter is not measured, and answered as a stream that
// brings no packets: the zero record at once, whatever the stream before
// left, and no records.
TEST(StreamMeasurement, AnAddressThatMakesNoFilterIsAnsweredAsNoPackets)
{
    VirtualBoard board;
    REQUIRE_NETWORK(board);
    ASSERT_EQ(board.start(), "HELLO !\r\n");
    const std::string stream = writeStream(board);
    const Sender sender{"239.10.1.10", 5000, false, 200, {}};
    const std::string measured = "server=UDP 239.10.1.10 5000\n";
    EXPECT_EQ(board.silence(measured), "");
    EXPECT_EQ(board.silence("getiat?\n"), "");
    startSender(board, stream, sender);
    std::optional<Results> r = settledResults(board, sender);
    ASSERT_TRUE(r && (*r)[0] == 1) << results(r);

    const struct {
        const char *server;
        const char *diagnostic;
    } unmeasurable[] = {
        {"server=UDP somehost 5000\n", "No capture: the stream address 'somehost' or port '5000'"},
        {"server=UDP 239.10.1.10 50o0\n", "No capture: the stream address '239.10.1.10' or port '50o0'"},
    };
    for (const auto &c : unmeasurable) {
        // The sender goes on to the group the board has joined.
        EXPECT_EQ(board.silence(c.server), "");
        EXPECT_EQ(board.ask("getethernetmes?\n"), staleReply) << c.server;
        EXPECT_EQ(board.silence("getiat?\n"), "") << c.server;
        EXPECT_NE(board.daemonStderr().find(c.diagnostic), std::string::npos) << board.daemonStderr();

        // Back on the stream's address, it is measured again.
        EXPECT_EQ(board.silence(measured), "");
        r = settledResults(board, sender);
        EXPECT_TRUE(r && (*r)[0] == 1) << c.server << ": " << results(r);
        EXPECT_FALSE(iats(board).empty()) << c.server;
    }
}

TEST(StreamMeasurement, GetiatWritesTheNewest1024Records)
{
    VirtualBoard board;
    REQUIRE_NETWORK(board);
    ASSERT_EQ(board.start(), "HELLO !\r\n");
    const std::string stream = writeStream(board);
    EXPECT_EQ(board.silence("server=UDP 239.10.1.8 5000\n"), "");
    EXPECT_EQ(board.silence("getiat?\n"), "");
    startSender(board, stream, Sender{"239.10.1.8", 5000, false, 1000, {}});

    size_t most = 0;
    std::vector<long long> values;
    EXPECT_TRUE(eventually([&] {
        values = iats(board);
        most = std::max(most, values.size());
        return values.size() == 1024;
    })) << values.size();
    for (int again = 0; again < 3; ++again) {
        values = iats(board);
        most = std::max(most, values.size());
    }
    EXPECT_EQ(most, 1024u) << "never more than the newest 1024";
    ASSERT_FALSE(values.empty());
    // More than 1024 datagrams have come: the capture's first record is
    // gone from the newest.
    const double mean = meanSpacing(values.begin(), values.end());
    EXPECT_TRUE(within(mean, 1000, 0.10)) << mean;
}

// A recorded stream replayed by tcpreplay from the network's namespace:
// UDP datagrams of seven TS packets to 239.10.1.9:5000, in bursts of ten
// 4 ms apart with 67 ms between the bursts.
constexpr const char *replayGroup = "239.10.1.9";
constexpr int replayPort = 5000;
constexpr int replayDatagrams = 400;
constexpr int64_t replayFrameLength = ethernetIpUdpLength + tsPacketsPerDatagram * 188;

int64_t replayGap(int datagram) { return datagram % 10 == 0 ? 67000 : 4000; }

void put16(Bytes &out, size_t at, uint16_t value)
{
    out[at] = static_cast<uint8_t>(value >> 8);
    out[at + 1] = static_cast<uint8_t>(value);
}

// Ethernet, IPv4 (checksum filled in) and UDP around `payload`.
Bytes udpFrame(const Bytes &payload)
{
    Bytes frame{0x01, 0x00, 0x5e, 0x0a, 0x01, 0x09, 0x02, 0x00, 0x00, 0x00, 0x00, 0x01, 0x08, 0x00};
    Bytes ip{0x45, 0, 0, 0, 0, 0, 0x40, 0, 1, 17, 0, 0, 10, 254, 40, 1, 239, 10, 1, 9};
    put16(ip, 2, static_cast<uint16_t>(20 + 8 + payload.size()));
    uint32_t sum = 0;
    for (size_t i = 0; i < ip.size(); i += 2)
        sum += (ip[i] << 8) | ip[i + 1];
    while (sum > 0xFFFF)
        sum = (sum & 0xFFFF) + (sum >> 16);
    put16(ip, 10, static_cast<uint16_t>(~sum));
    Bytes udp(8, 0);
    put16(udp, 0, 40000);
    put16(udp, 2, replayPort);
    put16(udp, 4, static_cast<uint16_t>(8 + payload.size()));
    frame.insert(frame.end(), ip.begin(), ip.end());
    frame.insert(frame.end(), udp.begin(), udp.end());
    frame.insert(frame.end(), payload.begin(), payload.end());
    return frame;
}

template <typename Value>
void putNative(std::ofstream &out, Value value)
{
    out.write(reinterpret_cast<const char *>(&value), sizeof value);
}

// Writes the trace as a pcap file (microsecond timestamps, Ethernet) and
// returns the gaps between its datagrams; the first entry is the first
// datagram's whole timestamp.
std::vector<int64_t> writeReplayTrace(const std::string &path)
{
    std::ofstream out(path, std::ios::binary);
    putNative<uint32_t>(out, 0xa1b2c3d4);
    putNative<uint16_t>(out, 2);
    putNative<uint16_t>(out, 4);
    putNative<int32_t>(out, 0);
    putNative<uint32_t>(out, 0);
    putNative<uint32_t>(out, 65535);
    putNative<uint32_t>(out, 1);

    const Bytes stream = loopableStream();
    size_t position = 0;
    int64_t micros = 1700000000LL * 1000000;
    std::vector<int64_t> gaps{micros};
    for (int d = 0; d < replayDatagrams; ++d) {
        if (d > 0) {
            micros += replayGap(d);
            gaps.push_back(replayGap(d));
        }
        Bytes payload;
        for (int i = 0; i < tsPacketsPerDatagram; ++i, position = (position + tsPacketSize) % stream.size())
            payload.insert(payload.end(), stream.begin() + position, stream.begin() + position + tsPacketSize);
        const Bytes frame = udpFrame(payload);
        putNative<uint32_t>(out, static_cast<uint32_t>(micros / 1000000));
        putNative<uint32_t>(out, static_cast<uint32_t>(micros % 1000000));
        putNative<uint32_t>(out, static_cast<uint32_t>(frame.size()));
        putNative<uint32_t>(out, static_cast<uint32_t>(frame.size()));
        out.write(reinterpret_cast<const char *>(frame.data()), static_cast<std::streamsize>(frame.size()));
    }
    return gaps;
}

// One closed measurement window; the board publishes from the second on.
struct Window {
    size_t closingPacket;
    int64_t bitrate;     // bits per second
    int64_t delayFactor; // milliseconds
    int64_t margin;      // how far from one second the window's length was, either way, in microseconds
};

// The windows over packets of `frameLength` bytes arriving `gaps` apart
// (the first gap is not used: the first packet of a capture begins its
// first window). A packet fills the virtual buffer with its bits; from the
// start of a window (the packet that closed the one before) the buffer
// drains at the bit rate of the window before, in the first window not at
// all, and is not bounded below. A window closes on the packet that takes
// it past one second; its delay factor is the buffer's spread (largest
// fill after a packet less the smallest before one) in milliseconds at the
// drain rate, at least 1.
std::vector<Window> windows(const std::vector<int64_t> &gaps, int64_t frameLength)
{
    std::vector<Window> closed;
    const int64_t bits = 8 * frameLength;
    int64_t elapsed = 0, received = 0, drainRate = 0;
    int64_t lowest = INT64_MAX, highest = INT64_MIN;
    for (size_t i = 1; i < gaps.size(); ++i) {
        const int64_t elapsedBefore = elapsed;
        elapsed += gaps[i];
        const int64_t before = received - elapsed * drainRate / 1000000;
        lowest = std::min(lowest, before);
        highest = std::max(highest, before + bits);
        received += bits;
        if (elapsed <= 1000000)
            continue;
        const int64_t delayFactor = drainRate > 0 ? std::max<int64_t>(1, (highest - lowest) * 1000 / drainRate) : 1;
        drainRate = received * 1000000 / elapsed;
        closed.push_back({i, drainRate, delayFactor, std::min(elapsed - 1000000, 1000000 - elapsedBefore)});
        elapsed = received = 0;
        lowest = INT64_MAX;
        highest = INT64_MIN;
    }
    return closed;
}

// The spacings of the datagrams in a capture file of tcpdump's (the
// first one's is its timestamp, as for a trace), or none while the file
// holds fewer than `count`.
std::vector<int64_t> capturedGaps(const std::string &path, size_t count)
{
    const std::string file = readFile(path);
    std::vector<int64_t> gaps;
    int64_t last = 0;
    for (size_t at = 24; at + 16 <= file.size() && gaps.size() < count;) {
        uint32_t header[4];
        std::memcpy(header, file.data() + at, sizeof(header));
        const int64_t micros = header[0] * 1000000LL + header[1];
        gaps.push_back(gaps.empty() ? micros : micros - last);
        last = micros;
        at += 16 + header[2];
    }
    return gaps.size() == count ? gaps : std::vector<int64_t>();
}

// One replay of the trace to a freshly started daemon. The board's last
// window must be exactly the computation over the spacings it captured,
// and match within the capture's jitter the window computed over the
// spacings the datagrams left the network's end with (tcpdump there):
// the sender's real timing, which on a busy machine strays from the
// trace's by milliseconds. `jittery` is set, and the comparison left
// out, when the two ends' timestamps differ too much for that: a window
// then closes on another packet, or strays by more than its margin.
void replayAndCompare(VirtualBoard &board, const std::string &trace, size_t datagrams, bool *jittery)
{
    ASSERT_EQ(board.start(), "HELLO !\r\n");
    EXPECT_EQ(board.silence(std::string("server=UDP ") + replayGroup + " " + std::to_string(replayPort) + "\n"), "");
    EXPECT_EQ(board.ask("getethernetmes?\n"), staleReply) << "starts the capture";
    // The log of this replay alone: a second tcpreplay's output lands at
    // the file's start, over the first one's, not after it.
    const std::string peerLog = board.workDir() + "/peer.log";
    const std::string sentCapture = board.workDir() + "/sent.pcap";
    std::filesystem::remove(peerLog);
    std::filesystem::remove(sentCapture);
    board.startInPeer("tcpdump", {"-i", "peer0", "-U", "-c", std::to_string(datagrams), "-w", sentCapture, "udp"});
    ASSERT_TRUE(eventually([&] { return readFile(peerLog).find("listening on peer0") != std::string::npos; }, 20000))
        << readFile(peerLog);
    board.startInPeer("tcpreplay", {"--preload-pcap", "-i", "peer0", trace});
    // What the board reports while the trace plays, checked below.
    std::vector<Results> readings;
    ASSERT_TRUE(eventually(
        [&] {
            if (const std::optional<Results> reading = measure(board))
                readings.push_back(*reading);
            return readFile(peerLog).find("Actual: ") != std::string::npos;
        },
        20000))
        << readFile(peerLog);
    std::vector<int64_t> sentGaps;
    ASSERT_TRUE(eventually([&] { return !(sentGaps = capturedGaps(sentCapture, datagrams)).empty(); }, 10000))
        << "tcpdump did not see the " << datagrams << " datagrams leave: " << readFile(peerLog);
    // The last window stays fresh for a second or more after the last packet.
    const std::optional<Results> r = measure(board);
    const std::vector<long long> captured = iats(board);
    ASSERT_TRUE(r && (*r)[0] == 1) << results(r);
    ASSERT_EQ(captured.size(), datagrams - 1) << "the first datagram of the capture has no record: " << readFile(peerLog);
    EXPECT_EQ((*r)[3], 0);
    EXPECT_EQ((*r)[4], 188);
    EXPECT_EQ((*r)[5], tsPacketsPerDatagram);

    // Over the spacings the board captured, the computation gives exactly
    // the board's last window, one after the first. The first datagram has
    // no record: nothing came before it.
    std::vector<int64_t> boardGaps{0};
    boardGaps.insert(boardGaps.end(), captured.begin(), captured.end());
    const std::vector<Window> boardWindows = windows(boardGaps, replayFrameLength);
    ASSERT_GE(boardWindows.size(), 2u) << "the board published no window";
    EXPECT_EQ((*r)[1], boardWindows.back().bitrate);
    EXPECT_EQ((*r)[2], boardWindows.back().delayFactor);
    // Every reading during the replay is no figure at all, or one of the
    // windows the board publishes: from the second on.
    for (const Results &reading : readings) {
        if (reading[0] == 0) {
            EXPECT_EQ(reading, (Results{0, 0, 0, 0, 0, 0, 10}));
            continue;
        }
        const bool published = std::any_of(boardWindows.begin() + 1, boardWindows.end(), [&](const Window &w) {
            return reading[1] == w.bitrate && reading[2] == w.delayFactor;
        });
        EXPECT_TRUE(published && reading[3] == 0 && reading[4] == 188 && reading[5] == tsPacketsPerDatagram)
            << "a reading during the replay: " << results(reading);
    }

    // The board's window and the sent stream's window that closes on the
    // same packet, and the one before each.
    const std::vector<Window> sentWindows = windows(sentGaps, replayFrameLength);
    ASSERT_GE(sentWindows.size(), 3u);
    ASSERT_GE(boardWindows.size(), 3u);
    const Window &boardLast = boardWindows.back();
    const Window &boardBefore = boardWindows[boardWindows.size() - 2];
    const auto same = std::find_if(sentWindows.begin(), sentWindows.end(),
                                   [&](const Window &w) { return w.closingPacket == boardLast.closingPacket; });
    if (same == sentWindows.end() || same == sentWindows.begin() ||
        std::prev(same)->closingPacket != boardBefore.closingPacket) {
        std::cout << "the board's last windows closed on packets " << boardBefore.closingPacket << " and "
                  << boardLast.closingPacket << ", not on the sent stream's: too jittery to compare\n";
        *jittery = true;
        return;
    }

    // The capture's jitter over a window: how far the board's arrival
    // times stray from the departures, from the window's start.
    auto jitterOver = [&](size_t after, size_t closing) {
        int64_t drift = 0, jitter = 0;
        for (size_t i = after + 1; i <= closing; ++i) {
            drift += boardGaps[i] - sentGaps[i];
            jitter = std::max(jitter, std::abs(drift));
        }
        return jitter;
    };
    const size_t twoBefore = boardWindows[boardWindows.size() - 3].closingPacket;
    const int64_t jitter = jitterOver(boardBefore.closingPacket, boardLast.closingPacket);
    const int64_t jitterBefore = jitterOver(twoBefore, boardBefore.closingPacket);
    std::cout << "capture jitter " << jitter << " us (window before " << jitterBefore << " us); board " << (*r)[1]
              << " bit/s, " << (*r)[2] << " ms; sent " << same->bitrate << " bit/s, " << same->delayFactor << " ms\n";
    if (std::max(jitter, jitterBefore) >= std::min(same->margin, std::prev(same)->margin)) {
        std::cout << "the capture is too jittery to compare with the sent stream\n";
        *jittery = true;
        return;
    }

    // The window's length is off by the jitter at most, and so is its bit
    // rate by that share. A buffer fill is off by the jitter's worth of
    // drain, plus the drain rate's own error (the window before's jitter)
    // over the window; the span takes that twice.
    const double bitrateTolerance = 1 + same->bitrate * static_cast<double>(jitter) / 1e6;
    const double delayFactorTolerance = 1 + 2 * (jitter + 1.1 * jitterBefore) / 1000.0 +
                                        same->delayFactor * static_cast<double>(jitter) / 1e6;
    EXPECT_NEAR((*r)[1], same->bitrate, bitrateTolerance);
    EXPECT_NEAR((*r)[2], same->delayFactor, delayFactorTolerance);
}

// The comparison takes up to three replays, and fails when in none of
// them the board's timestamps kept close to the departures (a capture
// whose timestamps do not follow the wire never does).
TEST(StreamMeasurement, AReplayedTraceGivesTheWindowsComputedOverIt)
{
    VirtualBoard board;
    REQUIRE_NETWORK(board);
    if (std::system("command -v tcpreplay >/dev/null 2>&1 && command -v tcpdump >/dev/null 2>&1") != 0)
        GTEST_SKIP() << "no tcpreplay or tcpdump (scripts/bootstrap installs them)";
    const std::string trace = board.workDir() + "/replay.pcap";
    const std::vector<int64_t> traceGaps = writeReplayTrace(trace);
    ASSERT_GE(windows(traceGaps, replayFrameLength).size(), 3u);
    bool jittery = true;
    for (int replay = 0; replay < 3 && jittery && !HasFatalFailure(); ++replay) {
        jittery = false;
        replayAndCompare(board, trace, traceGaps.size(), &jittery);
    }
    EXPECT_FALSE(jittery) << "three captures were all too jittery to compare with the sent stream";
}

} // namespace
