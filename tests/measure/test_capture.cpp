// The measurement on a real capture: a network namespace whose eth0 is a
// tap device. The capture runs there (in capture_probe, started with ip
// netns exec); a second probe writes the stream's frames into the tap at a
// known rate, so that eth0 receives them as from the wire. Needs root and
// the tun device; skipped otherwise.

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#ifndef Z540_CAPTURE_PROBE
#error "Z540_CAPTURE_PROBE names the probe executable"
#endif

namespace {

constexpr int frameLength = 14 + 20 + 8 + 7 * 188;

bool run(const std::string &command) { return std::system((command + " >/dev/null 2>&1").c_str()) == 0; }

std::string readFile(const std::string &path)
{
    std::ifstream file(path);
    std::stringstream text;
    text << file.rdbuf();
    return text.str();
}

class CaptureTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (geteuid() != 0)
            GTEST_SKIP() << "network namespaces need root";
        if (access("/dev/net/tun", R_OK | W_OK) != 0)
            GTEST_SKIP() << "no /dev/net/tun for the tap device";
        const std::string tag = "z540m" + std::to_string(getpid()) + "_";
        m_board = tag + "board";
        m_bare = tag + "bare";
        m_empty = tag + "empty";
        m_log = ::testing::TempDir() + tag + "probe.log";
        m_created = true;
        for (const std::string &ns : {m_board, m_bare, m_empty})
            ASSERT_TRUE(run("ip netns add " + ns)) << "cannot create network namespace " << ns;
        for (const std::string &ns : {m_board, m_bare})
            ASSERT_TRUE(run("ip -n " + ns + " tuntap add dev eth0 mode tap") &&
                        run("ip -n " + ns + " link set eth0 up"))
                << "cannot set up the tap device";
        ASSERT_TRUE(run("ip -n " + m_board + " addr add 10.77.0.1/24 dev eth0"));
    }

    void TearDown() override
    {
        if (!m_created)
            return;
        for (const std::string &ns : {m_board, m_bare, m_empty})
            run("ip netns del " + ns);
        std::remove(m_log.c_str());
    }

    // Starts the probe in `ns`; its debug stream goes to m_log.
    FILE *startProbe(const std::string &ns, const std::string &arguments)
    {
        std::string command =
            "ip netns exec " + ns + " " + Z540_CAPTURE_PROBE + " " + arguments + " 2>" + m_log;
        return popen(command.c_str(), "r");
    }

    static std::string readLine(FILE *probe)
    {
        char line[256];
        if (fgets(line, sizeof(line), probe) == nullptr)
            return "";
        std::string text(line);
        if (!text.empty() && text.back() == '\n')
            text.pop_back();
        return text;
    }

    std::string m_board, m_bare, m_empty, m_log;
    bool m_created = false;
};

struct Record {
    long long timestamp, iat, length, vbBefore, vbAfter;
};

TEST_F(CaptureTest, MeasuresAStreamSentAtAKnownRate)
{
    FILE *probe = startProbe(m_board, "capture 'host 239.0.0.1 && port 1234' 259 15");
    ASSERT_NE(probe, nullptr);
    ASSERT_EQ(readLine(probe), "running") << readFile(m_log);

    // 260 datagrams, 10 ms apart: the windows close on about the 1st, the
    // 102nd and the 203rd; the 150th skips a counter.
    EXPECT_TRUE(run("ip netns exec " + m_board + " " + Z540_CAPTURE_PROBE + " send eth0 260 10000 150"));

    std::vector<int> results;
    std::vector<Record> records;
    for (std::string line = readLine(probe); !line.empty(); line = readLine(probe)) {
        std::istringstream fields(line);
        std::string kind;
        fields >> kind;
        if (kind == "measure") {
            for (int value; fields >> value;)
                results.push_back(value);
        } else if (kind == "record") {
            Record r{};
            fields >> r.timestamp >> r.iat >> r.length >> r.vbBefore >> r.vbAfter;
            records.push_back(r);
        }
    }
    EXPECT_EQ(pclose(probe), 0);

    // The first packet of the process has no record; a record may be lost
    // while the probe copies the buffer, rarely.
    ASSERT_GE(records.size(), 254u) << readFile(m_log);
    ASSERT_LE(records.size(), 259u);
    long long spanned = 0;
    for (size_t i = 0; i < records.size(); ++i) {
        EXPECT_EQ(records[i].length, frameLength) << "record " << i;
        EXPECT_EQ(records[i].vbAfter - records[i].vbBefore, 8 * frameLength);
        EXPECT_GT(records[i].iat, 0);
        spanned += records[i].iat;
    }
    const double meanIat = static_cast<double>(spanned) / static_cast<double>(records.size());
    EXPECT_NEAR(meanIat, 10000, 1000 * (1 + 259 - static_cast<int>(records.size())));

    ASSERT_EQ(results.size(), 7u);
    EXPECT_EQ(results[0], 1);
    EXPECT_NEAR(results[1], 8 * frameLength * 100, 8 * frameLength * 100 * 0.15) << "bits per second";
    EXPECT_GE(results[2], 1);
    EXPECT_LE(results[2], 60) << "a 10 ms stream on a quiet veth";
    EXPECT_EQ(results[3], 1) << "one skipped counter in the window";
    EXPECT_EQ(results[4], 188);
    EXPECT_EQ(results[5], 7);
    EXPECT_EQ(results[6], 10);
}

TEST_F(CaptureTest, StaysIdleWithoutAUsableDevice)
{
    struct {
        std::string ns;
        const char *diagnostic;
    } cases[] = {
        {m_empty, "No capture device named eth0"},   // only lo there
        {m_bare, "Couldn't get netmask for device"}, // eth0 without an address
    };
    for (const auto &c : cases) {
        FILE *probe = startProbe(c.ns, "capture 'port 1234' 1 1");
        ASSERT_NE(probe, nullptr);
        EXPECT_EQ(readLine(probe), "idle");
        pclose(probe);
        const std::string log = readFile(m_log);
        EXPECT_NE(log.find(c.diagnostic), std::string::npos) << log;
        EXPECT_EQ(log.find("pcap start output"), std::string::npos) << log;
    }
}

TEST_F(CaptureTest, StopAfterTheLoopEndedByItself)
{
    FILE *probe = startProbe(m_board, "until-gone 'port 1234' 2");
    ASSERT_NE(probe, nullptr);
    ASSERT_EQ(readLine(probe), "running") << readFile(m_log);
    ASSERT_TRUE(run("ip -n " + m_board + " tuntap del dev eth0 mode tap"));
    EXPECT_EQ(readLine(probe), "stopped");
    EXPECT_EQ(pclose(probe), 0);

    const std::string log = readFile(m_log);
    const size_t loopEnd = log.find("pcap loop output");
    const size_t stop = log.find("pcap stop");
    ASSERT_NE(loopEnd, std::string::npos) << log;
    ASSERT_NE(stop, std::string::npos) << log;
    EXPECT_LT(loopEnd, stop) << "the loop ended when its device went away, before stop";
}

} // namespace
