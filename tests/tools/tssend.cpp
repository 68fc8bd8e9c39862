// tssend: sends a transport-stream file over UDP, optionally in RTP, at a
// steady datagram rate. The end-to-end tests run it in the network's
// namespace as the stream source of the board.

#include "loopedstream.h"
#include "tspacket.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <getopt.h>
#include <iterator>
#include <limits>
#include <net/if.h>
#include <netinet/in.h>
#include <random>
#include <string>
#include <sys/socket.h>
#include <unistd.h>

namespace {

const char *const usage =
    "usage: tssend [options] FILE ADDRESS:PORT\n"
    "Sends the transport stream FILE (whole 188-byte packets) over UDP to ADDRESS:PORT.\n"
    "\n"
    "  --packets N      TS packets per datagram (default 7: 1316 bytes)\n"
    "  --rate R         datagrams per second, paced on absolute deadlines (default 200)\n"
    "  --rtp            put each datagram in RTP: payload type 33, sequence number +1\n"
    "                   per datagram, 90 kHz timestamp\n"
    "  --loop           start the file again at its end: each pass from its first\n"
    "                   packet, every PID's continuity counter running on and every\n"
    "                   PCR, PTS and DTS moved forward by the file's playing time, so\n"
    "                   that the passes make one stream without a break\n"
    "  --seconds S      stop after S seconds: the datagrams due in [0, S)\n"
    "  --count N        stop after N datagrams\n"
    "  --drop-every N   leave out every Nth TS packet (of --drop-pid, else of any PID)\n"
    "  --drop-pid PID   the PID --drop-every counts and drops (decimal or 0x hex)\n"
    "  --foreign FILE   one datagram of FILE's bytes as they are, after the datagram\n"
    "                   --foreign-after names: another sender on the same address\n"
    "  --foreign-after N  the datagram (from 1) after which --foreign's goes out\n"
    "  --ttl N          multicast TTL\n"
    "  --iface IF       outgoing interface of multicast: an interface name or address\n"
    "  --help           this text\n"
    "\n"
    "Without --loop the file is sent once. A datagram is the next N packets of the\n"
    "file, less the dropped ones; the last of a pass may be shorter. Exits 0 when\n"
    "done, 1 on a usage, file or socket error.\n";

constexpr uint8_t rtpVersion2 = 0x80;
constexpr uint8_t rtpPayloadTypeMp2t = 33;
constexpr size_t rtpHeaderSize = 12;
constexpr double rtpClockHz = 90000.0;
// The most a UDP datagram over IPv4 carries.
constexpr size_t maxDatagram = 65507;

struct Options {
    std::string file;
    sockaddr_in destination{};
    long packetsPerDatagram = 7;
    double rate = 200;
    bool rtp = false;
    bool loop = false;
    double seconds = 0; // 0: no limit
    long long count = 0; // 0: no limit
    long dropEvery = 0;  // 0: no drops
    long dropPid = -1;   // -1: any PID
    std::string foreignFile;
    long long foreignAfter = 0; // 0: no foreign datagram
    long ttl = -1;       // -1: the system's
    std::string iface;
};

[[noreturn]] void fail(const std::string &message)
{
    std::fprintf(stderr, "tssend: %s\n", message.c_str());
    std::exit(1);
}

long integerArgument(const char *name, const char *text, long low, long high)
{
    char *end = nullptr;
    errno = 0;
    long value = std::strtol(text, &end, 0);
    if (errno || end == text || *end || value < low || value > high)
        fail(std::string("--") + name + " wants an integer from " + std::to_string(low) + " to " +
             std::to_string(high) + ", not '" + text + "'");
    return value;
}

double positiveArgument(const char *name, const char *text)
{
    char *end = nullptr;
    errno = 0;
    double value = std::strtod(text, &end);
    if (errno || end == text || *end || !(value > 0) || !std::isfinite(value))
        fail(std::string("--") + name + " wants a positive number, not '" + text + "'");
    return value;
}

sockaddr_in parseDestination(const std::string &text)
{
    const size_t colon = text.rfind(':');
    sockaddr_in address{};
    address.sin_family = AF_INET;
    if (colon == std::string::npos || inet_pton(AF_INET, text.substr(0, colon).c_str(), &address.sin_addr) != 1)
        fail("the destination must be IPV4-ADDRESS:PORT, not '" + text + "'");
    address.sin_port = htons(static_cast<uint16_t>(integerArgument("port", text.c_str() + colon + 1, 1, 65535)));
    return address;
}

Options parseOptions(int argc, char **argv)
{
    enum { packets = 1, rate, rtp, loop, seconds, count, dropEvery, dropPid, foreign, foreignAfter, ttl, iface, help };
    static const option longOptions[] = {
        {"packets", required_argument, nullptr, packets},
        {"rate", required_argument, nullptr, rate},
        {"rtp", no_argument, nullptr, rtp},
        {"loop", no_argument, nullptr, loop},
        {"seconds", required_argument, nullptr, seconds},
        {"count", required_argument, nullptr, count},
        {"drop-every", required_argument, nullptr, dropEvery},
        {"drop-pid", required_argument, nullptr, dropPid},
        {"foreign", required_argument, nullptr, foreign},
        {"foreign-after", required_argument, nullptr, foreignAfter},
        {"ttl", required_argument, nullptr, ttl},
        {"iface", required_argument, nullptr, iface},
        {"help", no_argument, nullptr, help},
        {nullptr, 0, nullptr, 0},
    };
    Options options;
    int option;
    while ((option = getopt_long(argc, argv, "", longOptions, nullptr)) != -1) {
        switch (option) {
        case packets: options.packetsPerDatagram = integerArgument("packets", optarg, 1, 348); break;
        case rate: options.rate = positiveArgument("rate", optarg); break;
        case rtp: options.rtp = true; break;
        case loop: options.loop = true; break;
        case seconds: options.seconds = positiveArgument("seconds", optarg); break;
        case count: options.count = integerArgument("count", optarg, 1, std::numeric_limits<long>::max()); break;
        case dropEvery: options.dropEvery = integerArgument("drop-every", optarg, 1, std::numeric_limits<long>::max()); break;
        case dropPid: options.dropPid = integerArgument("drop-pid", optarg, 0, tsNullPid); break;
        case foreign: options.foreignFile = optarg; break;
        case foreignAfter:
            options.foreignAfter = integerArgument("foreign-after", optarg, 1, std::numeric_limits<long>::max());
            break;
        case ttl: options.ttl = integerArgument("ttl", optarg, 0, 255); break;
        case iface: options.iface = optarg; break;
        case help: std::fputs(usage, stdout); std::exit(0);
        default: std::fputs(usage, stderr); std::exit(1);
        }
    }
    if (argc - optind != 2) {
        std::fputs(usage, stderr);
        std::exit(1);
    }
    if (options.dropPid >= 0 && options.dropEvery == 0)
        fail("--drop-pid needs --drop-every");
    if (options.foreignFile.empty() != (options.foreignAfter == 0))
        fail("--foreign and --foreign-after go together");
    options.file = argv[optind];
    options.destination = parseDestination(argv[optind + 1]);
    return options;
}

Bytes readStream(const std::string &path)
{
    std::ifstream file(path, std::ios::binary);
    if (!file)
        fail("cannot read " + path);
    Bytes stream((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    if (stream.empty() || stream.size() % tsPacketSize != 0)
        fail(path + " is not a whole number of 188-byte packets");
    for (size_t at = 0; at < stream.size(); at += tsPacketSize)
        if (stream[at] != tsSyncByte)
            fail(path + ": no sync byte at offset " + std::to_string(at));
    return stream;
}

Bytes readForeign(const std::string &path)
{
    std::ifstream file(path, std::ios::binary);
    if (!file)
        fail("cannot read " + path);
    Bytes datagram((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    if (datagram.empty() || datagram.size() > maxDatagram)
        fail(path + " is not a datagram: " + std::to_string(datagram.size()) + " bytes");
    return datagram;
}

int openSocket(const Options &options)
{
    int fd = socket(AF_INET, SOCK_DGRAM, 0);
    if (fd < 0)
        fail(std::string("socket: ") + std::strerror(errno));
    if (options.ttl >= 0) {
        const int ttl = static_cast<int>(options.ttl);
        if (setsockopt(fd, IPPROTO_IP, IP_MULTICAST_TTL, &ttl, sizeof ttl) < 0)
            fail(std::string("IP_MULTICAST_TTL: ") + std::strerror(errno));
    }
    if (!options.iface.empty()) {
        ip_mreqn request{};
        if (inet_pton(AF_INET, options.iface.c_str(), &request.imr_address) != 1) {
            request.imr_ifindex = static_cast<int>(if_nametoindex(options.iface.c_str()));
            if (request.imr_ifindex == 0)
                fail("no interface named or addressed '" + options.iface + "'");
        }
        if (setsockopt(fd, IPPROTO_IP, IP_MULTICAST_IF, &request, sizeof request) < 0)
            fail("IP_MULTICAST_IF " + options.iface + ": " + std::strerror(errno));
    }
    return fd;
}

// Errors of the moment on the way (the cable out, a full queue): counted,
// and sending goes on.
bool passingError(int error)
{
    return error == ENETUNREACH || error == EHOSTUNREACH || error == ENETDOWN || error == ENOBUFS ||
           error == EAGAIN || error == ECONNREFUSED || error == EPERM;
}

void put32(uint8_t *at, uint32_t value)
{
    at[0] = static_cast<uint8_t>(value >> 24);
    at[1] = static_cast<uint8_t>(value >> 16);
    at[2] = static_cast<uint8_t>(value >> 8);
    at[3] = static_cast<uint8_t>(value);
}

timespec plusNanoseconds(timespec start, long long nanoseconds)
{
    const long long total = start.tv_nsec + nanoseconds;
    start.tv_sec += static_cast<time_t>(total / 1000000000);
    start.tv_nsec = static_cast<long>(total % 1000000000);
    return start;
}

} // namespace

int main(int argc, char **argv)
{
    const Options options = parseOptions(argc, argv);
    const LoopedStream stream(readStream(options.file));
    const Bytes foreign = options.foreignFile.empty() ? Bytes() : readForeign(options.foreignFile);
    const int fd = openSocket(options);

    std::random_device random;
    uint16_t sequence = static_cast<uint16_t>(random());
    const uint32_t timestampBase = random();
    const uint32_t ssrc = random();

    const double limitSlots = options.seconds * options.rate; // 0: none
    size_t position = 0;                                        // next packet's index in the file
    uint64_t pass = 0;                                          // of the file, from 0
    long long dropCounter = 0;
    long long sent = 0, bytes = 0, errors = 0;
    timespec start;
    clock_gettime(CLOCK_MONOTONIC, &start);
    auto send = [&](const Bytes &datagram) {
        const ssize_t written = sendto(fd, datagram.data(), datagram.size(), 0,
                                       reinterpret_cast<const sockaddr *>(&options.destination),
                                       sizeof options.destination);
        if (written < 0) {
            if (!passingError(errno))
                fail(std::string("sendto: ") + std::strerror(errno));
            ++errors;
        } else {
            ++sent;
            bytes += written;
        }
    };

    for (long long slot = 0;; ++slot) {
        if (options.count && slot >= options.count)
            break;
        if (limitSlots > 0 && slot >= limitSlots)
            break;
        if (position == stream.packetCount()) {
            if (!options.loop)
                break;
            position = 0;
            ++pass;
        }

        Bytes datagram;
        if (options.rtp) {
            datagram.resize(rtpHeaderSize);
            datagram[0] = rtpVersion2;
            datagram[1] = rtpPayloadTypeMp2t;
            datagram[2] = static_cast<uint8_t>(sequence >> 8);
            datagram[3] = static_cast<uint8_t>(sequence);
            put32(&datagram[4], timestampBase + static_cast<uint32_t>(std::llround(slot * rtpClockHz / options.rate)));
            put32(&datagram[8], ssrc);
        }
        const size_t headerSize = datagram.size();
        for (long n = 0; n < options.packetsPerDatagram && position < stream.packetCount(); ++n, ++position) {
            uint8_t packet[tsPacketSize];
            stream.packet(pass, position, packet);
            const bool counted = options.dropPid < 0 || tsPid(packet) == options.dropPid;
            if (options.dropEvery && counted && ++dropCounter % options.dropEvery == 0)
                continue;
            datagram.insert(datagram.end(), packet, packet + tsPacketSize);
        }
        if (datagram.size() == headerSize)
            continue; // every packet of it dropped: nothing to send in this slot

        const timespec deadline = plusNanoseconds(start, std::llround(slot * 1e9 / options.rate));
        while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &deadline, nullptr) == EINTR) {
        }
        send(datagram);
        if (slot + 1 == options.foreignAfter)
            send(foreign);
        ++sequence;
    }
    close(fd);
    std::fprintf(stderr, "tssend: %lld datagrams, %lld bytes sent, %lld send errors\n", sent, bytes, errors);
    return 0;
}
