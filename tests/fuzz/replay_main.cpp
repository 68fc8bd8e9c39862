// Runs a fuzz target without libFuzzer: over the files (or the files of
// the directories) named on the command line, then over pseudo-random inputs built from the words the
// parsers look for. Used where the compiler has no -fsanitize=fuzzer, so
// that the targets run with every test run.

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *bytes, size_t size);

namespace {

const char *const words[] = {"server?", "server=", "command:", "UDP", "RTP", "UDP_T2MI", "RTP_T2MI", "!0C_D_IX:",
                             "START_DAB", "STOP_DAB", "dab", "update", " ", "\n", "\r\n", "4096", "-1",
                             "99999999999", "239.0.0.1", "interface=", "dhcp", "vlan_id=", ";", "ethtool",
                             "255.255.255.128", "192.168.1.10", "play=", "ping", "-c", "!0C_L_IX:", "1F"};

std::string randomInput(std::mt19937 &random)
{
    std::string input;
    int pieces = static_cast<int>(random() % 40);
    for (int i = 0; i < pieces; ++i) {
        switch (random() % 3) {
        case 0:
            input += words[random() % (sizeof(words) / sizeof(words[0]))];
            break;
        case 1:
            input += static_cast<char>(random() % 256);
            break;
        default:
            input += '\0';
            break;
        }
    }
    return input;
}

// The files named, a directory standing for the files in it.
std::vector<std::string> inputFiles(int argc, char **argv)
{
    std::vector<std::string> files;
    for (int i = 1; i < argc; ++i) {
        if (!std::filesystem::is_directory(argv[i])) {
            files.push_back(argv[i]);
            continue;
        }
        for (const auto &entry : std::filesystem::directory_iterator(argv[i]))
            if (entry.is_regular_file())
                files.push_back(entry.path().string());
    }
    return files;
}

} // namespace

int main(int argc, char **argv)
{
    int runs = 0;
    for (const std::string &path : inputFiles(argc, argv)) {
        std::ifstream file(path, std::ios::binary);
        std::vector<char> content((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
        LLVMFuzzerTestOneInput(reinterpret_cast<const uint8_t *>(content.data()), content.size());
        ++runs;
    }
    std::mt19937 random(20261218);
    for (int i = 0; i < 50000; ++i) {
        std::string input = randomInput(random);
        LLVMFuzzerTestOneInput(reinterpret_cast<const uint8_t *>(input.data()), input.size());
        ++runs;
    }
    std::printf("%d inputs run\n", runs);
    return 0;
}
