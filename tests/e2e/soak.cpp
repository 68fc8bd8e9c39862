// The soak: mixed commands back to back on the command line (each sent as
// soon as the reply before it is complete, faster than a 115200 baud line
// would carry them) while a stream of about 50 Mbit/s flows and the source
// is replaced every few seconds. Every reply is checked; the daemon's
// threads and descriptors, sampled just before each replacement, must not
// grow after the warm-up (the first fifth), and its memory, sampled every
// second, must show no trend over the second half: the growth per command
// of the heap in use (tests/e2e/heaprecord.c; the median slope of the
// bytes in allocated blocks against the count of commands between every
// two samples, which single jumps do not move) stays below what a leak of
// one small allocation per command gives. The resident memory's trend is
// printed beside it, not judged: it hides a small leak while the
// allocator reuses freed memory, and it grows without one as the daemon
// first touches pages of its libraries and as the allocator's free lists
// change (up to some 50 bytes per command over 150 s on a busy machine).
// Prints the figures.
//
// Length: Z540_SOAK_SECONDS (default 150). An hour by hand:
//   cmake -DZ540_SOAK_SECONDS=3600 build && cd build && ctest -R Soak -V
// (the CTest time limit follows the setting), or run build/tests/z540_soak
// with the variable in its environment.

#include "tsbuilder.h"
#include "virtualboard.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <dirent.h>
#include <fstream>
#include <functional>
#include <iostream>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

constexpr int datagramsPerSecond = 4750; // 7 TS packets each: about 50 Mbit/s
constexpr int replaceEveryMs = 3000;
// A leak of one allocation of 32 bytes per command takes 48 bytes of
// heap with its header; the memory of a daemon without a leak moves by a
// few bytes per command at most, in either direction.
constexpr double growthLimitBytesPerCommand = 16;

// The daemon's memory at a moment of the run, with the commands sent so far.
struct MemorySample {
    long long commands;
    long long rssBytes;
    long long heapBytes; // in allocated blocks (tests/e2e/heaprecord.c); -1 when not recorded
};

// The median of the slopes between every two samples (Theil and Sen), in
// bytes per command: single jumps and their returns do not move it.
double bytesPerCommand(const std::vector<MemorySample> &samples, long long MemorySample::*bytes)
{
    std::vector<double> slopes;
    for (size_t i = 0; i < samples.size(); ++i)
        for (size_t j = i + 1; j < samples.size(); ++j)
            if (samples[j].commands > samples[i].commands)
                slopes.push_back(static_cast<double>(samples[j].*bytes - samples[i].*bytes) /
                                 static_cast<double>(samples[j].commands - samples[i].commands));
    if (slopes.empty())
        return 0;
    std::nth_element(slopes.begin(), slopes.begin() + static_cast<long>(slopes.size() / 2), slopes.end());
    return slopes[slopes.size() / 2];
}

struct Sample {
    long long atMs;
    int threads;
    long long rssKb;
    int fds;
};

long long statusField(const std::string &status, const std::string &name)
{
    const size_t at = status.find(name + ":");
    return at == std::string::npos ? -1 : std::atoll(status.c_str() + at + name.size() + 1);
}

int openDescriptors(pid_t pid)
{
    const std::string dir = "/proc/" + std::to_string(pid) + "/fd";
    DIR *listing = opendir(dir.c_str());
    if (!listing)
        return -1;
    int count = 0;
    while (const dirent *entry = readdir(listing))
        count += entry->d_name[0] != '.';
    closedir(listing);
    return count;
}

Sample sample(pid_t pid)
{
    const std::string status = readFile("/proc/" + std::to_string(pid) + "/status");
    return {monotonicMs(), static_cast<int>(statusField(status, "Threads")), statusField(status, "VmRSS"),
            openDescriptors(pid)};
}

Bytes soakStream()
{
    TsBuilder stream;
    stream.addSection(tsPatPid, TsBuilder::pat(1, {{1, 0x100}}));
    stream.addSection(0x1000, TsBuilder::pmt(1, 0x100, {{0x02, 0x100}}));
    stream.addNullPackets(698);
    return stream.bytes();
}

// One command of the mix, the length of its reply and whether a reply is right.
struct MixedCommand {
    std::string command;
    size_t replyLength;
    std::function<bool(const std::string &)> right;
};

long long median(std::vector<long long> values)
{
    std::sort(values.begin(), values.end());
    return values.empty() ? 0 : values[values.size() / 2];
}

