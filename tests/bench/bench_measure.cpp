// The per-packet analysis on the frames of a realistic stream: seven TS
// packets per datagram (video, audio and null PIDs), 1358 bytes on the
// wire, one datagram every 100 us (about 109 Mbit/s). Shows the datagrams
// per second of one core and the heap allocations per datagram (every
// operator new of the process is counted). Build it optimised:
//   cmake -S . -B build-bench -DCMAKE_BUILD_TYPE=Release && cmake --build build-bench --target bench_measure

#include "measure/ethernetmeasurement.h"
#include "measure/packetanalysis.h"
#include "tests/measure/streamframes.h"

#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdlib>
#include <memory>
#include <new>
#include <vector>

namespace {
std::atomic<size_t> allocations{0};
}

void *operator new(size_t size)
{
    allocations.fetch_add(1, std::memory_order_relaxed);
    if (void *p = std::malloc(size ? size : 1))
        return p;
    throw std::bad_alloc();
}
void operator delete(void *p) noexcept { std::free(p); }
void operator delete(void *p, size_t) noexcept { std::free(p); }

namespace {

// Sixty-four datagrams whose counters run on from one to the next and
// from the last back to the first.
std::vector<std::vector<uint8_t>> streamFrames(bool overRtp)
{
    std::vector<std::vector<uint8_t>> frames;
    uint8_t videoCc = 0, audioCc = 0, nullCc = 0;
    for (int f = 0; f < 64; ++f) {
        std::vector<uint8_t> payload;
        for (int i = 0; i < 5; ++i)
            streamframes::appendTsPacket(payload, {0x100, videoCc++});
        streamframes::appendTsPacket(payload, {0x101, audioCc++});
        streamframes::appendTsPacket(payload, {0x1FFF, nullCc});
        frames.push_back(streamframes::frame(payload, overRtp));
    }
    return frames;
}

void advance(pcap_pkthdr &header)
{
    header.ts.tv_usec += 100;
    if (header.ts.tv_usec >= 1000000) {
        header.ts.tv_usec -= 1000000;
        ++header.ts.tv_sec;
    }
}

// Runs `onePacket` over the timed loop, then counts the allocations of
// 100000 more datagrams, untimed, away from the framework's own.
template <typename OnePacket>
void run(benchmark::State &state, OnePacket onePacket)
{
    for (auto _ : state)
        onePacket();
    state.SetItemsProcessed(state.iterations());
    const size_t before = allocations.load();
    for (int i = 0; i < 100000; ++i)
        onePacket();
    state.counters["allocs_per_100k_datagrams"] = static_cast<double>(allocations.load() - before);
}

// The analysis core alone.
void BM_PacketAnalysis(benchmark::State &state)
{
    const bool overRtp = state.range(0) != 0;
    const std::vector<std::vector<uint8_t>> frames = streamFrames(overRtp);
    auto analysis = std::make_unique<PacketAnalysis>();
    pcap_pkthdr header = streamframes::header(frames[0], 1700000000LL * 1000000);
    size_t next = 0;
    run(state, [&] {
        const std::vector<uint8_t> &frame = frames[next++ & 63];
        advance(header);
        benchmark::DoNotOptimize(analysis->onPacket(overRtp ? RTP : UDP, header, frame.data(), 1700000000));
    });
    if (analysis->measure(1700000000)[3] != 0)
        state.SkipWithError("the stream counted discontinuities");
}
BENCHMARK(BM_PacketAnalysis)->ArgName("rtp")->Arg(0)->Arg(1);

// The whole libpcap callback: analysis, wall clock, record window.
void BM_OnPacketReceived(benchmark::State &state)
{
    const std::vector<std::vector<uint8_t>> frames = streamFrames(false);
    auto measurement = std::make_unique<ETHERNETMeasurement>();
    pcap_pkthdr header = streamframes::header(frames[0], 1700000000LL * 1000000);
    size_t next = 0;
    run(state, [&] {
        const std::vector<uint8_t> &frame = frames[next++ & 63];
        advance(header);
        ETHERNETMeasurement::onPacketReceived(reinterpret_cast<u_char *>(measurement.get()), &header,
                                              frame.data());
    });
}
BENCHMARK(BM_OnPacketReceived);

} // namespace

BENCHMARK_MAIN();
