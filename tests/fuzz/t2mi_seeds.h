#pragma once
// Seed inputs for fuzz_t2mi: small T2-MI streams from the test
// encapsulator, each led by the two control bytes the target reads.

#include <string>
#include <vector>

std::vector<std::string> t2miSeeds();
