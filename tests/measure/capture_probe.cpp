// Runs one side of the capture test inside a network namespace:
//   capture_probe capture FILTER RECORDS SECONDS
//       starts the measurement on eth0, prints "running" (or "idle" when
//       the start failed), waits until RECORDS records are held, the
//       stream pauses or SECONDS have passed, then prints "measure" and the seven results, one
//       "record" line per record, stops and prints "stopped";
//   capture_probe until-gone FILTER SECONDS
//       starts, prints "running", stops after SECONDS and prints "stopped";
//   capture_probe send TAP COUNT SPACING_US SKIP_AT
//       makes the tap device TAP receive COUNT frames of seven TS packets
//       for 239.0.0.1:1234, one every SPACING_US microseconds, the counters
//       of frame SKIP_AT one ahead.

#include "measure/ethernetmeasurement.h"
#include "streamframes.h"

#include <fcntl.h>
#include <linux/if.h>
#include <linux/if_tun.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

namespace {

int capture(const char *filter, size_t records, int seconds, bool printRecords)
{
    ETHERNETMeasurement measurement;
    measurement.load(UDP, filter);
    measurement.start(false);
    if (!measurement.m_running) {
        std::printf("idle\n");
        return 2;
    }
    std::printf("running\n");
    std::fflush(stdout);

    // Waits for RECORDS records, or for the stream to pause half a second
    // (a record is lost now and then while the buffer is copied).
    std::vector<pcap_measured_value_struct> held;
    size_t heldBefore = 0;
    int quietTicks = 0;
    for (int tick = 0; tick < seconds * 10; ++tick) {
        usleep(100000);
        if (!printRecords)
            continue;
        measurement.getBuffer(&held);
        if (held.size() >= records)
            break;
        quietTicks = held.size() == heldBefore ? quietTicks + 1 : 0;
        if (!held.empty() && quietTicks >= 5)
            break;
        heldBefore = held.size();
    }
    if (printRecords) {
        std::vector<int> values;
        measurement.getMeasure(&values);
        std::printf("measure");
        for (int value : values)
            std::printf(" %d", value);
        std::printf("\n");
        measurement.getBuffer(&held);
        for (const pcap_measured_value_struct &r : held)
            std::printf("record %lld %lld %lld %lld %lld\n", static_cast<long long>(r.timestamp),
                        static_cast<long long>(r.iat), static_cast<long long>(r.length),
                        static_cast<long long>(r.vb_before), static_cast<long long>(r.vb_after));
    }
    measurement.stop();
    std::printf("stopped\n");
    return 0;
}

int send(const char *tap, int count, long spacingMicros, int skipAt)
{
    // What is written to a tap device is what its interface receives.
    int fd = open("/dev/net/tun", O_RDWR);
    ifreq request{};
    request.ifr_flags = IFF_TAP | IFF_NO_PI;
    std::strncpy(request.ifr_name, tap, IFNAMSIZ - 1);
    if (fd < 0 || ioctl(fd, TUNSETIFF, &request) < 0) {
        std::perror("tap");
        return 1;
    }

    timespec next;
    clock_gettime(CLOCK_MONOTONIC, &next);
    uint8_t cc = 0;
    for (int i = 0; i < count; ++i) {
        if (i == skipAt)
            ++cc;
        std::vector<uint8_t> frame = streamframes::frame(streamframes::tsPayload(100, cc, 7), false);
        cc = static_cast<uint8_t>((cc + 7) & 0x0F);
        clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &next, nullptr);
        if (write(fd, frame.data(), frame.size()) < 0)
            std::perror("write");
        next.tv_nsec += spacingMicros * 1000;
        while (next.tv_nsec >= 1000000000) {
            next.tv_nsec -= 1000000000;
            ++next.tv_sec;
        }
    }
    close(fd);
    return 0;
}

} // namespace

int main(int argc, char **argv)
{
    const std::string mode = argc > 1 ? argv[1] : "";
    if (mode == "capture" && argc == 5)
        return capture(argv[2], std::strtoul(argv[3], nullptr, 10), std::atoi(argv[4]), true);
    if (mode == "until-gone" && argc == 4)
        return capture(argv[2], 0, std::atoi(argv[3]), false);
    if (mode == "send" && argc == 6)
        return send(argv[2], std::atoi(argv[3]), std::atol(argv[4]), std::atoi(argv[5]));
    std::fprintf(stderr, "usage: see the head of capture_probe.cpp\n");
    return 1;
}
