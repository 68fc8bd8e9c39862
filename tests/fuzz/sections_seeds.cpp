// Inputs for fuzz_sections: the sections of the captured DVB stream among
// the fixtures (when it is there) and sections built by hand (a PAT with a
// network PID, PMTs, SDT actual and other, a NIT of three sections that
// arrive out of order, one of them twice). With a directory argument it
// writes them there as seed files (libFuzzer's corpus); without, it runs
// the target over them and over damaged copies, as a test.

#include "sectionreader.h"
#include "tsbuilder.h"

#include <cstdint>
#include <cstdio>
#include <fstream>
#include <random>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *bytes, size_t size);

namespace {

void append(Bytes &input, uint16_t pid, const Bytes &section)
{
    input.insert(input.end(), {static_cast<uint8_t>(pid >> 8), static_cast<uint8_t>(pid),
                               static_cast<uint8_t>(section.size() >> 8), static_cast<uint8_t>(section.size())});
    input.insert(input.end(), section.begin(), section.end());
}

std::vector<Bytes> builtInputs()
{
    const Bytes pat = TsBuilder::pat(4, {{0, 0x10}, {1, 0x100}, {2, 0x200}});
    const Bytes pmt1 = TsBuilder::pmt(1, 0x101, {{0x1b, 0x101}, {0x0f, 0x102}});
    const Bytes pmt2 = TsBuilder::pmt(2, 0x201, {{0x24, 0x201}});
    const Bytes sdt = TsBuilder::sdt(tableIdSdtActual, 4, 1, {{1, 0x01, "p", "one"}, {2, 0x19, "p", "two"}});
    const Bytes sdtOther = TsBuilder::sdt(tableIdSdtOther, 5, 1, {{7, 0x01, "q", "other"}});
    const Bytes nit0 = TsBuilder::nit(tableIdNitActual, 1, "network", {{4, 1}}, 0, 2);
    const Bytes nit1 = TsBuilder::nit(tableIdNitActual, 1, "", {{5, 1}}, 1, 2);
    const Bytes nit2 = TsBuilder::nit(tableIdNitActual, 1, "", {{6, 1}}, 2, 2);

    std::vector<Bytes> inputs(4);
    append(inputs[0], 0, pat);
    append(inputs[0], 0x100, pmt1);
    append(inputs[0], 0x200, pmt2);
    append(inputs[0], 0x11, sdt);
    append(inputs[0], 0x11, sdtOther);
    append(inputs[1], 0x10, nit2);
    append(inputs[1], 0x10, nit0);
    append(inputs[1], 0x10, nit0);
    append(inputs[1], 0x10, nit1);
    append(inputs[2], 0x10, nit0);
    append(inputs[2], 0x10, nit2); // number 1 never comes
    append(inputs[3], 0x11, sdt);
    append(inputs[3], 0, pat);
    return inputs;
}

std::vector<Bytes> fixtureInputs()
{
    std::vector<Bytes> inputs;
    const std::string path = std::string(Z540_FIXTURES_DIR) + "/dvb-5prog-sdt-nit.ts";
    if (!std::ifstream(path).good()) {
        std::printf("fixture %s not found: built sections only\n", path.c_str());
        return inputs;
    }
    const SectionReader reader = SectionReader::fromFile(path);
    Bytes all;
    for (uint16_t pid : {uint16_t(0), uint16_t(0x10), uint16_t(0x11)})
        for (const Bytes &section : reader.sections(pid)) {
            Bytes one;
            append(one, pid, section);
            inputs.push_back(one);
            append(all, pid, section);
            if (all.size() > 16384)
                break;
        }
    for (const auto &[program, pid] : reader.pmtPids())
        if (std::optional<Bytes> pmt = reader.firstSection(pid, tableIdPmt)) {
            Bytes one;
            append(one, pid, *pmt);
            inputs.push_back(one);
        }
    inputs.push_back(all);
    return inputs;
}

void damage(Bytes &input, std::mt19937 &random)
{
    const int changes = 1 + static_cast<int>(random() % 8);
    for (int i = 0; i < changes && !input.empty(); ++i) {
        const size_t at = random() % input.size();
        switch (random() % 3) {
        case 0:
            input[at] = static_cast<uint8_t>(input[at] ^ (1u << (random() % 8)));
            break;
        case 1:
            input.erase(input.begin() + static_cast<long>(at),
                        input.begin() + static_cast<long>(std::min(input.size(), at + 1 + random() % 64)));
            break;
        default:
            input.resize(at);
            break;
        }
    }
}

} // namespace

int main(int argc, char **argv)
{
    std::vector<Bytes> seeds = builtInputs();
    for (Bytes &input : fixtureInputs())
        seeds.push_back(std::move(input));
    if (argc > 1) {
        int n = 0;
        for (const Bytes &seed : seeds)
            std::ofstream(std::string(argv[1]) + "/seed-" + std::to_string(n++), std::ios::binary)
                .write(reinterpret_cast<const char *>(seed.data()), static_cast<std::streamsize>(seed.size()));
        return 0;
    }
    std::mt19937 random(20261219);
    int runs = 0;
    for (const Bytes &seed : seeds) {
        LLVMFuzzerTestOneInput(seed.data(), seed.size());
        ++runs;
    }
    for (int i = 0; i < 20000; ++i, ++runs) {
        Bytes input = seeds[random() % seeds.size()];
        damage(input, random);
        LLVMFuzzerTestOneInput(input.data(), input.size());
    }
    std::printf("%d inputs run\n", runs);
    return 0;
}
