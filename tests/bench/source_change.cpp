// How long a command that replaces or stops the active source holds the
// command line, with a stream flowing into the board: each change is sent
// with "server?" behind it in the same write, and the time to the reply of
// "server?" is taken. Prints median and maximum per kind of change.
//
//   source_change [CHANGES_PER_KIND]
//
// Goal: within 50 ms, median and maximum.

#include "benchutil.h"
#include "virtualboard.h"

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

namespace {

struct Change {
    const char *name;
    std::string before; // sent and waited for before each change
    std::string change;
};

} // namespace

int main(int argc, char **argv)
{
    const int changes = argc > 1 ? std::atoi(argv[1]) : 20;
    const std::string stream = bench::testStream();
    if (stream.empty())
        return 1;

    VirtualBoard board;
    if (!board.hasNetwork()) {
        std::fprintf(stderr, "%s\n", VirtualBoard::noNetworkReason());
        return 1;
    }
    if (board.start() != "HELLO !\r\n") {
        std::fprintf(stderr, "no greeting from the daemon\n");
        return 1;
    }
    {
        std::ifstream in(stream, std::ios::binary);
        board.writeBoardFile("/run/media/mmcblk1p1/record.ts",
                             std::vector<uint8_t>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()));
    }
    board.silence("server=UDP 239.10.0.1 5000\r\n");
    const std::string expected = "UDP 239.10.0.1 5000\n";
    board.startInPeer(Z540_TSSEND, {"--loop", "--rate", "300", "--iface", "peer0", stream, "239.10.0.1:5000"});
    board.silence("scancur\n", 1000);

    const std::vector<Change> kinds{
        {"scancur", "", "scancur"},
        {"PVR_stop", "scancur\n", "PVR_stop"},
        {"PVR_scan", "", "PVR_scan"},
    };
    int failures = 0;
    for (const Change &kind : kinds) {
        std::vector<double> latencies;
        for (int i = 0; i < changes; ++i) {
            if (!kind.before.empty())
                board.silence(kind.before, 300);
            // Let the current source run with the stream for a moment.
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
            const std::string command = kind.change + std::string(1, '\0') + "server?\n";
            const double sent = bench::millisNow();
            board.send(command);
            const std::string reply = board.readBytes(expected.size(), 10000);
            latencies.push_back(bench::millisNow() - sent);
            if (reply != expected)
                ++failures;
            board.readUntilQuiet(50, 500);
        }
        const bench::Spread spread = bench::spreadOf(latencies);
        std::printf("source change %s: next command answered after median %.1f ms, max %.1f ms over %d changes\n",
                    kind.name, spread.median, spread.max, changes);
    }
    if (failures)
        std::fprintf(stderr, "%d replies wrong or missing\n", failures);
    return failures ? 1 : 0;
}
