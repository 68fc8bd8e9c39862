#include "measure/packetanalysis.h"
#include "streamframes.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <iostream>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <vector>

namespace {

using streamframes::TsPacket;

constexpr time_t wallClock = 5000;
constexpr int64_t firstMicros = 1000 * 1000000LL; // the capture clock when a case begins
constexpr int64_t secondMicros = 1000000;

enum Result { Fresh, Bitrate, DelayFactor, Discontinuities, TsPacketSize, TsPacketsPerDatagram, End };

// One analysis fed with frames at chosen capture times. A measurement
// publishes no figure before its second window has closed (the first only
// gives the drain rate), so a feed begins with a frame that starts the
// measurement and two windows closed by frames without TS packets.
class Feed {
public:
    explicit Feed(protocol carriage = UDP) : m_carriage(carriage)
    {
        send(noTsFrame(), 0);
        closeWindow();
        closeWindow();
    }

    std::optional<pcap_measured_value_struct> send(const std::vector<uint8_t> &frame, int64_t afterMicros)
    {
        pcap_pkthdr header = streamframes::header(frame, m_micros + afterMicros);
        return send(frame, header);
    }

    std::optional<pcap_measured_value_struct> send(const std::vector<uint8_t> &frame, const pcap_pkthdr &header)
    {
        m_micros = header.ts.tv_sec * secondMicros + header.ts.tv_usec;
        // Its own allocation, so that reading past the captured bytes shows
        // under the address sanitizer.
        std::unique_ptr<uint8_t[]> bytes(new uint8_t[header.caplen]);
        std::copy(frame.begin(), frame.begin() + header.caplen, bytes.get());
        return m_analysis.onPacket(m_carriage, header, bytes.get(), wallClock);
    }

    // Ends the current window with a frame that carries no TS packet.
    void closeWindow() { send(noTsFrame(), 2 * secondMicros); }

    PacketAnalysis::Results results(time_t now = wallClock) const { return m_analysis.measure(now); }
    int64_t micros() const { return m_micros; }

