#include "measure/ethernetmeasurement.h"
#include "measure/recordwindow.h"
#include "streamframes.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace {

pcap_measured_value_struct recordAt(int64_t timestamp) { return {timestamp, 1, 2, 3, 4}; }

// The record window: the newest records, oldest first, however many came.

class RecordWindowTest : public ::testing::TestWithParam<int> {};

TEST_P(RecordWindowTest, KeepsTheNewestInArrivalOrder)
{
    const int pushed = GetParam();
    RecordWindow window;
    for (int i = 0; i < pushed; ++i)
        window.push(recordAt(i));

    std::vector<pcap_measured_value_struct> records{recordAt(-1)}; // replaced, not appended to
    window.copyTo(&records);
    const int kept = pushed < 1024 ? pushed : 1024;
    ASSERT_EQ(records.size(), static_cast<size_t>(kept));
    EXPECT_EQ(window.size(), static_cast<size_t>(kept));
    for (int i = 0; i < kept; ++i)
        ASSERT_EQ(records[i].timestamp, pushed - kept + i) << "record " << i;
}

INSTANTIATE_TEST_SUITE_P(Pushes, RecordWindowTest, ::testing::Values(0, 1, 5, 1023, 1024, 1025, 2048, 2055, 5000));

TEST(RecordWindowTest, ClearStartsAfresh)
{
    RecordWindow window;
    for (int i = 0; i < 1500; ++i)
        window.push(recordAt(i));
    window.clear();
    window.push(recordAt(7));
    std::vector<pcap_measured_value_struct> records;
    window.copyTo(&records);
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].timestamp, 7);
}

// The measurement object without a capture: packets handed to its callback.

class MeasurementTest : public ::testing::Test {
protected:
    MeasurementTest()
    {
        // Datagram k carries the counters 7k to 7k + 6: sixteen datagrams
        // make the cycle.
        for (int k = 0; k < 16; ++k)
            m_frames.push_back(streamframes::frame(streamframes::tsPayload(100, (7 * k) & 0x0F, 7), false));
    }

    void deliver(int64_t micros)
    {
        const std::vector<uint8_t> &frame = m_frames[m_delivered++ % m_frames.size()];
        pcap_pkthdr header = streamframes::header(frame, micros);
        ETHERNETMeasurement::onPacketReceived(reinterpret_cast<u_char *>(&m_measurement), &header, frame.data());
    }

    int64_t frameLength() const { return static_cast<int64_t>(m_frames[0].size()); }

    std::vector<std::vector<uint8_t>> m_frames;
    size_t m_delivered = 0;
    ETHERNETMeasurement m_measurement;
};

TEST_F(MeasurementTest, StartsIdleWithTheDefaultStream)
{
    EXPECT_FALSE(m_measurement.m_running);
    EXPECT_EQ(m_measurement.m_filter, "host 239.0.0.1 && port 1234");
    EXPECT_EQ(m_measurement.m_protocol, UDP);

    m_measurement.stop();
    EXPECT_FALSE(m_measurement.m_running);
    m_measurement.load(RTP_T2MI, "host 239.1.1.1 && port 5004");
    EXPECT_EQ(m_measurement.m_filter, "host 239.1.1.1 && port 5004");
    EXPECT_EQ(m_measurement.m_protocol, RTP_T2MI);
    EXPECT_FALSE(m_measurement.m_running) << "load never starts the capture";
}

TEST_F(MeasurementTest, BufferHoldsTheLast1024PacketsInArrivalOrder)
{
    const int64_t first = 1000 * 1000000LL;
    for (int i = 0; i < 3000; ++i)
        deliver(first + i * 1000);

    std::vector<pcap_measured_value_struct> records;
    m_measurement.getBuffer(&records);
    ASSERT_EQ(records.size(), 1024u);
    for (size_t i = 0; i < records.size(); ++i) {
        ASSERT_EQ(records[i].timestamp, first + static_cast<int64_t>(3000 - 1024 + i) * 1000) << "record " << i;
        ASSERT_EQ(records[i].iat, 1000);
        ASSERT_EQ(records[i].length, frameLength());
    }
}

TEST_F(MeasurementTest, TheFirstPacketOfTheProcessLeavesNoRecord)
{
    const int64_t first = 1000 * 1000000LL;
    for (int i = 0; i < 3; ++i)
        deliver(first + i * 1000);

    std::vector<pcap_measured_value_struct> records;
    m_measurement.getBuffer(&records);
    ASSERT_EQ(records.size(), 2u);
    for (size_t i = 0; i < records.size(); ++i) {
        EXPECT_EQ(records[i].timestamp, first + static_cast<int64_t>(i + 1) * 1000) << "record " << i;
        EXPECT_EQ(records[i].iat, 1000) << "record " << i;
    }
}

TEST_F(MeasurementTest, MeasureReportsTheSevenResults)
{
    m_measurement.getMeasure(nullptr); // nothing to fill, nothing done

    // The first packet begins the first window, the 102nd closes it and
    // gives the drain rate of the next, which the 203rd closes: the first
    // window published.
    for (int i = 0; i < 250; ++i)
        deliver(1000 * 1000000LL + i * 10000);
    std::vector<int> values{99, 99, 99, 99, 99, 99, 99, 99, 99};
    m_measurement.getMeasure(&values);
    const int64_t bits = 8 * frameLength();
    EXPECT_EQ(values, (std::vector<int>{1, static_cast<int>(101 * bits * 1000000 / 1010000), 10, 0, 188, 7, 10}));
}

// The capture thread adds records while the command thread reads them: every
// copy is whole, in order, and at most 1024 long; none of it is torn.
TEST_F(MeasurementTest, ReadersSeeWholeRecordsWhileCaptureRuns)
{
    constexpr int packets = 200000;
    const int64_t first = 1000 * 1000000LL;
    std::atomic<bool> done{false};
    std::thread capture([&] {
        for (int i = 0; i < packets; ++i)
            deliver(first + i * 100);
        done = true;
    });

    std::vector<pcap_measured_value_struct> records;
    std::vector<int> values;
    int copies = 0;
    while (!done || copies == 0) {
        m_measurement.getBuffer(&records);
        m_measurement.getMeasure(&values);
        ++copies;
        ASSERT_LE(records.size(), 1024u);
        ASSERT_EQ(values.size(), 7u);
        for (size_t i = 0; i < records.size(); ++i) {
            ASSERT_EQ(records[i].vb_after - records[i].vb_before, 8 * records[i].length);
            if (i > 0) {
                ASSERT_GT(records[i].timestamp, records[i - 1].timestamp);
            }
        }
    }
    capture.join();

    // Records are lost only while a reader holds the lock (on a busy
    // machine nearly all of them can be): with none, the next 1024 packets
    // fill the window, the newest last.
    const int64_t next = first + static_cast<int64_t>(packets) * 100;
    for (int i = 0; i < 1024; ++i)
        deliver(next + i * 100);
    m_measurement.getBuffer(&records);
    ASSERT_EQ(records.size(), 1024u);
    EXPECT_EQ(records.front().timestamp, next);
    EXPECT_EQ(records.back().timestamp, next + 1023 * 100);
}

} // namespace
