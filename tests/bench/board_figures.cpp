// Figures of the daemon on the virtual board that need it whole: the time
// from its launch to the greeting and to the command loop's answer (the
// second "server?" of the board's start: the greeting comes before the
// sound card, GStreamer and the FPGA), its resident memory idle, scanning, capturing ("getethernetmes?" while
// scanning) and decoding, and the throughput of "PVR_export" into a FIFO
// standing for the export device.
// Each comes with its reference, measured in the same run: a bare Qt
// program's start to its first line (bare_tick), the idle memory, and the
// same recording written into a FIFO by a plain loop of 64 KiB writes.
//
//   board_figures [EXPORT_MIB]

#include "benchutil.h"
#include "virtualboard.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

namespace {

// Start of bare_tick to its "ready", in ms.
double bareStartMs()
{
    int out[2];
    if (pipe(out) != 0)
        return -1;
    const double start = bench::millisNow();
    const pid_t child = fork();
    if (child == 0) {
        dup2(out[1], STDOUT_FILENO);
        execl(Z540_BARE_TICK, Z540_BARE_TICK, "0", static_cast<char *>(nullptr));
        _exit(127);
    }
    close(out[1]);
    char byte = 0;
    const bool ready = read(out[0], &byte, 1) == 1;
    const double took = bench::millisNow() - start;
    close(out[0]);
    waitpid(child, nullptr, 0);
    return ready ? took : -1;
}

// Reads a FIFO to its end; the MB/s from the first byte to the last.
struct FifoReader {
    explicit FifoReader(std::string path) : m_path(std::move(path))
    {
        m_thread = std::thread([this] {
            int fd = open(m_path.c_str(), O_RDONLY);
            if (fd == -1)
                return;
            std::vector<char> chunk(1 << 16);
            for (ssize_t n; (n = read(fd, chunk.data(), chunk.size())) > 0;) {
                if (m_bytes == 0)
                    m_first = bench::millisNow();
                m_bytes += n;
                m_last = bench::millisNow();
            }
            close(fd);
        });
    }
    double finish()
    {
        m_thread.join();
        return m_last > m_first ? m_bytes / 1e6 / ((m_last - m_first) / 1000.0) : -1;
    }
    std::string m_path;
    std::thread m_thread;
    long long m_bytes = 0;
    double m_first = 0, m_last = 0;
};

double plainFifoRate(const std::string &fifo, const std::vector<uint8_t> &bytes)
{
    FifoReader reader(fifo);
    int fd = open(fifo.c_str(), O_WRONLY);
    for (size_t at = 0; fd != -1 && at < bytes.size();) {
        const ssize_t n = write(fd, bytes.data() + at, std::min<size_t>(1 << 16, bytes.size() - at));
        if (n <= 0)
            break;
        at += size_t(n);
    }
    if (fd != -1)
        close(fd);
    return reader.finish();
}

} // namespace

int main(int argc, char **argv)
{
    const long exportMiB = argc > 1 ? std::atol(argv[1]) : 64;
    const std::string stream = bench::testStream();
    if (stream.empty())
        return 1;

    const double bareMs = bareStartMs();
    VirtualBoard board;
    if (!board.hasNetwork()) {
        std::fprintf(stderr, "%s\n", VirtualBoard::noNetworkReason());
        return 1;
    }
    if (board.start() != "HELLO !\r\n") {
        std::fprintf(stderr, "no greeting from the daemon\n");
        return 1;
    }
    std::printf("start-up to the greeting: %lld ms; bare Qt program to its first line: %.0f ms\n",
                board.greetingMs(), bareMs);
    std::printf("start-up to the command loop's answer: %lld ms\n", board.answeringMs());

    const pid_t daemon = board.pid();
    auto settle = [] { std::this_thread::sleep_for(std::chrono::seconds(3)); };
    settle();
    const double idle = bench::residentMiB(daemon);

    board.silence("server=UDP 239.10.0.1 5000\r\n");
    board.startInPeer(Z540_TSSEND, {"--loop", "--rate", "300", "--iface", "peer0", stream, "239.10.0.1:5000"});
    board.silence("scancur\n");
    settle();
    const double scanning = bench::residentMiB(daemon);

    // A burst at some 330 Mbit/s that goes round the whole capture ring.
    board.startInPeer(Z540_TSSEND,
                      {"--loop", "--rate", "30000", "--seconds", "5", "--iface", "peer0", stream, "239.10.0.1:5000"});
    board.ask("getethernetmes?\n");
    settle();
    const double capturing = bench::residentMiB(daemon);

    board.silence("scancur\n");
    board.silence("play=1\n");
    settle();
    const double decoding = bench::residentMiB(daemon);
    std::printf("resident memory: idle %.1f MiB, scanning %.1f MiB, capturing %.1f MiB, decoding %.1f MiB\n", idle,
                scanning, capturing, decoding);

    // Export of a recording of exportMiB MiB.
    std::vector<uint8_t> recording;
    {
        std::ifstream in(stream, std::ios::binary);
        const std::vector<uint8_t> piece((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        while (recording.size() < size_t(exportMiB) << 20)
            recording.insert(recording.end(), piece.begin(), piece.end());
    }
    board.writeBoardFile("/run/media/mmcblk1p1/record.ts", recording);
    board.makeFifo("/dev/xillybus_write_8");
    const std::string fifo = board.path("/dev/xillybus_write_8");
    const double plain = plainFifoRate(fifo, recording);
    FifoReader reader(fifo);
    board.ask("PVR_export\n");
    const double exported = reader.finish();
    std::printf("export of %.0f MiB: %.1f MB/s; plain 64 KiB writes into the same FIFO: %.1f MB/s\n",
                recording.size() / 1048576.0, exported, plain);
    return 0;
}
