// Line noise on the command serial line: bytes without a final "\n" (and
// without zero bytes) written at the line rate of 115200 baud, 8N1, for a
// few seconds. Prints the daemon's CPU use while the noise lasts, the share
// of the line rate it took in (bytes it read against bytes offered), and how
// long the first command after the noise waits for its answer.
//
//   line_noise [SECONDS]
//
// Goals: under 10 % of a core, at least 99 % of the line rate, the first
// command answered within 200 ms.

#include "benchutil.h"
#include "virtualboard.h"

#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <unistd.h>

int main(int argc, char **argv)
{
    const double seconds = argc > 1 ? std::atof(argv[1]) : 5.0;
    constexpr double lineBytesPerSecond = 115200.0 / 10.0;
    constexpr double slotMs = 10.0;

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

    std::string noise(2048, 'x');
    for (size_t i = 0; i < noise.size(); ++i)
        noise[i] = static_cast<char>('A' + (i * 7) % 26);

    const pid_t daemon = board.pid();
    const long long readBefore = bench::ioCounter(daemon, "rchar");
    const long long ticksBefore = bench::cpuTicks(daemon);
    const double start = bench::millisNow();
    double offered = 0;
    size_t at = 0;
    for (;;) {
        const double elapsed = bench::millisNow() - start;
        if (elapsed >= seconds * 1000.0)
            break;
        // Offer what the line would have carried by now; a writer held up by
        // a full line offers less, which counts against the daemon.
        const double due = elapsed / 1000.0 * lineBytesPerSecond - offered;
        if (due >= 1) {
            size_t count = static_cast<size_t>(due);
            std::string piece;
            while (piece.size() < count) {
                piece += noise.substr(at, count - piece.size());
                at = (at + piece.size()) % noise.size();
            }
            board.send(piece);
            offered += static_cast<double>(count);
        }
        std::this_thread::sleep_for(std::chrono::microseconds(static_cast<int>(slotMs * 1000)));
    }
    const double noiseMs = bench::millisNow() - start;
    const long long ticks = bench::cpuTicks(daemon) - ticksBefore;
    const long long taken = bench::ioCounter(daemon, "rchar") - readBefore;
    const double lineBytes = noiseMs / 1000.0 * lineBytesPerSecond;

    // The command after the noise, in a command of its own (the zero ends
    // the noise's command).
    const std::string command("\0server?\n", 9);
    const double sent = bench::millisNow();
    board.send(command);
    std::string reply = board.readBytes(expected.size(), 20000);
    const double answeredMs = bench::millisNow() - sent;

    std::printf("line noise for %.1f s at 115200 baud: CPU %.2f %% of one core\n", noiseMs / 1000.0,
                100.0 * static_cast<double>(ticks) / static_cast<double>(sysconf(_SC_CLK_TCK)) / (noiseMs / 1000.0));
    std::printf("line noise intake: %.1f %% of the line rate (%lld of %.0f bytes)\n",
                100.0 * static_cast<double>(taken) / lineBytes, taken, lineBytes);
    std::printf("first command after the noise: answered after %.1f ms%s\n", answeredMs,
                reply == expected ? "" : " (wrong or no reply)");
    return reply == expected ? 0 : 1;
}
