// Reply latency of the command loop and its idle CPU use, on the virtual
// board: 1000 "server?" commands one at a time, time from the last byte
// written to the last reply byte read; then 10 s without commands.
// Prints the figures; the goal is p99 within the 5 ms tick plus 1 ms and
// idle use under 1 % of a core.

#include "virtualboard.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

double microsNow()
{
    using namespace std::chrono;
    return duration_cast<duration<double, std::micro>>(steady_clock::now().time_since_epoch()).count();
}

// User plus system CPU time of a process, in clock ticks.
long long cpuTicks(pid_t pid)
{
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    std::getline(stat, line);
    std::istringstream fields(line.substr(line.rfind(')') + 2));
    std::string field;
    long long utime = 0, stime = 0;
    for (int i = 3; fields >> field; ++i) {
        if (i == 14)
            utime = std::stoll(field);
        if (i == 15) {
            stime = std::stoll(field);
            break;
        }
    }
    return utime + stime;
}

} // namespace

int main()
{
    VirtualBoard board;
    if (board.start() != "HELLO !\r\n") {
        std::fprintf(stderr, "no greeting from the daemon\n");
        return 1;
    }
    const std::string expected = "UDP 239.0.0.1 1234\n";
    if (board.ask("server?\n") != expected) {
        std::fprintf(stderr, "no reply to server?\n");
        return 1;
    }

    std::vector<double> latencies;
    for (int i = 0; i < 1000; ++i) {
        board.send("server?\n");
        double sent = microsNow();
        std::string reply = board.readBytes(expected.size(), 2000);
        double received = microsNow();
        if (reply != expected) {
            std::fprintf(stderr, "reply %d wrong: '%s'\n", i, reply.c_str());
            return 1;
        }
        latencies.push_back((received - sent) / 1000.0);
        std::this_thread::sleep_for(std::chrono::microseconds(500 + (i * 397) % 5000));
    }
    std::sort(latencies.begin(), latencies.end());
    std::printf("reply latency over %zu commands: median %.2f ms, p99 %.2f ms, max %.2f ms\n", latencies.size(),
                latencies[latencies.size() / 2], latencies[latencies.size() * 99 / 100], latencies.back());

    const long long ticksPerSecond = sysconf(_SC_CLK_TCK);
    long long before = cpuTicks(board.pid());
    std::this_thread::sleep_for(std::chrono::seconds(10));
    long long used = cpuTicks(board.pid()) - before;
    std::printf("idle CPU over 10 s: %.2f %% of one core\n", 100.0 * used / ticksPerSecond / 10.0);
    return 0;
}
