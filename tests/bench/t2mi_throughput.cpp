// Throughput of the T2-MI decapsulator: the core on bytes in memory, and
// "filesrc ! t2mi ! fakesink" beside "filesrc ! identity ! fakesink" over
// the same synthetic T2-MI file (100 MB, or Z540_T2MI_BENCH_MB), measured
// in the same run.
//   [Z540_T2MI_BENCH_MB=1024] t2mi_throughput [--benchmark_... options]

#include "plugin/t2midecapsulator.h"
#include "plugin/tspacketbuffer.h"
#include "t2miencapsulator.h"

#include <benchmark/benchmark.h>
#include <gst/gst.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <sys/stat.h>

namespace {

size_t fileMegabytes()
{
    const char *wanted = std::getenv("Z540_T2MI_BENCH_MB");
    const long megabytes = wanted ? std::atol(wanted) : 0;
    return megabytes > 0 ? size_t(megabytes) : 100;
}
const size_t fileBytes = fileMegabytes() << 20;
const std::string streamFile = std::string(Z540_BENCH_DIR) + "/t2mi-" + std::to_string(fileMegabytes()) + "MB.ts";

// A segment like a real broadcast: one PLP, high-efficiency mode, ISSY,
// frames of 5424 bytes, L1 and timestamp packets between them.
std::vector<uint8_t> segment(size_t inputPackets)
{
    EncapsulatorSettings settings;
    PlpSettings plp;
    plp.highEfficiency = true;
    plp.issyBytes = 3;
    plp.dataFieldBytes = {5424};
    settings.plps = {plp};
    return encapsulate(settings, {makeTransportStream(1, inputPackets)}).ts;
}

// Fills its block as the element does.
struct CopyingOutput : T2miOutput {
    TsPacketBuffer packets{1 << 20};
    void tsPacket(const uint8_t *packet) override { packets.append(packet); }
};

void T2miCore(benchmark::State &state)
{
    static const std::vector<uint8_t> input = segment(60000);
    const size_t chunk = size_t(state.range(0));
    CopyingOutput out;
    T2miDecapsulator decapsulator(out, 4096, 0);
    for (auto _ : state) {
        decapsulator.reset(4096, 0);
        for (size_t position = 0; position < input.size(); position += chunk) {
            out.packets.clear();
            decapsulator.push(input.data() + position, std::min(chunk, input.size() - position));
            benchmark::DoNotOptimize(out.packets.data());
        }
    }
    state.SetBytesProcessed(int64_t(state.iterations() * input.size()));
}
BENCHMARK(T2miCore)->Arg(1316)->Arg(4096)->Arg(65536);

void makeStreamFile()
{
    struct stat info;
    if (stat(streamFile.c_str(), &info) == 0 && size_t(info.st_size) >= fileBytes)
        return;
    std::vector<uint8_t> piece = segment(50000);
    std::ofstream file(streamFile, std::ios::binary);
    for (size_t written = 0; written < fileBytes; written += piece.size())
        file.write(reinterpret_cast<const char *>(piece.data()), std::streamsize(piece.size()));
}

double bestSeconds[2] = {1e9, 1e9}; // identity, t2mi

void Pipeline(benchmark::State &state)
{
    makeStreamFile();
    bool decapsulate = state.range(0) == 1;
    std::string description = "filesrc location=" + streamFile + (decapsulate ? " ! t2mi pid=4096 plpid=0" : " ! identity") +
                              " ! fakesink";
    for (auto _ : state) {
        GstElement *pipeline = gst_parse_launch(description.c_str(), nullptr);
        auto start = std::chrono::steady_clock::now();
        gst_element_set_state(pipeline, GST_STATE_PLAYING);
        GstBus *bus = gst_element_get_bus(pipeline);
        GstMessage *message =
            gst_bus_timed_pop_filtered(bus, GST_CLOCK_TIME_NONE, GstMessageType(GST_MESSAGE_EOS | GST_MESSAGE_ERROR));
        double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        if (GST_MESSAGE_TYPE(message) == GST_MESSAGE_ERROR)
            state.SkipWithError("pipeline error");
        gst_message_unref(message);
        gst_object_unref(bus);
        gst_element_set_state(pipeline, GST_STATE_NULL);
        gst_object_unref(pipeline);
        state.SetIterationTime(seconds);
        bestSeconds[decapsulate] = std::min(bestSeconds[decapsulate], seconds);
    }
    struct stat info;
    stat(streamFile.c_str(), &info);
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(info.st_size));
    state.SetLabel(decapsulate ? "filesrc ! t2mi ! fakesink" : "filesrc ! identity ! fakesink");
}
BENCHMARK(Pipeline)->Arg(0)->Arg(1)->Arg(0)->Arg(1)->Iterations(5)->UseManualTime()->Unit(benchmark::kMillisecond);

} // namespace

int main(int argc, char **argv)
{
    g_setenv("GST_PLUGIN_PATH", Z540_PLUGIN_DIR, TRUE);
    g_setenv("GST_REGISTRY", Z540_GST_REGISTRY, TRUE);
    gst_init(nullptr, nullptr);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    if (bestSeconds[0] < 1e9 && bestSeconds[1] < 1e9)
        std::printf("best of each: identity %.1f ms, t2mi %.1f ms, ratio t2mi/identity %.2f\n", bestSeconds[0] * 1e3,
                    bestSeconds[1] * 1e3, bestSeconds[1] / bestSeconds[0]);
    benchmark::Shutdown();
    return 0;
}
