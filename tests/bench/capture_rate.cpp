// How fast a stream the measurement keeps up with: two network namespaces
// joined by a veth (the board's eth0 and the network's peer0), tssend in
// the network's namespace at increasing datagram rates, the measurement
// (ETHERNETMeasurement, in this process, moved into the board's namespace)
// and tcpdump capturing the same stream on the same eth0 at the same time.
// For each rate it prints the datagrams sent, those eth0 received, those the
// measurement's callback saw and libpcap's drop counter of its handle, and
// what tcpdump captured and dropped ("n/a" where tcpdump's closing lines
// gave no such count). Needs root, tcpdump and tssend.
//
//   capture_rate [--rings MIB,MIB...] [SECONDS_PER_RATE] [RATE...]
//
// With --rings, every rate is run once per ring size, the measurement's
// own ring size replaced by the one under test, and each row also gives
// the resident memory of this process while it captured (the ring is
// mapped into it as into the daemon): the trade-off between ring size,
// drops and memory. Without it, the measurement keeps its own ring.
//
// The measurement's packets are counted by wrapping pcap_loop at link time
// (-Wl,--wrap=pcap_loop): the wrapper keeps the handle for pcap_stats and
// counts every packet on its way to the measurement's own callback. The
// ring size goes through a wrapper of pcap_set_buffer_size the same way.

#include "measure/ethernetmeasurement.h"

#include <fcntl.h>
#include <linux/if_packet.h>
#include <sched.h>
#include <sys/socket.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <iterator>
#include <algorithm>
#include <string>
#include <vector>

#ifndef Z540_TSSEND
#error "Z540_TSSEND names the tssend executable"
#endif

extern "C" int __real_pcap_loop(pcap_t *handle, int count, pcap_handler callback, u_char *user);
extern "C" int __real_pcap_set_buffer_size(pcap_t *handle, int bytes);

namespace {

std::atomic<long long> packetsSeen{0};
std::atomic<pcap_t *> measuredHandle{nullptr};
pcap_handler measurementCallback = nullptr;
int ringUnderTest = 0;   // bytes; 0 keeps the measurement's own
int ringOfCapture = 0;   // bytes the measurement's capture was given

void countingCallback(u_char *user, const pcap_pkthdr *header, const u_char *bytes)
{
    packetsSeen.fetch_add(1, std::memory_order_relaxed);
    measurementCallback(user, header, bytes);
}

} // namespace

extern "C" int __wrap_pcap_loop(pcap_t *handle, int count, pcap_handler callback, u_char *user)
{
    measurementCallback = callback;
    measuredHandle = handle;
    const int result = __real_pcap_loop(handle, count, countingCallback, user);
    measuredHandle = nullptr;
    return result;
}

extern "C" int __wrap_pcap_set_buffer_size(pcap_t *handle, int bytes)
{
    ringOfCapture = ringUnderTest > 0 ? ringUnderTest : bytes;
    return __real_pcap_set_buffer_size(handle, ringOfCapture);
}

