#include "measure/packetanalysis.h"
#include "streamframes.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <optional>
#include <vector>

namespace {

using streamframes::TsPacket;

constexpr time_t wallClock = 5000;
constexpr int64_t firstMicros = 1000 * 1000000LL; // the capture clock when a case begins
constexpr int64_t secondMicros = 1000000;

enum Result { Fresh, Bitrate, DelayFactor, Discontinuities, TsPacketSize, TsPacketsPerDatagram, End };

// One analysis fed with frames at chosen capture times. The first frame of a
// process spans the whole capture clock and closes a window at once, so a
// feed starts by sending such a frame without TS packets.
class Feed {
public:
    explicit Feed(protocol carriage = UDP) : m_carriage(carriage) { send(noTsFrame(), 0); }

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
        ContinuityCase{"repeated_counter", {{100, 3}, {100, 3}}, 1},
        ContinuityCase{"adaptation_and_payload_checked", {{100, 3}, {100, 5, both}}, 1},
        ContinuityCase{"discontinuity_indicator_not_counted", {{100, 3}, {100, 9, both, true}, {100, 10}}, 0},
        ContinuityCase{"after_indicator_checked_against_it", {{100, 3}, {100, 9, both, true}, {100, 4}}, 1},
        ContinuityCase{"null_packets_never_checked", {{0x1FFF, 1}, {0x1FFF, 5}, {0x1FFF, 5}}, 0},
        ContinuityCase{"adaptation_only_sets_next", {{100, 3}, {100, 9, adaptationOnly}, {100, 10}}, 0},
        ContinuityCase{"adaptation_only_then_old_next", {{100, 3}, {100, 9, adaptationOnly}, {100, 4}}, 1},
        ContinuityCase{"reserved_control_sets_next", {{100, 3}, {100, 9, reserved}, {100, 10}}, 0},
        ContinuityCase{"reserved_control_then_old_next", {{100, 3}, {100, 9, reserved}, {100, 4}}, 1},
        ContinuityCase{"two_faults", {{100, 3}, {100, 5}, {100, 5}}, 2},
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
        << "no packet came before the first of the process to measure its spacing from";
    // It still spans the whole clock in its window, which it closes at once
    // at the rate of its bits over that span.
    const int32_t firstRate = static_cast<int32_t>(8 * 1500 * secondMicros / (1000 * secondMicros + 250));
    EXPECT_EQ(analysis.measure(wallClock),
              (PacketAnalysis::Results{1, firstRate, 8 * 1500 * 1000 / firstRate, 0, 188, 7, 10}));

    header.ts.tv_usec += 10000;
    const std::optional<pcap_measured_value_struct> second = analysis.onPacket(UDP, header, frame.data(), wallClock);
    ASSERT_TRUE(second);
    EXPECT_EQ(second->timestamp, 1000 * secondMicros + 10250);
    EXPECT_EQ(second->iat, 10000);
    EXPECT_EQ(second->length, 1500);
    EXPECT_EQ(second->vb_before, 0);
    EXPECT_EQ(second->vb_after, 8 * 1500);

    // Only the first of the process goes without: after a pause (a capture
    // started again) the record spans the pause.
    header.ts.tv_sec += 30;
    const std::optional<pcap_measured_value_struct> afterPause = analysis.onPacket(UDP, header, frame.data(), wallClock);
    ASSERT_TRUE(afterPause);
    EXPECT_EQ(afterPause->iat, 30 * secondMicros);
}

TEST(TimingTest, WindowClosesOnTheHundredFirstPacketAt10Ms)
{
    Feed feed;
    const int64_t bits = 8 * static_cast<int64_t>(streamFrame().size());
    const int32_t primingBitrate = feed.results()[Bitrate];
    for (int i = 1; i <= 100; ++i)
        feed.send(streamFrame(), 10000);
    EXPECT_EQ(feed.results()[Bitrate], primingBitrate) << "1000000 us is not more than a second";

    feed.send(streamFrame(), 10000);
    EXPECT_EQ(feed.results()[Bitrate], 101 * bits * secondMicros / 1010000);
    // Drained at the rate of the nearly empty first window: about 1000 ms.
    EXPECT_NEAR(feed.results()[DelayFactor], 1000, 20);
}

TEST(TimingTest, EmptyRateGivesDelayFactorOne)
{
    // Two frames one microsecond apart, then nothing for a long time: the
    // window that closes holds bits but the rate rounds to zero.
    Feed feed;
    std::vector<uint8_t> tiny = Feed::noTsFrame();
    feed.send(tiny, 1);
    feed.send(tiny, 3000 * secondMicros);
    EXPECT_EQ(feed.results()[Bitrate], 0);
    EXPECT_EQ(feed.results()[DelayFactor], 1);
}

class DelayFactorTest : public ::testing::TestWithParam<int64_t> {};

TEST_P(DelayFactorTest, ConstantRateGivesItsSpacingInMs)
{
    const int64_t spacing = GetParam();
    Feed feed;
    // The first window after priming drains nothing; from the third on the
    // drain is the rate the window before measured.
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

} // namespace
