// Runs fuzz_t2mi without libFuzzer: over the files named on the command
// line, the seed streams, and pseudo-random damage done to them (bit
// flips, lost and repeated stretches, cuts, splices).

#include "t2mi_seeds.h"

#include <cstdint>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *bytes, size_t size);

namespace {

void run(const std::string &input)
{
    LLVMFuzzerTestOneInput(reinterpret_cast<const uint8_t *>(input.data()), input.size());
}

std::string damaged(std::string input, const std::vector<std::string> &seeds, std::mt19937 &random)
{
    int changes = 1 + int(random() % 8);
    for (int i = 0; i < changes && input.size() > 2; ++i) {
        size_t at = 2 + random() % (input.size() - 2);
        size_t length = 1 + random() % 400;
        switch (random() % 5) {
        case 0:
            input[at] = char(input[at] ^ (1 << (random() % 8)));
            break;
        case 1:
            input.erase(at, length);
            break;
        case 2:
            input.insert(at, input.substr(at, length));
            break;
        case 3:
            input.resize(at);
            break;
        default: {
            const std::string &other = seeds[random() % seeds.size()];
            input.insert(at, other.substr(2 + random() % (other.size() - 2), length));
            break;
        }
        }
    }
    return input;
}

} // namespace

int main(int argc, char **argv)
{
    int runs = 0;
    for (int i = 1; i < argc; ++i, ++runs) {
        std::ifstream file(argv[i], std::ios::binary);
        run(std::string((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>()));
    }
    std::vector<std::string> seeds = t2miSeeds();
    for (const std::string &seed : seeds) {
        run(seed);
        ++runs;
    }
    std::mt19937 random(20261218);
    for (int i = 0; i < 3000; ++i, ++runs)
        run(damaged(seeds[random() % seeds.size()], seeds, random));
    std::printf("%d inputs run\n", runs);
    return 0;
}
