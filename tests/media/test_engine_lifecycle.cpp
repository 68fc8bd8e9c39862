// The end of an engine with a stream flowing: a scan, a recording and a
// decode of a UDP source in this process are started, seen working, and
// the source deleted while the stream still comes. Deletion wakes the bus
// poller instead of waiting out its bus wait; these cases show that the
// poller thread is gone afterwards, that GLib reported nothing, and that
// what the branch made (tables, the recording, decoded pictures) is there.

#include "media/gstsource.h"
#include "ffmpegstreams.h"
#include "privateplugins.h"

#include <gst/gst.h>
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <dirent.h>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <netinet/in.h>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

std::atomic<int> glibComplaints{0};

GLogWriterOutput countingWriter(GLogLevelFlags level, const GLogField *fields, gsize count, gpointer user)
{
    if (level & (G_LOG_LEVEL_WARNING | G_LOG_LEVEL_CRITICAL))
        ++glibComplaints;
    return g_log_writer_default(level, fields, count, user);
}

const std::string workDir = Z540_TEST_DIR "/engine-lifecycle";

class GstEnvironment : public ::testing::Environment {
public:
    void SetUp() override
    {
        g_log_set_writer_func(countingWriter, nullptr, nullptr);
        mkdir(workDir.c_str(), 0755);
        // The test display stands for the KMS sink; sound goes to ALSA's
        // null device.
        std::ofstream(workDir + "/.asoundrc") << "pcm.!default { type null }\nctl.!default { type hw card 0 }\n";
        g_setenv("HOME", workDir.c_str(), TRUE);
        g_setenv("GST_PLUGIN_SYSTEM_PATH", makePrivatePluginDir(workDir + "/system-plugins").c_str(), TRUE);
        g_setenv("GST_PLUGIN_PATH", Z540_TEST_SINK_DIR ":" Z540_PLUGIN_DIR, TRUE);
        g_setenv("GST_REGISTRY", (workDir + "/gst-registry.bin").c_str(), TRUE);
        g_setenv("Z540_TEST_SINK_RECORD", (workDir + "/display.record").c_str(), TRUE);
        gst_init(nullptr, nullptr);
    }
};
const auto *const environment = ::testing::AddGlobalTestEnvironment(new GstEnvironment);

// Threads of this process named as a QThread names them: the pollers.
int pollerThreads()
{
    int count = 0;
    DIR *tasks = opendir("/proc/self/task");
    if (!tasks)
        return -1;
    while (dirent *entry = readdir(tasks)) {
        if (entry->d_name[0] == '.')
            continue;
        std::ifstream comm(std::string("/proc/self/task/") + entry->d_name + "/comm");
        std::string name;
        std::getline(comm, name);
        if (name == "QThread")
            ++count;
    }
    closedir(tasks);
    return count;
}

// Sends a transport stream to a loopback port in a loop until destroyed.
class StreamSender {
public:
    StreamSender(std::vector<uint8_t> ts, int port) : m_ts(std::move(ts)), m_port(port)
    {
        m_thread = std::thread([this] { run(); });
    }
    ~StreamSender()
    {
        m_stop = true;
        m_thread.join();
    }

private:
    void run()
    {
        int fd = socket(AF_INET, SOCK_DGRAM, 0);
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons(static_cast<uint16_t>(m_port));
        to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        const size_t datagram = 7 * 188;
        while (!m_stop) {
            for (size_t at = 0; at + datagram <= m_ts.size() && !m_stop; at += datagram) {
                sendto(fd, m_ts.data() + at, datagram, 0, reinterpret_cast<sockaddr *>(&to), sizeof(to));
                std::this_thread::sleep_for(std::chrono::microseconds(300));
            }
        }
        close(fd);
    }

    std::vector<uint8_t> m_ts;
    int m_port;
    std::atomic<bool> m_stop{false};
    std::thread m_thread;
};

int freeUdpPort()
{
    int fd = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd, reinterpret_cast<sockaddr *>(&address), sizeof(address));
    socklen_t length = sizeof(address);
    getsockname(fd, reinterpret_cast<sockaddr *>(&address), &length);
    close(fd);
    return ntohs(address.sin_port);
}

long fileSize(const std::string &path)
{
    struct stat status {};
    return stat(path.c_str(), &status) == 0 ? static_cast<long>(status.st_size) : -1;
}

// Polls `done` every 50 ms for up to 20 s.
bool within20s(const std::function<bool()> &done)
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (std::chrono::steady_clock::now() < deadline) {
        if (done())
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return done();
}

// The cases run side by side as processes of their own: the recording is
// this process's alone, so that no other case's start removes it.
const std::string recording = workDir + "/record-" + std::to_string(getpid()) + ".ts";

struct LifeCase {
    const char *name;
    std::function<void(gstsource &)> start;
    std::function<bool(gstsource &)> working; // what the running branch shows
    std::function<bool()> leftBehind;         // what must be there after deletion, if anything
};

void PrintTo(const LifeCase &c, std::ostream *out) { *out << c.name; }

class EngineEnd : public ::testing::TestWithParam<LifeCase> {};

TEST_P(EngineEnd, DeletionWithTheStreamFlowingLeavesNoPollerBehind)
{
    const std::string reason = FfmpegStreams::unavailableReason();
    if (!reason.empty())
        GTEST_SKIP() << reason;
    FfmpegStreams::Description description;
    description.seconds = 2;
    std::ifstream file(FfmpegStreams().stream(description), std::ios::binary);
    std::vector<uint8_t> ts((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    ASSERT_GT(ts.size(), 188u * 100);

    std::remove(recording.c_str()); // what an earlier process of this pid left
    const int complaintsBefore = glibComplaints;
    const int pollersBefore = pollerThreads();
    ASSERT_EQ(pollersBefore, 0);
    const int port = freeUdpPort();
    {
        StreamSender sender(ts, port);
        auto source = std::make_unique<udpsource>("127.0.0.1", std::to_string(port), nullptr, "eth0");
        // The thread takes its name as it starts.
        EXPECT_TRUE(within20s([] { return pollerThreads() == 1; })) << "one poller per engine";
        GetParam().start(*source);
        EXPECT_TRUE(within20s([&] { return GetParam().working(*source); })) << "the branch works";
        source.reset();
        // Deletion returns once the poller is done; its system thread
        // leaves a moment later.
        EXPECT_TRUE(within20s([] { return pollerThreads() == 0; })) << "the poller thread ended with its engine";
    }
    if (GetParam().leftBehind) {
        EXPECT_TRUE(GetParam().leftBehind());
    }
    EXPECT_EQ(glibComplaints, complaintsBefore);
}

INSTANTIATE_TEST_SUITE_P(
    ScanRecordDecode, EngineEnd,
    ::testing::Values(
        LifeCase{"Scan", [](gstsource &s) { s.scanStream(); },
                 [](gstsource &s) { return !s.getPAT().empty() && s.getStreamInformation() != nullptr; }, nullptr},
        LifeCase{"Record", [](gstsource &s) { s.recordStream(recording); },
                 [](gstsource &) { return fileSize(recording) > 188 * 1000; },
                 [] { // whole packets only
                     const long size = fileSize(recording);
                     std::remove(recording.c_str());
                     return size > 0 && size % 188 == 0;
                 }},
        LifeCase{"Decode", [](gstsource &s) { s.play(1); },
                 [](gstsource &s) { return s.getVideoDecodedWidth() == 160 && s.getVideoDecodedHeight() == 90; },
                 nullptr}),
    [](const ::testing::TestParamInfo<LifeCase> &info) { return info.param.name; });

} // namespace
