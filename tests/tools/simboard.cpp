#include "simboard.h"

#include "loopedstream.h"
#include "system/boardpaths.h"
#include "tspacket.h"

#include <cerrno>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <poll.h>
#include <stdexcept>
#include <unistd.h>

namespace {

constexpr int tsPacketsPerDatagram = 7;
constexpr int ethernetIpUdpLength = 14 + 20 + 8;
constexpr int rtpHeaderLength = 12;
constexpr const char *defaultGroup = "239.0.0.1";
constexpr const char *rtpGroup = "239.0.0.2";
constexpr const char *t2miGroup = "239.0.0.3";
constexpr int streamPort = 1234;
constexpr double t2miDatagramsPerSecond = 100;

// A path of the daemon's as a board path, without the compiled-in root.
std::string boardPathOf(const char *daemonPath)
{
    return std::string(daemonPath).substr(VirtualBoard::daemonPath("").size());
}

// Datagrams per second that send `file` in its own playing time.
double realRate(const std::string &file, double seconds)
{
    const double packets = double(std::filesystem::file_size(file) / tsPacketSize);
    return packets / tsPacketsPerDatagram / seconds;
}

Bytes fileBytes(const std::string &path)
{
    const std::string text = readFile(path);
    return Bytes(text.begin(), text.end());
}

std::string codecName(const std::string &encoder)
{
    if (encoder == "libx264")
        return "H.264";
    if (encoder == "libx265")
        return "H.265";
    if (encoder == "mpeg2video")
        return "MPEG-2";
    if (encoder == "ac3")
        return "AC-3";
    if (encoder == "mp2")
        return "MPEG-1 layer 2";
    return encoder;
}

// Writes all of `bytes` to `fd` unless `stopping` is raised first; false
// when the reader has gone.
bool writeAll(int fd, const char *bytes, size_t size, const std::atomic<bool> &stopping)
{
    size_t done = 0;
    while (done < size && !stopping) {
        const ssize_t wrote = ::write(fd, bytes + done, size - done);
        if (wrote > 0) {
            done += size_t(wrote);
            continue;
        }
        if (wrote < 0 && errno != EAGAIN && errno != EINTR)
            return false;
        pollfd out{fd, POLLOUT, 0};
        poll(&out, 1, 100);
    }
    return true;
}

} // namespace

