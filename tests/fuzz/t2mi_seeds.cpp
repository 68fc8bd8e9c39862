#include "t2mi_seeds.h"

#include "t2miencapsulator.h"

std::vector<std::string> t2miSeeds()
{
    struct Seed {
        bool hem;
        int issy;
        bool npd;
        std::vector<size_t> dfl;
    };
    const Seed seeds[] = {
        {false, 0, false, {600}},  {false, 2, true, {250, 90}}, {false, 3, false, {400}},
        {true, 0, true, {187, 60}}, {true, 2, false, {500}},    {true, 3, true, {320, 1000}},
    };
    std::vector<std::string> inputs;
    unsigned n = 0;
    for (const Seed &seed : seeds) {
        EncapsulatorSettings settings;
        PlpSettings plp;
        plp.plpId = uint8_t(n % 2);
        plp.highEfficiency = seed.hem;
        plp.issyBytes = seed.issy;
        plp.npd = seed.npd;
        plp.dataFieldBytes = seed.dfl;
        PlpSettings other = plp;
        other.plpId = uint8_t(plp.plpId + 1);
        settings.plps = {plp, other};
        settings.adaptationEvery = 3 + n;
        settings.otherPidEvery = 5;
        Encapsulated encapsulated =
            encapsulate(settings, {makeTransportStream(n, 12, {{3, 2}}), makeTransportStream(n + 50, 6)});
        std::string input{char(plp.plpId), char(n * 41)};
        input.append(encapsulated.ts.begin(), encapsulated.ts.end());
        inputs.push_back(input);
        ++n;
    }
    return inputs;
}
