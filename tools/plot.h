#pragma once
// A PNG picture of inter-arrival times that reads on its own, in two
// panels over one range of times: their histogram, and the times in the
// order the packets came, where bursts and gaps show that a histogram
// hides. The range is robust: the values from the p1 to the p99, at
// least the smallest and the largest left out unless they lie near the
// rest, so that one early or late packet does not squash the picture;
// the values outside it are counted, and marked at the sequence's edge.
// Axes in microseconds and packets with ticks and numbers, a title with
// the stream, the count and the statistics.

#include <string>
#include <vector>

namespace iatplot {

constexpr int width = 1000;
constexpr int height = 900;
// The panels inside the picture; the texts are around them.
struct Area {
    int left, top, right, bottom; // in pixels from the picture's top left corner
};
constexpr Area histogramArea{100, 110, 960, 470};
constexpr Area sequenceArea{100, 580, 960, 820};
// The colours (0xRRGGBB) of the bars and the points in the range, and of
// the marks of the values beyond it.
constexpr unsigned barColour = 0x2959b3;
constexpr unsigned outsideColour = 0xcc1a1a;

// The times both panels show, in microseconds, and what lies outside.
struct Range {
    long long low = 0, high = 0;
    size_t below = 0, above = 0;       // values outside the range
    long long smallest = 0, largest = 0; // of all the values
};
Range rangeOf(const std::vector<long long> &values);

// What the picture says in words.
struct Texts {
    std::string title;      // the count, the stream, and `caption` when given
    std::string statistics; // min, median, mean, p99, max
    std::string timeAxis;
    std::string countAxis;
    std::string outside; // how many values lie outside the range, not shown
    std::string sequenceTitle;
    std::string packetAxis;
};
Texts texts(const std::vector<long long> &values, const std::string &stream, const std::string &caption);

// Tick values for an axis from `low` to `high`: multiples of 1, 2 or 5
// times a power of ten, `leastStep` apart at least, at most `most` of
// them, all within the range.
std::vector<double> ticks(double low, double high, int most, double leastStep);

// The file of the `number`th plot (from 1) of a session drawn to `path`:
// `path` itself first, then "-2", "-3"... before its extension.
std::string numberedPath(const std::string &path, int number);

// The stream of a "server?" reply ("UDP 239.0.0.1 1234" and maybe the
// T2-MI PID and PLP) as a title names it, "UDP 239.0.0.1:1234"; empty
// when the reply is not one.
std::string streamOf(const std::string &serverReply);

// Draws the plot of `values`, measured on `stream` (its address, or
// empty), to `path`; false with the reason in `error`.
bool write(const std::vector<long long> &values, const std::string &stream, const std::string &caption,
           const std::string &path, std::string *error);

} // namespace iatplot