SimPty::SimPty()
{
    m_master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (m_master < 0 || grantpt(m_master) != 0 || unlockpt(m_master) != 0)
        throw std::runtime_error(std::string("no pty: ") + std::strerror(errno));
    m_device = ptsname(m_master);
    m_slave = open(m_device.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
    fcntl(m_master, F_SETFL, fcntl(m_master, F_GETFL) | O_NONBLOCK);
}

SimPty::~SimPty()
{
    close(m_slave);
    close(m_master);
}

void SimPty::write(const std::string &text)
{
    if (::write(m_master, text.data(), text.size()) < 0) {
        // Nobody reads this line (yet): the text is dropped.
    }
}

double SimBoard::Sender::wireBitRate() const
{
    const int frame = ethernetIpUdpLength + (rtp ? rtpHeaderLength : 0) + tsPacketsPerDatagram * tsPacketSize;
    return frame * 8.0 * datagramsPerSecond;
}

FfmpegStreams::Description SimBoard::mainStream()
{
    FfmpegStreams::Program one;
    one.serviceId = 1;
    one.serviceName = "Sim One HD";
    one.provider = "Z540 Sim";
    one.videoCodec = "libx264";
    one.width = 640;
    one.height = 360;
    one.audioCodec = "ac3";
    FfmpegStreams::Program two;
    two.serviceId = 2;
    two.serviceName = "Sim Two SD";
    two.provider = "Z540 Sim";
    two.videoCodec = "mpeg2video";
    two.width = 720;
    two.height = 576;
    two.audioCodec = "mp2";
    FfmpegStreams::Description description;
    description.programs = {one, two};
    description.nit = true;
    description.seconds = 10; // few loop seams, where the timestamps start again
    description.transportStreamId = 0x540;
    return description;
}

// The board's sound card keeps time: a recording played back runs at its
// own pace, its pictures shown as they fall due.
VirtualBoard::Options SimBoard::boardOptions()
{
    VirtualBoard::Options options;
    options.asoundrc = std::string("pcm_type.z540clock { lib \"") + Z540_ALSA_CLOCK +
                       "\" }\npcm.!default { type z540clock }\nctl.!default { type hw card 0 }\n";
    return options;
}

const std::vector<SimBoard::Step> &SimBoard::firstSteps()
{
    static const std::vector<Step> steps{
        {"scancur", "the scan of the stream starts; it never replies"},
        {"streaminfo?", "the stream's SDT, once the scan has found it: a second or two after scancur"},
        {"getiat?", "starts the measurement of the stream's timing: nothing to show yet"},
        {"getiat?", "the inter-arrival times since, and their plot"},
    };
    return steps;
}

std::string SimBoard::firstStepsText()
{
    std::string text = std::string("the board's stream is UDP ") + defaultGroup + ":" + std::to_string(streamPort) +
                       " from the start; try these lines, one after the other:\n";
    for (const Step &step : firstSteps()) {
        char line[256];
        std::snprintf(line, sizeof line, "  %-12s %s\n", step.command.c_str(), step.shows.c_str());
        text += line;
    }
    return text;
}

SimBoard::SimBoard(const std::string &fixturesDir)
{
    std::signal(SIGPIPE, SIG_IGN);
    if (!m_board.hasNetwork())
        throw std::runtime_error(std::string("the simulated board needs its network: ") +
                                 VirtualBoard::noNetworkReason());
    if (!FfmpegStreams::unavailableReason().empty())
        throw std::runtime_error(FfmpegStreams::unavailableReason());
    const FfmpegStreams::Description description = mainStream();
    const std::string stream = FfmpegStreams().stream(description);
    const double rate = realRate(stream, description.seconds);

    // The daemon's device path, made under this board's root.
    const std::string pcieDevice = boardPathOf(boardpaths::pcieReadDevice);
    m_board.makeFifo(pcieDevice);
    m_pcieFifo = m_board.path(pcieDevice);
    // The SD card, mounted: its directory is there for the recording.
    const std::filesystem::path recording = m_board.path(boardPathOf(boardpaths::recordFile));
    std::filesystem::create_directories(recording.parent_path());
    m_recording = recording.string();
    // Where an update is stored before dpkg installs it.
    std::filesystem::create_directories(m_board.path(boardPathOf(boardpaths::updatePackageDir)));
    m_greeting = m_board.start();
    if (m_greeting.empty())
        throw std::runtime_error("the daemon did not greet; see " + m_board.workDir() + "/stderr.log");

    m_senders.push_back({"the test stream", defaultGroup, streamPort, false, rate});
    m_senders.push_back({"the test stream in RTP", rtpGroup, streamPort, true, rate});
    const std::string t2mi = fixturesDir + "/t2mi-pid4096.ts";
    if (std::filesystem::exists(t2mi))
        m_senders.push_back({"the T2-MI capture (PID 4096, PLP 0)", t2miGroup, streamPort, false,
                             t2miDatagramsPerSecond});
    for (const Sender &sender : m_senders) {
        std::vector<std::string> arguments{"--loop", "--rate", std::to_string(sender.datagramsPerSecond), "--iface",
                                           "peer0"};
        if (sender.rtp)
            arguments.push_back("--rtp");
        arguments.push_back(sender.group == t2miGroup ? t2mi : stream);
        arguments.push_back(sender.group + ":" + std::to_string(sender.port));
        m_board.startInPeer(Z540_TSSEND, arguments);
    }
    m_relay = std::thread(&SimBoard::relayCommandLine, this);
    m_pcieFeed = std::thread(&SimBoard::feedPcie, this, LoopedStream(fileBytes(stream)), rate);
}

SimBoard::~SimBoard()
{
    m_stopping = true;
    if (m_relay.joinable())
        m_relay.join();
    if (m_pcieFeed.joinable())
        m_pcieFeed.join();
    m_board.stop();
    unlink(m_pcieFifo.c_str());
}

std::string SimBoard::describe() const
{
    std::string out;
    char line[256];
    for (const Sender &sender : m_senders) {
        std::snprintf(line, sizeof line, "sending %s to %s %s:%d, %.2f Mbit/s\n", sender.what.c_str(),
                      sender.rtp ? "RTP" : "UDP", sender.group.c_str(), sender.port, sender.wireBitRate() / 1e6);
        out += line;
    }
    out += "the test stream holds:";
    for (const FfmpegStreams::Program &program : mainStream().programs)
        out += " program " + std::to_string(program.serviceId) + " \"" + program.serviceName + "\" (" +
               codecName(program.videoCodec) + " " + std::to_string(program.width) + "x" +
               std::to_string(program.height) + ", " + codecName(program.audioCodec) + ");";
    out += " a NIT\n";
    out += "sending the test stream into the PCIe read FIFO " + m_pcieFifo + " (\"!07_S_&\", \"PVR_record\")\n";
    out += "the SD card is mounted: \"PVR_record\" records to " + m_recording + "\n";
    return out;
}

void SimBoard::relayCommandLine()
{
    const int board = m_board.commandMasterFd();
    const int console = m_command.master();
    while (!m_stopping) {
        pollfd fds[2] = {{board, POLLIN, 0}, {console, POLLIN, 0}};
        if (poll(fds, 2, 100) <= 0)
            continue;
        char buffer[4096];
        for (int i = 0; i < 2; ++i) {
            if (!(fds[i].revents & POLLIN))
                continue;
            const ssize_t got = read(fds[i].fd, buffer, sizeof buffer);
            if (got > 0)
                writeAll(i == 0 ? console : board, buffer, size_t(got), m_stopping);
        }
        if ((fds[1].revents & POLLHUP) && !(fds[1].revents & POLLIN))
            usleep(50000); // no console on the line yet
    }
}

void SimBoard::feedPcie(const LoopedStream looped, double datagramsPerSecond)
{
    Bytes piece(size_t(tsPacketsPerDatagram) * tsPacketSize);
    const auto period = std::chrono::duration<double>(1.0 / datagramsPerSecond);
    while (!m_stopping) {
        // The daemon opens the FIFO when it reads the PCIe stream; each
        // reader gets the stream from the file's start.
        const int fd = open(m_pcieFifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
        if (fd < 0) {
            usleep(100000);
            continue;
        }
        auto due = std::chrono::steady_clock::now();
        for (uint64_t sent = 0; !m_stopping;) {
            for (int n = 0; n < tsPacketsPerDatagram; ++n, ++sent)
                looped.packet(sent / looped.packetCount(), sent % looped.packetCount(),
                              piece.data() + size_t(n) * tsPacketSize);
            if (!writeAll(fd, reinterpret_cast<const char *>(piece.data()), piece.size(), m_stopping))
                break;
            due += std::chrono::duration_cast<std::chrono::steady_clock::duration>(period);
            std::this_thread::sleep_until(due);
        }
        close(fd);
    }
}

void SimBoard::updateSides()
{
    const std::string debug = m_board.debugSerial(0);
    if (debug.size() > m_debugShown) {
        m_debug.write(debug.substr(m_debugShown));
        m_debugShown = debug.size();
    }

    const SinkRecord shown = m_board.display();
    if (shown.starts == 0 || shown.frames == 0)
        return;
    // The display's record tells every tenth frame: frames that stop
    // coming for three seconds mean the pipeline has stopped.
    const long long now = monotonicMs();
    if (shown.frames != m_displayFrames) {
        m_displayFrames = shown.frames;
        m_displayFramesSinceMs = now;
    }
    std::string text = "stopped";
    if (now - m_displayFramesSinceMs < 3000) {
        std::string codec = "video";
        for (const FfmpegStreams::Program &program : mainStream().programs)
            if (program.width == shown.width && program.height == shown.height)
                codec = codecName(program.videoCodec);
        text = std::to_string(shown.width) + "x" + std::to_string(shown.height) + " " + codec;
        int numerator = 0, denominator = 0;
        const size_t at = shown.caps.empty() ? std::string::npos : shown.caps.back().find("framerate=(fraction)");
        if (at != std::string::npos &&
            std::sscanf(shown.caps.back().c_str() + at, "framerate=(fraction)%d/%d", &numerator, &denominator) == 2 &&
            denominator > 0)
            text += ", " + std::to_string(std::lround(double(numerator) / denominator)) + " frames/s";
    }
    if (text != m_displayShown) {
        m_display.write(text + "\n");
        m_displayShown = text;
    }
}
