// Throughput of the software update on the virtual board: a 2 MB package
// written into the pty as fast as it takes it, then its CRC, until
// "update ok\n". Prints the bytes per second the daemon took, against the
// 115200 baud line, and the daemon's CPU use while it waits for the first
// byte and while it receives. Goal: the line is the limit, and waiting
// costs under 5 % of a core. Fails only when the exchange does not complete.

#include "benchutil.h"
#include "testpackage.h"
#include "virtualboard.h"

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>
#include <unistd.h>

namespace {

constexpr double lineBytesPerSecond = 115200.0 / 10; // 8N1: ten bits a byte
constexpr int waitingSampleMs = 3000;

// User plus system CPU time of a process, in seconds.
double cpuSeconds(pid_t pid) { return double(bench::cpuTicks(pid)) / double(sysconf(_SC_CLK_TCK)); }

double seconds(long long fromMs, long long toMs) { return double(toMs - fromMs) / 1000.0; }

} // namespace

int main()
{
    VirtualBoard board;
    std::filesystem::create_directories(board.path("/tmp"));
    if (board.start() != "HELLO !\r\n") {
        std::fprintf(stderr, "the daemon did not greet\n");
        return 1;
    }
    const std::string package = makeTestPackage(board, 2 * 1000 * 1000, 7);
    if (package.empty()) {
        std::fprintf(stderr, "dpkg-deb could not build the package\n");
        return 1;
    }
    board.send("update " + std::to_string(package.size()) + "\n");
    if (board.readBytes(15, 5000) != "waiting update\n") {
        std::fprintf(stderr, "no \"waiting update\"\n");
        return 1;
    }

    const double cpuBeforeWait = cpuSeconds(board.pid());
    const long long waitStart = monotonicMs();
    std::this_thread::sleep_for(std::chrono::milliseconds(waitingSampleMs));
    const double waitingShare = (cpuSeconds(board.pid()) - cpuBeforeWait) / seconds(waitStart, monotonicMs());

    const double cpuBeforeTransfer = cpuSeconds(board.pid());
    const long long transferStart = monotonicMs();
    board.send(package);
    const long long transferEnd = monotonicMs();
    const double transferShare =
        (cpuSeconds(board.pid()) - cpuBeforeTransfer) / seconds(transferStart, transferEnd);
    board.send(updateCrcBytes(package));
    const bool installed = board.readBytes(10, 60000) == "update ok\n";

    const double bytesPerSecond = double(package.size()) / seconds(transferStart, transferEnd);
    std::printf("package                 %zu bytes\n", package.size());
    std::printf("taken by the daemon     %.0f bytes/s (%.1f times the 115200 baud line)\n", bytesPerSecond,
                bytesPerSecond / lineBytesPerSecond);
    std::printf("daemon CPU, waiting     %.2f %% of a core (goal under 5 %%)\n", waitingShare * 100);
    std::printf("daemon CPU, receiving   %.1f %% of a core\n", transferShare * 100);
    std::printf("update ok               %s\n", installed ? "yes" : "no");
    return installed ? 0 : 1;
}