namespace {

const std::string group = "239.10.2.1";
const std::string port = "5000";
constexpr int frameLength = 14 + 20 + 8 + 7 * 188;

std::string boardNs, peerNs;

std::string output(const std::string &command)
{
    std::string text;
    if (FILE *pipe = popen(command.c_str(), "r")) {
        char chunk[512];
        for (size_t n; (n = fread(chunk, 1, sizeof chunk, pipe)) > 0;)
            text.append(chunk, n);
        pclose(pipe);
    }
    return text;
}

bool run(const std::string &command) { return std::system((command + " >/dev/null 2>&1").c_str()) == 0; }

void removeNamespaces()
{
    run("ip netns del " + boardNs);
    run("ip netns del " + peerNs);
}

bool makeNamespaces()
{
    const std::string id = std::to_string(getpid());
    boardNs = "z540cr-board-" + id;
    peerNs = "z540cr-net-" + id;
    const std::string boardEnd = "zcrb" + id, peerEnd = "zcrp" + id;
    return run("ip netns add " + boardNs) && run("ip netns add " + peerNs) &&
           run("ip link add " + boardEnd + " type veth peer name " + peerEnd) &&
           run("ip link set " + boardEnd + " netns " + boardNs) && run("ip link set " + peerEnd + " netns " + peerNs) &&
           run("ip -n " + boardNs + " link set " + boardEnd + " name eth0") &&
           run("ip -n " + peerNs + " link set " + peerEnd + " name peer0") &&
           run("ip -n " + boardNs + " addr add 10.254.41.50/24 dev eth0") &&
           run("ip -n " + peerNs + " addr add 10.254.41.1/24 dev peer0") &&
           run("ip -n " + boardNs + " link set eth0 up") && run("ip -n " + peerNs + " link set peer0 up");
}

bool enterBoardNamespace()
{
    const int fd = open(("/run/netns/" + boardNs).c_str(), O_RDONLY);
    const bool entered = fd >= 0 && setns(fd, CLONE_NEWNET) == 0;
    if (fd >= 0)
        close(fd);
    return entered;
}

long long eth0Received()
{
    return std::atoll(output("ip netns exec " + boardNs + " cat /sys/class/net/eth0/statistics/rx_packets").c_str());
}

// A stream whose counters run on when it is sent again from its start.
std::string writeStream()
{
    const std::string path = "/tmp/z540-capture-rate-" + std::to_string(getpid()) + ".ts";
    std::ofstream out(path, std::ios::binary);
    for (int i = 0; i < 16 * 7; ++i) {
        unsigned char packet[188];
        std::fill(packet, packet + 188, 0xFF);
        packet[0] = 0x47;
        packet[1] = 0x01;
        packet[2] = 0x00;
        packet[3] = static_cast<unsigned char>(0x10 | (i & 0x0F));
        out.write(reinterpret_cast<const char *>(packet), sizeof packet);
    }
    return path;
}

struct Tcpdump {
    pid_t pid = -1;
    std::string log;
};

// tcpdump writing the stream to /dev/null, as it is usually run (packets
// handed over a block at a time) or in immediate mode, as the measurement.
Tcpdump startTcpdump(bool immediate)
{
    Tcpdump tcpdump;
    tcpdump.log = "/tmp/z540-capture-rate-" + std::to_string(getpid()) + (immediate ? ".immediate" : ".tcpdump");
    std::remove(tcpdump.log.c_str());
    tcpdump.pid = fork();
    if (tcpdump.pid == 0) {
        const int log = open(tcpdump.log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        dup2(log, STDOUT_FILENO);
        dup2(log, STDERR_FILENO);
        const std::string filter = "host " + group + " and port " + port;
        execlp("ip", "ip", "netns", "exec", boardNs.c_str(), "tcpdump", "-n", immediate ? "--immediate-mode" : "-q",
               "-i", "eth0", "-w", "/dev/null", filter.c_str(), static_cast<char *>(nullptr));
        _exit(127);
    }
    // tcpdump says "listening on" once its capture is open.
    for (int i = 0; i < 100; ++i) {
        std::ifstream log(tcpdump.log);
        std::string text((std::istreambuf_iterator<char>(log)), std::istreambuf_iterator<char>());
        if (text.find("listening on") != std::string::npos)
            break;
        usleep(20000);
    }
    return tcpdump;
}

// Ends tcpdump and reads its closing counts.
void stopTcpdump(const Tcpdump &tcpdump, long long *captured, long long *dropped)
{
    kill(tcpdump.pid, SIGINT);
    waitpid(tcpdump.pid, nullptr, 0);
    std::ifstream log(tcpdump.log);
    std::string text((std::istreambuf_iterator<char>(log)), std::istreambuf_iterator<char>());
    auto countBefore = [&](const std::string &words) {
        const size_t at = text.find(words);
        if (at == std::string::npos)
            return -1LL;
        size_t start = text.rfind('\n', at);
        start = start == std::string::npos ? 0 : start + 1;
        return std::atoll(text.c_str() + start);
    };
    *captured = countBefore(" packets captured");
    *dropped = countBefore(" packets dropped by kernel");
    std::remove(tcpdump.log.c_str());
}

// A count for the table: "n/a" for one that was not reported (-1).
std::string countText(long long count)
{
    return count < 0 ? std::string("n/a") : std::to_string(count);
}

// The datagrams all the senders sent, from their closing lines.
long long datagramsSent(const std::string &sendersOutput)
{
    long long sent = 0;
    for (size_t at = sendersOutput.find("tssend: "); at != std::string::npos;
         at = sendersOutput.find("tssend: ", at + 1))
        sent += std::atoll(sendersOutput.c_str() + at + 8);
    return sent;
}

// Resident memory of this process, MiB.
double residentMiB()
{
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind("VmRSS:", 0) == 0)
            return std::atof(line.c_str() + 6) / 1024.0;
    return -1;
}

// The packet ring version of a live capture (1, 2 or 3 for TPACKET_V1..V3).
int ringVersion(pcap_t *handle)
{
    int version = -1;
    socklen_t length = sizeof(version);
    if (getsockopt(pcap_fileno(handle), SOL_PACKET, PACKET_VERSION, &version, &length) != 0)
        return -1;
    return version + 1;
}

// One tssend keeps up with some 40000 datagrams a second; higher rates
// are shared among several, all sending to the stream's group and port.
constexpr long ratePerSender = 40000;

std::string sendersCommand(const std::string &stream, long rate, double seconds)
{
    const long senders = (rate + ratePerSender - 1) / ratePerSender;
    std::string command = "ip netns exec " + peerNs + " sh -c '";
    for (long i = 0; i < senders; ++i)
        command += std::string(Z540_TSSEND) + " --loop --iface peer0 --rate " + std::to_string(double(rate) / senders) +
                   " --seconds " + std::to_string(seconds) + " " + stream + " " + group + ":" + port + " & ";
    return command + "wait' 2>&1";
}

} // namespace