    static std::vector<uint8_t> noTsFrame() { return streamframes::frame({0x00}, false); }

private:
    protocol m_carriage;
    PacketAnalysis m_analysis;
    int64_t m_micros = firstMicros;
};

// Where the TS packets of a datagram are, and how many.

struct PayloadCase {
    const char *name;
    protocol carriage;
    bool overRtp;      // how the frame is built
    int tsPackets;
    int tsSize;
    int extraBytes;    // payload bytes after the TS packets
    int udpLength;     // written into the header when not -1
    int expectedSize;
    int expectedCount;
};

void PrintTo(const PayloadCase &c, std::ostream *out) { *out << c.name; }

class PayloadTest : public ::testing::TestWithParam<PayloadCase> {};

TEST_P(PayloadTest, FindsSizeAndCountFromTheUdpLength)
{
    const PayloadCase &c = GetParam();
    std::vector<uint8_t> payload = streamframes::tsPayload(100, 0, c.tsPackets, c.tsSize);
    payload.resize(payload.size() + c.extraBytes, 0x00);
    std::vector<uint8_t> frame = streamframes::frame(payload, c.overRtp);
    if (c.udpLength != -1)
        streamframes::setUdpLength(frame, static_cast<uint16_t>(c.udpLength));

    Feed feed(c.carriage);
    feed.send(frame, 10000);

    PacketAnalysis::Results results = feed.results();
    EXPECT_EQ(results[TsPacketSize], c.expectedSize);
    EXPECT_EQ(results[TsPacketsPerDatagram], c.expectedCount);
}

INSTANTIATE_TEST_SUITE_P(
    Datagrams, PayloadTest,
    ::testing::Values(
        PayloadCase{"udp_1324_seven_188", UDP, false, 7, 188, 0, -1, 188, 7},
        PayloadCase{"rtp_1336_seven_188", RTP, true, 7, 188, 0, -1, 188, 7},
        PayloadCase{"udp_t2mi_as_udp", UDP_T2MI, false, 7, 188, 0, -1, 188, 7},
        PayloadCase{"rtp_t2mi_as_rtp", RTP_T2MI, true, 7, 188, 0, -1, 188, 7},
        PayloadCase{"udp_seven_204", UDP, false, 7, 204, 0, -1, 204, 7},
        PayloadCase{"rtp_one_204", RTP, true, 1, 204, 0, -1, 204, 1},
        PayloadCase{"neither_188_nor_204", UDP, false, 2, 188, 5, -1, 0, 0},
        PayloadCase{"udp_framing_read_as_rtp", RTP, false, 7, 188, 0, -1, 0, 0},
        PayloadCase{"empty_payload", UDP, false, 0, 188, 0, -1, 188, 0},
        PayloadCase{"unknown_carriage", static_cast<protocol>(4), false, 7, 188, 0, -1, 188, 0},
        PayloadCase{"udp_length_below_header", UDP, false, 1, 188, 0, 4, 0, 0},
        PayloadCase{"rtp_length_below_headers", RTP, true, 1, 188, 0, 12, 0, 0},
        PayloadCase{"udp_length_claims_more", UDP, false, 7, 188, 0, 8 + 188 * 30, 188, 30}),
    [](const ::testing::TestParamInfo<PayloadCase> &info) { return std::string(info.param.name); });

TEST(PayloadTest, FrameTooShortForTheUdpLengthHasNoTsPackets)
{
    std::vector<uint8_t> frame = streamframes::frame(streamframes::tsPayload(100, 0, 7), false);
    Feed feed;
    pcap_pkthdr header = streamframes::header(frame, feed.micros() + 10000);
    header.caplen = 39; // ends inside the UDP length field
    const std::optional<pcap_measured_value_struct> record = feed.send(frame, header);

    EXPECT_EQ(feed.results()[TsPacketSize], 0);
    EXPECT_EQ(feed.results()[TsPacketsPerDatagram], 0);
    ASSERT_TRUE(record);
    EXPECT_EQ(record->length, static_cast<int64_t>(frame.size())) << "the wire length still counts";
}

// Continuity counters, one TS packet per datagram 10 ms apart.

struct ContinuityCase {
    const char *name;
    std::vector<TsPacket> packets;
    int expectedDiscontinuities;
    int tsSize = 188;
};

void PrintTo(const ContinuityCase &c, std::ostream *out) { *out << c.name; }

class ContinuityTest : public ::testing::TestWithParam<ContinuityCase> {};

TEST_P(ContinuityTest, CountsDiscontinuitiesInTheWindow)
{
    const ContinuityCase &c = GetParam();
    Feed feed;
    for (const TsPacket &packet : c.packets) {
        std::vector<uint8_t> payload;
        streamframes::appendTsPacket(payload, packet, c.tsSize);
        feed.send(streamframes::frame(payload, false), 10000);
    }
    feed.closeWindow();
    EXPECT_EQ(feed.results()[Discontinuities], c.expectedDiscontinuities);
}

constexpr uint8_t payloadOnly = 0x10, adaptationOnly = 0x20, both = 0x30, reserved = 0x00;

INSTANTIATE_TEST_SUITE_P(
    Counters, ContinuityTest,
    ::testing::Values(
        ContinuityCase{"wrap_14_15_0", {{100, 14}, {100, 15}, {100, 0}}, 0},
        ContinuityCase{"skip_14_0", {{100, 14}, {100, 0}}, 1},
        ContinuityCase{"first_packet_of_each_pid", {{100, 5}, {200, 9}, {300, 0}}, 0},
        ContinuityCase{"pids_kept_apart", {{100, 1}, {200, 7}, {100, 2}, {200, 8}}, 0},
        ContinuityCase{"one_duplicate_allowed", {{100, 3}, {100, 3}, {100, 4}}, 0},
        ContinuityCase{"third_occurrence", {{100, 3}, {100, 3}, {100, 3}}, 1},
        ContinuityCase{"every_occurrence_after_the_second", {{100, 3}, {100, 3}, {100, 3}, {100, 3}, {100, 4}}, 2},
        ContinuityCase{"each_packet_twice", {{100, 3}, {100, 3}, {100, 4}, {100, 4}, {100, 5}, {100, 5}}, 0},
        ContinuityCase{"duplicate_after_a_skip", {{100, 3}, {100, 5}, {100, 5}, {100, 6}}, 1},
        ContinuityCase{"reversal", {{100, 5}, {100, 4}}, 1},
        ContinuityCase{"duplicate_kept_per_pid", {{100, 3}, {200, 3}, {100, 3}, {200, 3}, {100, 3}}, 1},
        ContinuityCase{"adaptation_and_payload_checked", {{100, 3}, {100, 5, both}}, 1},
        ContinuityCase{"discontinuity_indicator_not_counted", {{100, 3}, {100, 9, both, true}, {100, 10}}, 0},
        ContinuityCase{"after_indicator_checked_against_it", {{100, 3}, {100, 9, both, true}, {100, 4}}, 1},
        ContinuityCase{"null_packets_never_checked", {{0x1FFF, 1}, {0x1FFF, 5}, {0x1FFF, 5}}, 0},
        ContinuityCase{"adaptation_only_sets_next", {{100, 3}, {100, 9, adaptationOnly}, {100, 10}}, 0},
        ContinuityCase{"adaptation_only_then_old_next", {{100, 3}, {100, 9, adaptationOnly}, {100, 4}}, 1},
        ContinuityCase{"reserved_control_sets_next", {{100, 3}, {100, 9, reserved}, {100, 10}}, 0},
        ContinuityCase{"reserved_control_then_old_next", {{100, 3}, {100, 9, reserved}, {100, 4}}, 1},
        ContinuityCase{"two_faults", {{100, 3}, {100, 5}, {100, 7}}, 2},
        ContinuityCase{"skip_in_204_byte_packets", {{100, 14}, {100, 0}}, 1, 204},
        ContinuityCase{"wrap_in_204_byte_packets", {{100, 15}, {100, 0}}, 0, 204}),
    [](const ::testing::TestParamInfo<ContinuityCase> &info) { return std::string(info.param.name); });

TEST(ContinuityTest, SeenWithinOneDatagram)
{
    std::vector<uint8_t> payload = streamframes::tsPayload(100, 14, 3); // 14, 15, 0
    streamframes::appendTsPacket(payload, {100, 2});                    // skips 1
    streamframes::appendTsPacket(payload, {200, 6});
    for (bool overRtp : {false, true}) {
        Feed feed(overRtp ? RTP : UDP);
        feed.send(streamframes::frame(payload, overRtp), 10000);
        feed.closeWindow();
        EXPECT_EQ(feed.results()[Discontinuities], 1) << (overRtp ? "RTP" : "UDP");
    }
}

TEST(ContinuityTest, OnlyTsPacketsWithinTheCapturedBytesAreChecked)
{
    // Seven TS packets of PID 100 whose counters all skip: six faults when
    // every packet is read. Only the first three are captured whole.
    std::vector<uint8_t> payload;
    for (uint8_t cc = 0; cc < 14; cc += 2)
        streamframes::appendTsPacket(payload, {100, cc});
    std::vector<uint8_t> frame = streamframes::frame(payload, false);

    struct {
        uint32_t caplen;
        int expectedDiscontinuities;
    } cuts[] = {
        {static_cast<uint32_t>(frame.size()), 6},
        {42 + 3 * 188 + 100, 2},
        {42 + 3 * 188, 2},
        {42 + 187, 0},
        {42 + 5, 0},
        {42, 0},
    };
    for (const auto &cut : cuts) {
        Feed feed;
        pcap_pkthdr header = streamframes::header(frame, feed.micros() + 10000);
        header.caplen = cut.caplen;
        feed.send(frame, header);
        EXPECT_EQ(feed.results()[TsPacketsPerDatagram], 7) << "the datagram still claims seven";
        feed.closeWindow();
        EXPECT_EQ(feed.results()[Discontinuities], cut.expectedDiscontinuities) << "caplen " << cut.caplen;
    }
}

// Timing: records, windows, virtual buffer.

const std::vector<uint8_t> &streamFrame()
{
    static const std::vector<uint8_t> frame = streamframes::frame(streamframes::tsPayload(100, 0, 7), false);
    return frame;
}

TEST(TimingTest, RecordHoldsCaptureTimeIatWireLengthAndBuffer)
{
    PacketAnalysis analysis;
    std::vector<uint8_t> frame = streamFrame();
    pcap_pkthdr header = streamframes::header(frame, 1000 * secondMicros + 250);
    header.len = 1500; // the wire length, not what was captured

    EXPECT_FALSE(analysis.onPacket(UDP, header, frame.data(), wallClock))
        << "no packet came before the first to measure its spacing from";
    EXPECT_EQ(analysis.measure(wallClock), PacketAnalysis::noPackets) << "no window measured yet";

    header.ts.tv_usec += 10000;
    const std::optional<pcap_measured_value_struct> second = analysis.onPacket(UDP, header, frame.data(), wallClock);
    ASSERT_TRUE(second);
    EXPECT_EQ(second->timestamp, 1000 * secondMicros + 10250);
    EXPECT_EQ(second->iat, 10000);
    EXPECT_EQ(second->length, 1500);
    EXPECT_EQ(second->vb_before, 0) << "nothing drains in the first window";
    EXPECT_EQ(second->vb_after, 8 * 1500);

    // Within a measurement the record spans a pause in the stream.
    header.ts.tv_sec += 30;
    const std::optional<pcap_measured_value_struct> afterPause = analysis.onPacket(UDP, header, frame.data(), wallClock);
    ASSERT_TRUE(afterPause);
    EXPECT_EQ(afterPause->iat, 30 * secondMicros);

    // A restarted one begins without a packet before.
    analysis.restart();
    header.ts.tv_sec += 30;
    EXPECT_FALSE(analysis.onPacket(UDP, header, frame.data(), wallClock));
    header.ts.tv_usec += 7000;
    const std::optional<pcap_measured_value_struct> afterRestart =
        analysis.onPacket(UDP, header, frame.data(), wallClock);
    ASSERT_TRUE(afterRestart);
    EXPECT_EQ(afterRestart->iat, 7000);
    EXPECT_EQ(afterRestart->vb_before, 0);
}

TEST(TimingTest, WindowsCloseOnTheHundredFirstPacketAt10MsAndTheSecondIsPublished)
{
    PacketAnalysis analysis;
    const int64_t bits = 8 * static_cast<int64_t>(streamFrame().size());
    auto send = [&](int packet) {
        // The counters run on from datagram to datagram.
        const std::vector<uint8_t> frame =
            streamframes::frame(streamframes::tsPayload(100, static_cast<uint8_t>(7 * packet & 0x0F), 7), false);
        pcap_pkthdr header = streamframes::header(frame, firstMicros + packet * 10000);
        analysis.onPacket(UDP, header, frame.data(), wallClock);
    };
    // The first packet begins the first window; 100 spacings are not more
    // than a second, 101 are. The first window only gives the drain rate.
    for (int packet = 0; packet <= 201; ++packet) {
        send(packet);
        ASSERT_EQ(analysis.measure(wallClock), PacketAnalysis::noPackets) << "packet " << packet;
    }
    send(202);
    // Drained at the rate of the first window, the same as its own: the
    // buffer spreads over one packet's bits, one spacing.
    EXPECT_EQ(analysis.measure(wallClock),
              (PacketAnalysis::Results{1, static_cast<int32_t>(101 * bits * secondMicros / 1010000), 10, 0, 188, 7, 10}));
}

TEST(TimingTest, NothingDrainedGivesDelayFactorOne)
{
    // The first window spans a long time with a few bits: its rate rounds
    // to zero, and the second window, drained at it, holds only bits.
    Feed feed;
    std::vector<uint8_t> tiny = Feed::noTsFrame();
    for (int window = 0; window < 2; ++window) {
        feed.send(tiny, 1);
        feed.send(tiny, 3000 * secondMicros);
    }
    EXPECT_EQ(feed.results()[Fresh], 1);
    EXPECT_EQ(feed.results()[Bitrate], 0);
    EXPECT_EQ(feed.results()[DelayFactor], 1);
}

class DelayFactorTest : public ::testing::TestWithParam<int64_t> {};

TEST_P(DelayFactorTest, ConstantRateGivesItsSpacingInMs)
{
    const int64_t spacing = GetParam();
    Feed feed;
    // The first window of the stream drains at the priming's rate; from the
    // second on the drain is the stream's own rate.
    for (int64_t elapsed = 0; elapsed < 4 * secondMicros; elapsed += spacing) {
        feed.send(streamFrame(), spacing);
        if (elapsed > 2 * secondMicros + secondMicros / 2) {
            int32_t delayFactor = feed.results()[DelayFactor];
            EXPECT_GE(delayFactor, 1);
            EXPECT_LE(std::abs(delayFactor - static_cast<int32_t>(spacing / 1000)), 1) << "at " << elapsed;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(SpacingsInMicroseconds, DelayFactorTest, ::testing::Values(10000, 7000, 2000, 400, 50));

struct FreshnessCase {
    time_t secondsAfterLastPacket;
    bool fresh;
};

class FreshnessTest : public ::testing::TestWithParam<FreshnessCase> {};

TEST_P(FreshnessTest, ZerosOnceTwoWholeSecondsHavePassed)
{
    Feed feed;
    for (int i = 0; i < 150; ++i)
        feed.send(streamFrame(), 10000);
    PacketAnalysis::Results now = feed.results(wallClock);
    ASSERT_EQ(now[Fresh], 1);
    ASSERT_GT(now[Bitrate], 0);

    PacketAnalysis::Results later = feed.results(wallClock + GetParam().secondsAfterLastPacket);
    if (GetParam().fresh) {
        EXPECT_EQ(later, now);
    } else {
        EXPECT_EQ(later, (PacketAnalysis::Results{0, 0, 0, 0, 0, 0, 10}));
    }
    EXPECT_EQ(later[End], 10);
}

INSTANTIATE_TEST_SUITE_P(Seconds, FreshnessTest,
                         ::testing::Values(FreshnessCase{0, true}, FreshnessCase{1, true}, FreshnessCase{2, false},
                                           FreshnessCase{60, false}));

// Streams against a computation of their figures written here, from the
// description of the datagrams and their capture times alone.

// One datagram: its capture time and the 188-byte TS packets it carries.
struct Datagram {
    int64_t micros;
    std::vector<TsPacket> packets;
};

int64_t wireLength(const Datagram &d)
{
    return streamframes::ethernetIpUdpLength + 188 * static_cast<int64_t>(d.packets.size());
}

// The PIDs of a programme: of seven packets five video, one audio, one
// null, each PID's counter running on, also over datagrams that are lost.
class Programme {
public:
    std::vector<TsPacket> next(int count)
    {
        static constexpr uint16_t pids[] = {0x100, 0x100, 0x100, 0x100, 0x100, 0x101, 0x1FFF};
        std::vector<TsPacket> packets;
        for (int i = 0; i < count; ++i) {
            const uint16_t pid = pids[m_position++ % 7];
            packets.push_back({pid, static_cast<uint8_t>(m_counters[pid]++ & 0x0F)});
        }
        return packets;
    }

private:
    size_t m_position = 0;
    std::map<uint16_t, int> m_counters;
};

// A stream of `count` datagrams of seven packets, datagram i at `at(i)`,
// the ones `lost(i)` left out (their packets and counters are gone).
template <typename At, typename Lost>
std::vector<Datagram> stream(int count, At at, Lost lost)
{
    Programme programme;
    std::vector<Datagram> datagrams;
    for (int i = 0; i < count; ++i) {
        Datagram d{firstMicros + at(i), programme.next(7)};
        if (!lost(i))
            datagrams.push_back(d);
    }
    return datagrams;
}

bool noneLost(int) { return false; }

std::vector<Datagram> constantStream()
{
    return stream(2500, [](int i) { return i * int64_t{2000}; }, noneLost);
}

// Eight datagrams 200 us apart, then 40 ms of nothing.
std::vector<Datagram> burstStream()
{
    return stream(1200, [](int i) { return i / 8 * int64_t{41400} + i % 8 * 200; }, noneLost);
}

// Sent every 2 ms, each delayed 0 to 3 ms on the way, in order.
std::vector<Datagram> jitterStream()
{
    std::mt19937 random(34);
    int64_t last = -1;
    return stream(
        2500,
        [&](int i) {
            last = std::max<int64_t>(last + 1, i * int64_t{2000} + static_cast<int64_t>(random() % 3001));
            return last;
        },
        noneLost);
}

// Every 97th datagram lost on the way.
std::vector<Datagram> lossStream()
{
    return stream(2500, [](int i) { return i * int64_t{2000}; }, [](int i) { return i % 97 == 13; });
}

// Two seconds at one datagram per 4 ms, then three at one per 1 ms.
std::vector<Datagram> rateStepStream()
{
    return stream(
        3500, [](int i) { return i < 500 ? i * int64_t{4000} : 2000000 + (i - 500) * int64_t{1000}; }, noneLost);
}

// Two seconds, 1.5 s of nothing, two seconds: all in one measurement.
std::vector<Datagram> pausedStream()
{
    return stream(2000, [](int i) { return i * int64_t{2000} + (i >= 1000 ? 1500000 : 0); }, noneLost);
}

// 1, 3, 6 and 7 TS packets a datagram in turn, 1.5 ms apart.
std::vector<Datagram> mixedSizesStream()
{
    static constexpr int sizes[] = {1, 3, 6, 7};
    Programme programme;
    std::vector<Datagram> datagrams;
    for (int i = 0; i < 3000; ++i)
        datagrams.push_back({firstMicros + i * int64_t{1500}, programme.next(sizes[i % 4])});
    return datagrams;
}

// Every TS packet sent twice in a row (a duplicate is allowed once); in
// datagram 700 a video packet comes a third time, in datagram 1601 an audio
// packet goes back two counters.
std::vector<Datagram> duplicatesStream()
{
    Programme programme;
    std::vector<TsPacket> doubled;
    std::vector<Datagram> datagrams;
    for (int i = 0; i < 2500; ++i) {
        while (doubled.size() < 7) {
            const TsPacket packet = programme.next(1)[0];
            doubled.insert(doubled.end(), 2, packet);
        }
        datagrams.push_back({firstMicros + i * int64_t{2000}, {doubled.begin(), doubled.begin() + 7}});
        doubled.erase(doubled.begin(), doubled.begin() + 7);
    }
    std::vector<TsPacket> &third = datagrams[700].packets;
    for (size_t k = 1; k < third.size(); ++k) {
        if (third[k].pid == 0x100 && third[k - 1].pid == 0x100 && third[k].cc == third[k - 1].cc) {
            third.insert(third.begin() + static_cast<std::ptrdiff_t>(k), third[k]);
            third.pop_back();
            break;
        }
    }
    for (TsPacket &packet : datagrams[1601].packets) {
        if (packet.pid == 0x101) {
            packet.cc = static_cast<uint8_t>((packet.cc + 14) & 0x0F);
            break;
        }
    }
    return datagrams;
}

// A clean stream measured for three seconds; the measurement stops, the
// stream goes on for two seconds unseen, and a new measurement begins.
std::vector<Datagram> restartedStream()
{
    return stream(4000, [](int i) { return i * int64_t{2000}; }, [](int i) { return i >= 1500 && i < 2500; });
}
constexpr size_t restartedAt = 1500; // the index, in what was captured, of the first datagram after the restart

// The figures of a measurement, computed over the datagrams captured from
// its start. A measurement's first datagram begins its first window; a
// window is the datagrams after the one that began it, up to the first
// that arrives more than a second after that one, which ends it and
// begins the next. Its bit rate is their bits over that time. The virtual
// buffer of a window is at 0 when it begins and drains from then on at
// the bit rate of the window before (the first window has none and drains
// nothing); each datagram adds its bits on arrival. The delay factor is
// the buffer's highest level after a datagram less its lowest before one,
// over the drain rate, in whole ms, at least 1 (1 with no drain). The
// continuity errors of a window are those of its datagrams (of the first
// window, its first datagram's too). Figures are published from the second
// window on.
struct Expected {
    std::vector<std::optional<pcap_measured_value_struct>> records; // one for each datagram
    std::vector<PacketAnalysis::Results> results;                   // after each datagram
    std::vector<int32_t> delayFactors;                              // of each window published
    int continuityErrors = 0;                                       // in the windows published
};

// Continuity errors as the standard counts them: per PID (not the null
// PID), a packet with payload whose counter neither follows the last one
// nor repeats it for a second time. Packets without payload or with the
// discontinuity indicator are not checked; they set the counter.
class ContinuityReference {
public:
    int errors(const Datagram &d)
    {
        int found = 0;
        for (const TsPacket &packet : d.packets) {
            const bool checked = packet.pid != 0x1FFF &&
                                 (packet.afc == 0x10 || (packet.afc == 0x30 && !packet.discontinuity));
            auto last = m_last.find(packet.pid);
            if (checked && last != m_last.end()) {
                if (packet.cc == last->second.cc)
                    found += ++last->second.occurrences > 2 ? 1 : 0;
                else if (packet.cc != (last->second.cc + 1) % 16)
                    ++found;
                if (packet.cc == last->second.cc)
                    continue;
            }
            m_last[packet.pid] = {packet.cc, 1};
        }
        return found;
    }

private:
    struct Last {
        int cc;
        int occurrences;
    };
    std::map<uint16_t, Last> m_last;
};

Expected reference(const std::vector<Datagram> &datagrams, const std::vector<size_t> &restarts)
{
    Expected expected;
    size_t first = 0;
    while (first < datagrams.size()) {
        size_t end = datagrams.size();
        for (size_t r : restarts)
            if (r > first && r < end)
                end = r;
        // One measurement: datagrams [first, end).
        ContinuityReference continuity;
        expected.records.push_back(std::nullopt);
        std::vector<int> errors{continuity.errors(datagrams[first])};
        size_t begin = first;         // the datagram that began the current window
        int64_t drainRate = -1;       // none before the first window has closed
        std::optional<PacketAnalysis::Results> published;
        expected.results.push_back(PacketAnalysis::noPackets);
        int64_t bits = 0, highest = INT64_MIN, lowest = INT64_MAX, windowErrors = errors[0];
        for (size_t i = first + 1; i < end; ++i) {
            const Datagram &d = datagrams[i];
            const int64_t since = d.micros - datagrams[begin].micros;
            const int64_t rate = drainRate < 0 ? 0 : drainRate;
            const int64_t before = bits - static_cast<int64_t>(static_cast<__int128>(since) * rate / 1000000);
            const int64_t after = before + 8 * wireLength(d);
            expected.records.push_back(
                pcap_measured_value_struct{d.micros, d.micros - datagrams[i - 1].micros, wireLength(d), before, after});
            bits += 8 * wireLength(d);
            highest = std::max(highest, after);
            lowest = std::min(lowest, before);
            windowErrors += continuity.errors(d);
            if (since > 1000000) {
                const int64_t windowRate = bits * 1000000 / since;
                if (drainRate >= 0) {
                    const int64_t delayFactor = rate == 0 ? 1 : std::max<int64_t>(1, (highest - lowest) * 1000 / rate);
                    published = PacketAnalysis::Results{1, static_cast<int32_t>(windowRate),
                                                        static_cast<int32_t>(delayFactor),
                                                        static_cast<int32_t>(windowErrors), 0, 0, 10};
                    expected.delayFactors.push_back(static_cast<int32_t>(delayFactor));
                    expected.continuityErrors += static_cast<int>(windowErrors);
                }
                drainRate = windowRate;
                begin = i;
                bits = 0;
                highest = INT64_MIN;
                lowest = INT64_MAX;
                windowErrors = 0;
            }
            PacketAnalysis::Results now = PacketAnalysis::noPackets;
            if (published) {
                now = *published;
                now[TsPacketSize] = 188;
                now[TsPacketsPerDatagram] = static_cast<int32_t>(d.packets.size());
            }
            expected.results.push_back(now);
        }
        first = end;
    }
    return expected;
}

struct StreamCase {
    const char *name;
    std::vector<Datagram> (*make)();
    std::vector<size_t> restarts; // before these datagrams the measurement starts again
};

void PrintTo(const StreamCase &c, std::ostream *out) { *out << c.name; }

std::string text(const PacketAnalysis::Results &r)
{
    std::string out;
    for (int32_t value : r)
        out += std::to_string(value) + " ";
    return out;
}

std::string text(const std::optional<pcap_measured_value_struct> &r)
{
    if (!r)
        return "no record";
    return std::to_string(r->timestamp) + " iat " + std::to_string(r->iat) + " length " + std::to_string(r->length) +
           " vb " + std::to_string(r->vb_before) + ".." + std::to_string(r->vb_after);
}

bool same(const std::optional<pcap_measured_value_struct> &a, const std::optional<pcap_measured_value_struct> &b)
{
    if (!a || !b)
        return !a && !b;
    return a->timestamp == b->timestamp && a->iat == b->iat && a->length == b->length &&
           a->vb_before == b->vb_before && a->vb_after == b->vb_after;
}

class StreamTest : public ::testing::TestWithParam<StreamCase> {};

TEST_P(StreamTest, EveryFigureIsTheComputationOverTheCapture)
{
    const StreamCase &c = GetParam();
    const std::vector<Datagram> datagrams = c.make();
    const Expected expected = reference(datagrams, c.restarts);
    ASSERT_EQ(expected.results.size(), datagrams.size());

    ASSERT_GE(expected.delayFactors.size(), 2u) << "the stream is long enough to publish windows";
    std::cout << c.name << ": delay factors";
    for (int32_t delayFactor : expected.delayFactors)
        std::cout << " " << delayFactor;
    std::cout << " ms; " << expected.continuityErrors << " continuity errors\n";

    PacketAnalysis analysis;
    for (size_t i = 0; i < datagrams.size(); ++i) {
        if (std::find(c.restarts.begin(), c.restarts.end(), i) != c.restarts.end())
            analysis.restart();
        std::vector<uint8_t> payload;
        for (const TsPacket &packet : datagrams[i].packets)
            streamframes::appendTsPacket(payload, packet);
        const std::vector<uint8_t> frame = streamframes::frame(payload, false);
        const pcap_pkthdr header = streamframes::header(frame, datagrams[i].micros);
        const std::optional<pcap_measured_value_struct> record = analysis.onPacket(UDP, header, frame.data(), wallClock);
        ASSERT_TRUE(same(record, expected.records[i]))
            << "datagram " << i << ": " << text(record) << ", computed " << text(expected.records[i]);
        const PacketAnalysis::Results results = analysis.measure(wallClock);
        ASSERT_EQ(results, expected.results[i])
            << "after datagram " << i << ": " << text(results) << ", computed " << text(expected.results[i]);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Streams, StreamTest,
    ::testing::Values(StreamCase{"constant", constantStream, {}}, StreamCase{"bursts", burstStream, {}},
                      StreamCase{"jitter", jitterStream, {}}, StreamCase{"loss", lossStream, {}},
                      StreamCase{"rate_step", rateStepStream, {}}, StreamCase{"pause", pausedStream, {}},
                      StreamCase{"mixed_sizes", mixedSizesStream, {}},
                      StreamCase{"duplicates", duplicatesStream, {}},
                      StreamCase{"restart", restartedStream, {restartedAt}}),
    [](const ::testing::TestParamInfo<StreamCase> &info) { return std::string(info.param.name); });

} // namespace
