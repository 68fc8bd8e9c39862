#pragma once
// A PNG picture of inter-arrival times that reads on its own: their
// histogram from the smallest value to the p99 (one late packet, or the
// first one after a pause, would squash it otherwise), with the time axis
// in microseconds and the count axis labelled, ticks with their numbers,
// a title with the count and the statistics, and the values above the
// p99 counted.

#include <string>
#include <vector>

namespace iatplot {

constexpr int width = 1000;
constexpr int height = 600;
// The plot area inside the picture; the texts are around it.
constexpr int left = 100;
constexpr int right = 40;
constexpr int top = 90;
constexpr int bottom = 80;

// What the picture says in words.
struct Texts {
    std::string title;      // the count, and `caption` when given
    std::string statistics; // min, median, mean, p99, max
    std::string timeAxis;
    std::string countAxis;
    std::string above; // how many values lie above the p99, not shown
};
Texts texts(const std::vector<long long> &values, const std::string &caption);

// Tick values for an axis from `low` to `high`: multiples of 1, 2 or 5
// times a power of ten, `leastStep` apart at least, at most `most` of
// them, all within the range.
std::vector<double> ticks(double low, double high, int most, double leastStep);

// The file of the `number`th plot (from 1) of a session drawn to `path`:
// `path` itself first, then "-2", "-3"... before its extension.
std::string numberedPath(const std::string &path, int number);

// Draws the plot of `values` to `path`; false with the reason in `error`.
bool write(const std::vector<long long> &values, const std::string &caption, const std::string &path,
           std::string *error);

} // namespace iatplot
