#pragma once
// A PNG picture of inter-arrival times: their histogram as bars over the
// range from the smallest to the largest value.

#include <string>
#include <vector>

// Writes the plot of `values` to `path`; false with the reason in `error`.
bool writeIatPlot(const std::vector<long long> &values, const std::string &path, std::string *error);
