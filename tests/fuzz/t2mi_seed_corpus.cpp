// Writes the seed streams of fuzz_t2mi into a directory, as the starting
// corpus for libFuzzer:  t2mi_seed_corpus <directory>

#include "t2mi_seeds.h"

#include <cstdio>
#include <fstream>
#include <string>

int main(int argc, char **argv)
{
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s <directory>\n", argv[0]);
        return 2;
    }
    int n = 0;
    for (const std::string &seed : t2miSeeds())
        std::ofstream(std::string(argv[1]) + "/seed-" + std::to_string(n++), std::ios::binary) << seed;
    return 0;
}
