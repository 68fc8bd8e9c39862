// What making the recording durable once a second costs: the record file
// fed a stream of 7-packet buffers (as udpsrc delivers them) at a stream
// rate of its own clock, each second of the stream synced as the daemon
// does, beside the same stream never synced (as a plain file sink). The
// file is in this build's directory, on the machine's disk.
//   record_sync [--benchmark_... options]
// Per run: "MB/s" the stream written per second of wall time, "cpu_ms/s"
// the writing thread's CPU per second of stream, "syncs" per run.

#include "media/recordfile.h"

#include <benchmark/benchmark.h>

#include <ctime>
#include <string>
#include <vector>

namespace {

const std::string recordPath = std::string(Z540_BENCH_DIR) + "/record-sync-bench.ts";
constexpr size_t bufferBytes = 7 * RecordFile::packetSize;
constexpr int streamSeconds = 8;

double threadCpuSeconds()
{
    struct timespec now {};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) * 1e-9;
}

// Arguments: the stream's rate in Mbit/s, and 1 to sync once a second, 0
// never.
void recordStream(benchmark::State &state)
{
    const long long bitRate = state.range(0) * 1000000LL;
    const bool synced = state.range(1) != 0;
    const long long buffers = bitRate / 8 * streamSeconds / static_cast<long long>(bufferBytes);
    std::vector<uint8_t> buffer(bufferBytes, 0xFF);
    for (size_t at = 0; at < bufferBytes; at += RecordFile::packetSize)
        buffer[at] = RecordFile::syncByte;
    long long streamMs = 0;
    RecordFile file([&] { return streamMs; }, synced ? RecordFile::syncIntervalMs : 0);
    double cpuSeconds = 0;
    long long syncs = 0;
    for (auto _ : state) {
        state.PauseTiming();
        streamMs = 0;
        file.open(recordPath);
        const double cpuBefore = threadCpuSeconds();
        state.ResumeTiming();
        for (long long i = 0; i < buffers; ++i) {
            streamMs = i * static_cast<long long>(bufferBytes) * 8 * 1000 / bitRate;
            if (!file.write(buffer.data(), buffer.size())) {
                state.SkipWithError(file.error().c_str());
                break;
            }
        }
        state.PauseTiming();
        cpuSeconds += threadCpuSeconds() - cpuBefore;
        syncs += file.syncs();
        // What is left in memory goes to the disk outside the figures.
        file.close();
        state.ResumeTiming();
    }
    const double runs = static_cast<double>(state.iterations());
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * buffers * static_cast<long long>(bufferBytes)));
    state.counters["MB/s"] = benchmark::Counter(static_cast<double>(state.iterations() * buffers) * bufferBytes / 1e6,
                                                benchmark::Counter::kIsRate);
    state.counters["cpu_ms/s"] = cpuSeconds * 1000 / (runs * streamSeconds);
    state.counters["syncs"] = static_cast<double>(syncs) / runs;
}

} // namespace

BENCHMARK(recordStream)
    ->ArgNames({"Mbps", "synced"})
    ->Args({40, 1})
    ->Args({40, 0})
    ->Args({400, 1})
    ->Args({400, 0})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

BENCHMARK_MAIN();