int main(int argc, char **argv)
{
    if (geteuid() != 0) {
        std::fprintf(stderr, "capture_rate: network namespaces need root\n");
        return 1;
    }
    if (!run("command -v tcpdump")) {
        std::fprintf(stderr, "capture_rate: no tcpdump (scripts/bootstrap installs it)\n");
        return 1;
    }
    std::vector<int> rings{0};
    int first = 1;
    if (argc > 2 && std::string(argv[1]) == "--rings") {
        rings.clear();
        std::string list = argv[2];
        for (size_t at = 0; at < list.size();) {
            size_t comma = list.find(',', at);
            if (comma == std::string::npos)
                comma = list.size();
            rings.push_back(std::atoi(list.substr(at, comma - at).c_str()) * 1024 * 1024);
            at = comma + 1;
        }
        first = 3;
    }
    const double seconds = argc > first ? std::atof(argv[first]) : 3;
    std::vector<long> rates;
    for (int i = first + 1; i < argc; ++i)
        rates.push_back(std::atol(argv[i]));
    if (rates.empty())
        rates = {1000, 10000, 30000, 60000, 92000, 120000, 160000, 220000, 300000};

    if (!makeNamespaces() || !enterBoardNamespace()) {
        std::fprintf(stderr, "capture_rate: cannot set up the namespaces\n");
        removeNamespaces();
        return 1;
    }
    const std::string stream = writeStream();
    std::printf("%gs per rate, %d-byte frames; counts in datagrams; Mbit/s on the wire over the sending time\n", seconds,
                frameLength);
    std::printf("%6s %4s %9s %7s %9s %9s %9s %8s %9s %8s %9s %8s %7s\n", "ring", "tpv", "rate/s", "Mbit/s", "sent",
                "eth0 rx", "measured", "pcapdrop", "tcpdump", "dropped", "tcpdumpIM", "dropped", "RSS");

    ETHERNETMeasurement measurement;
    measurement.load(UDP, "host " + group + " && port " + port);
    for (int ring : rings)
    for (long rate : rates) {
        ringUnderTest = ring;
        measurement.start(false);
        if (!measurement.m_running) {
            std::fprintf(stderr, "capture_rate: the measurement did not start\n");
            break;
        }
        packetsSeen = 0;
        const Tcpdump tcpdump = startTcpdump(false);
        const Tcpdump immediateTcpdump = startTcpdump(true);
        const long long receivedBefore = eth0Received();
        timespec begin, end;
        clock_gettime(CLOCK_MONOTONIC, &begin);
        const std::string sender = output(sendersCommand(stream, rate, seconds));
        clock_gettime(CLOCK_MONOTONIC, &end);
        const double sendingSeconds = (end.tv_sec - begin.tv_sec) + (end.tv_nsec - begin.tv_nsec) / 1e9;
        usleep(1500000); // what is still queued reaches the captures (tcpdump's blocks time out after 1 s)
        const long long received = eth0Received() - receivedBefore;
        pcap_stat stats{};
        if (pcap_t *handle = measuredHandle.load())
            pcap_stats(handle, &stats);
        const long long seen = packetsSeen.load();
        const double resident = residentMiB();
        const int version = measuredHandle.load() ? ringVersion(measuredHandle.load()) : -1;
        measurement.stop();
        long long tcpdumpCaptured = 0, tcpdumpDropped = 0, immediateCaptured = 0, immediateDropped = 0;
        stopTcpdump(tcpdump, &tcpdumpCaptured, &tcpdumpDropped);
        stopTcpdump(immediateTcpdump, &immediateCaptured, &immediateDropped);
        const long long sent = datagramsSent(sender);
        const double megabits = sent * 8.0 * frameLength / sendingSeconds / 1e6;
        std::printf("%5dM %4d %9ld %7.0f %9lld %9lld %9lld %8u %9s %8s %9s %8s %6.1fM\n",
                    ringOfCapture / (1024 * 1024), version, rate, megabits, sent, received, seen, stats.ps_drop,
                    countText(tcpdumpCaptured).c_str(), countText(tcpdumpDropped).c_str(),
                    countText(immediateCaptured).c_str(), countText(immediateDropped).c_str(), resident);
        std::fflush(stdout);
    }
    std::remove(stream.c_str());
    removeNamespaces();
    return 0;
}