TEST(Soak, MixedCommandsWhileTheStreamFlowsAndSourcesAreReplaced)
{
    const char *configured = std::getenv("Z540_SOAK_SECONDS");
    const int seconds = configured ? std::max(30, std::atoi(configured)) : 150;
    const long long warmUpMs = seconds * 1000LL / 5;

    VirtualBoard::Options options;
#ifndef Z540_SANITIZED
    // Not in a sanitizer build, whose runtime must be the first library
    // of the process and keeps freed blocks in quarantine.
    options.preload = Z540_HEAP_RECORD_LIBRARY;
#endif
    VirtualBoard board(options);
    const std::string heapRecord = board.workDir() + "/heap.record";
    if (!board.hasNetwork())
        GTEST_SKIP() << VirtualBoard::noNetworkReason();
    ASSERT_EQ(board.start(), "HELLO !\r\n");

    const std::string streamPath = board.workDir() + "/soak.ts";
    const Bytes stream = soakStream();
    std::ofstream(streamPath, std::ios::binary)
        .write(reinterpret_cast<const char *>(stream.data()), static_cast<std::streamsize>(stream.size()));
    const std::string server = "UDP 239.10.1.20 5000\n";
    long long bitRate = 0; // the most "getethernetmes?" reported
    ASSERT_EQ(board.silence("server=" + server), "");
    board.startInPeer(Z540_TSSEND, {"--loop", "--rate", std::to_string(datagramsPerSecond), "--iface", "peer0",
                                    streamPath, "239.10.1.20:5000"});
    ASSERT_EQ(board.silence("scancur\n"), "");

    const std::vector<MixedCommand> mix{
        {"server?\n", server.size(), [&](const std::string &r) { return r == server; }},
        {"PVR_reclist\n", 20, [](const std::string &r) { return r == "reclist file:0 Bytes"; }},
        {"interface?\n", 27, [](const std::string &r) { return r == "10.254.40.50 255.255.255.0\n"; }},
        {"videostatus?\n", 7, [](const std::string &r) { return r == "running" || r == "stopped"; }},
        {"getethernetmes?\n", 28,
         [&](const std::string &r) {
             if (r.size() != 28)
                 return false;
             // The second result is the stream's bit rate on the wire.
             const auto *b = reinterpret_cast<const unsigned char *>(r.data()) + 4;
             bitRate = std::max(bitRate, static_cast<long long>(b[0] | b[1] << 8 | b[2] << 16 |
                                                                static_cast<uint32_t>(b[3]) << 24));
             return true;
         }},
    };

    const long long startMs = monotonicMs();
    const long long endMs = startMs + seconds * 1000LL;
    long long nextReplaceMs = startMs + replaceEveryMs;
    long long commands = 0, replacements = 0, bytesOnLine = 0, wrong = 0;
    std::vector<std::string> firstWrong;
    std::vector<Sample> samples;
    std::vector<MemorySample> memory; // every second over the second half
    const long long memoryFromMs = startMs + seconds * 1000LL / 2;
    long long nextMemoryMs = memoryFromMs;
    std::vector<long long> replyMs(mix.size(), 0);
    for (size_t turn = 0; monotonicMs() < endMs; ++turn) {
        if (monotonicMs() >= nextMemoryMs) {
            const std::string heap = readFile(heapRecord);
            memory.push_back({commands, sample(board.pid()).rssKb * 1024, heap.empty() ? -1 : std::atoll(heap.c_str())});
            nextMemoryMs += 1000;
        }
        if (monotonicMs() >= nextReplaceMs) {
            // Same phase every time: just before the source is replaced.
            samples.push_back(sample(board.pid()));
            // The controller sends one command at a time: the next one
            // waits until this one has been read on its own.
            board.silence("scancur\n", 150);
            ++replacements;
            nextReplaceMs += replaceEveryMs;
            bytesOnLine += 8;
        }
        const MixedCommand &c = mix[turn % mix.size()];
        const long long sentMs = monotonicMs();
        board.send(c.command);
        const std::string reply = board.readBytes(c.replyLength, 5000);
        replyMs[turn % mix.size()] += monotonicMs() - sentMs;
        ++commands;
        bytesOnLine += static_cast<long long>(c.command.size() + reply.size());
        if (!c.right(reply)) {
            ++wrong;
            if (firstWrong.size() < 5)
                firstWrong.push_back(c.command.substr(0, c.command.size() - 1) + " -> '" + reply + "'");
        }
    }
    const std::string straggler = board.readUntilQuiet(300, 2000);
    ASSERT_TRUE(board.running()) << "the daemon ended";

    std::vector<Sample> warm, after;
    for (const Sample &s : samples)
        (s.atMs - startMs < warmUpMs ? warm : after).push_back(s);
    ASSERT_GE(after.size(), 6u) << "too short a soak to judge growth";
    ASSERT_GE(memory.size(), 10u) << "too short a soak to judge the memory's trend";
    const double rssPerCommand = bytesPerCommand(memory, &MemorySample::rssBytes);
    const double heapPerCommand = bytesPerCommand(memory, &MemorySample::heapBytes);
    auto field = [](const std::vector<Sample> &from, size_t first, size_t count, auto get) {
        std::vector<long long> values;
        for (size_t i = first; i < std::min(from.size(), first + count); ++i)
            values.push_back(get(from[i]));
        return values;
    };
    auto threads = [](const Sample &s) { return static_cast<long long>(s.threads); };
    auto fds = [](const Sample &s) { return static_cast<long long>(s.fds); };
    const std::vector<long long> threadCounts = field(after, 0, after.size(), threads);
    const std::vector<long long> fdCounts = field(after, 0, after.size(), fds);
    // Pipelines come and go, so a count moves by a thread or two from one
    // sample to the next: the end (median of the last three samples) must
    // not exceed the start (the most of the first three).
    const std::vector<long long> threadsFirst = field(after, 0, 3, threads), fdsFirst = field(after, 0, 3, fds);
    const long long threadsAtStart = *std::max_element(threadsFirst.begin(), threadsFirst.end());
    const long long fdsAtStart = *std::max_element(fdsFirst.begin(), fdsFirst.end());
    const long long threadsAtEnd = median(field(after, after.size() - 3, 3, threads));
    const long long fdsAtEnd = median(field(after, after.size() - 3, 3, fds));
    const long long elapsedMs = monotonicMs() - startMs;

    std::cout << "soak: stream measured at up to " << bitRate / 1000000 << " Mbit/s\n";
    std::cout << "soak: " << elapsedMs / 1000 << " s, " << commands << " commands, " << replacements
              << " source replacements, " << wrong << " wrong replies, " << bytesOnLine * 1000 / elapsedMs
              << " bytes/s on the line (115200 baud carries 11520)\n";
    for (size_t i = 0; i < mix.size(); ++i)
        std::cout << "soak: " << mix[i].command.substr(0, mix[i].command.size() - 1) << " answered in "
                  << replyMs[i] * static_cast<long long>(mix.size()) / std::max(1LL, commands) << " ms on average\n";
    std::cout
              << "soak: threads after warm-up " << *std::min_element(threadCounts.begin(), threadCounts.end())
              << ".." << *std::max_element(threadCounts.begin(), threadCounts.end()) << ", start " << threadsAtStart
              << ", end " << threadsAtEnd << "\n"
              << "soak: second half, " << memory.size() << " samples over "
              << memory.back().commands - memory.front().commands << " commands: RSS "
              << memory.front().rssBytes / 1024 << " kB to " << memory.back().rssBytes / 1024 << " kB, trend "
              << rssPerCommand << " bytes per command; heap in use " << memory.front().heapBytes / 1024
              << " kB to " << memory.back().heapBytes / 1024 << " kB, trend " << heapPerCommand
              << " bytes per command (limit " << growthLimitBytesPerCommand << ")\n"
              << "soak: descriptors after warm-up " << *std::min_element(fdCounts.begin(), fdCounts.end())
              << ".." << *std::max_element(fdCounts.begin(), fdCounts.end()) << ", start " << fdsAtStart << ", end "
              << fdsAtEnd << "\n";

    EXPECT_EQ(wrong, 0) << "first wrong replies: " << ::testing::PrintToString(firstWrong);
    EXPECT_EQ(straggler, "") << "a reply arrived late";
    EXPECT_GT(bitRate, 40000000) << "the stream did not flow at about 50 Mbit/s";
    // Flat: the end looks like the start after the warm-up.
    EXPECT_LE(threadsAtEnd, threadsAtStart) << "threads grew";
    EXPECT_LE(fdsAtEnd, fdsAtStart) << "descriptors leaked";
#ifndef Z540_SANITIZED
    EXPECT_TRUE(std::none_of(memory.begin(), memory.end(), [](const MemorySample &m) { return m.heapBytes < 0; }))
        << "the heap was not recorded in " << heapRecord;
    EXPECT_LT(heapPerCommand, growthLimitBytesPerCommand) << "the heap grows with the commands";
#else
    // An instrumented daemon's resident memory is not its own: the
    // sanitizer keeps freed blocks in quarantine (up to 256 MiB) and its
    // shadow memory grows with them. LeakSanitizer checks the leaks there.
    std::cout << "soak: sanitizer build, the memory growth is not judged\n";
#endif
}

} // namespace
