// Reply latency of the command loop and its idle cost, on the virtual
// board: 1000 "server?" commands one at a time, time from the last byte
// written to the last reply byte read; then 20 s without commands, with
// the daemon's CPU use and its wake-ups (the context switches of all its
// threads). Prints the figures; the goals are a median within 1 ms, a
// p99 within 3 ms, and idle at most 2 wake-ups a second and 0.1 % of a
// core. Z540_DAEMON runs another build of the daemon (scripts/bench: the
// old 5 ms loop beside the new one).

#include "benchutil.h"
#include "virtualboard.h"

#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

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
        const double sent = bench::millisNow();
        std::string reply = board.readBytes(expected.size(), 2000);
        const double received = bench::millisNow();
        if (reply != expected) {
            std::fprintf(stderr, "reply %d wrong: '%s'\n", i, reply.c_str());
            return 1;
        }
        latencies.push_back(received - sent);
        std::this_thread::sleep_for(std::chrono::microseconds(500 + (i * 397) % 5000));
    }
    const bench::Spread latency = bench::spreadOf(latencies);
    std::printf("reply latency over %zu commands: median %.2f ms, p99 %.2f ms, max %.2f ms\n", latencies.size(),
                latency.median, latency.p99, latency.max);

    constexpr int idleSeconds = 20;
    const bench::ThreadTotals before = bench::threadTotals(board.pid());
    std::this_thread::sleep_for(std::chrono::seconds(idleSeconds));
    const bench::ThreadTotals after = bench::threadTotals(board.pid());
    std::printf("idle CPU over %d s: %.3f %% of one core\n", idleSeconds,
                100.0 * double(after.cpuNs - before.cpuNs) / 1e9 / idleSeconds);
    std::printf("idle wake-ups over %d s: %.1f per second\n", idleSeconds,
                double(after.contextSwitches - before.contextSwitches) / idleSeconds);
    return 0;
}
