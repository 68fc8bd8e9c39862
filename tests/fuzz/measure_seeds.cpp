// Inputs for fuzz_measure built from real-looking frames of a stream: UDP
// and RTP, 188- and 204-byte TS packets, counters with faults, UDP lengths
// that lie, frames cut short. With a directory argument it writes seed
// files there (for libFuzzer's corpus); without, it runs the target over
// them and over mutated copies, as a test.

#include "tests/measure/streamframes.h"

#include <cstdint>
#include <cstdio>
#include <fstream>
#include <random>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *bytes, size_t size);

namespace {

std::vector<uint8_t> seedInput(std::mt19937 &random)
{
    const bool overRtp = random() % 2;
    std::vector<uint8_t> input{static_cast<uint8_t>(overRtp ? 1 + 2 * (random() % 2) : 2 * (random() % 2))};
    if (random() % 16 == 0)
        input[0] = static_cast<uint8_t>(random());
    const int frames = 1 + static_cast<int>(random() % 24);
    const int tsSize = random() % 3 == 0 ? 204 : 188;
    uint8_t cc = 0;
    for (int f = 0; f < frames; ++f) {
        std::vector<uint8_t> payload;
        const int count = static_cast<int>(random() % 8);
        for (int i = 0; i < count; ++i) {
            streamframes::TsPacket packet{static_cast<uint16_t>(random() % 4 == 0 ? 0x1FFF : 100 + random() % 3),
                                          cc, static_cast<uint8_t>((random() % 4) << 4), random() % 8 == 0};
            streamframes::appendTsPacket(payload, packet, tsSize);
            cc = static_cast<uint8_t>((cc + (random() % 6 == 0 ? 2 : 1)) & 0x0F);
        }
        if (random() % 8 == 0)
            payload.resize(payload.size() + random() % 300);
        std::vector<uint8_t> frame = streamframes::frame(payload, overRtp);
        if (random() % 6 == 0)
            streamframes::setUdpLength(frame, static_cast<uint16_t>(random()));
        size_t caplen = frame.size();
        if (random() % 5 == 0)
            caplen = random() % (frame.size() + 1);
        const uint8_t step = static_cast<uint8_t>(random() % 4 == 0 ? random() : 100);
        input.insert(input.end(), {step, static_cast<uint8_t>(caplen >> 8), static_cast<uint8_t>(caplen),
                                   static_cast<uint8_t>(caplen < frame.size() ? frame.size() - caplen : 0)});
        input.insert(input.end(), frame.begin(), frame.begin() + static_cast<long>(caplen));
    }
    return input;
}

void mutate(std::vector<uint8_t> &input, std::mt19937 &random)
{
    const int flips = 1 + static_cast<int>(random() % 8);
    for (int i = 0; i < flips && !input.empty(); ++i)
        input[random() % input.size()] = static_cast<uint8_t>(random());
    if (random() % 4 == 0)
        input.resize(random() % (input.size() + 1));
}

} // namespace

int main(int argc, char **argv)
{
    std::mt19937 random(20261218);
    if (argc > 1) {
        for (int i = 0; i < 200; ++i) {
            std::vector<uint8_t> input = seedInput(random);
            std::ofstream(std::string(argv[1]) + "/seed-" + std::to_string(i), std::ios::binary)
                .write(reinterpret_cast<const char *>(input.data()), static_cast<std::streamsize>(input.size()));
        }
        return 0;
    }
    int runs = 0;
    for (int i = 0; i < 5000; ++i) {
        std::vector<uint8_t> input = seedInput(random);
        LLVMFuzzerTestOneInput(input.data(), input.size());
        for (int m = 0; m < 4; ++m) {
            std::vector<uint8_t> mutated = input;
            mutate(mutated, random);
            LLVMFuzzerTestOneInput(mutated.data(), mutated.size());
        }
        runs += 5;
    }
    std::printf("%d inputs run\n", runs);
    return 0;
}
