/*
 * Draws inter-arrival times as a PNG with two panels: a histogram, and the values in packet order.
 * write is the entry: it has texts compose the wording, then draw paints both panels on a cairo
 * surface, which is saved and released. Both steps derive the same Range from the values through
 * rangeOf, so the labels agree with the bars and marks. The range leaves out far outliers, which
 * the histogram omits and the sequence panel marks at its edge. Colour, font and line width are
 * state of the cairo context, so each drawing step sets what it needs before it draws.
 */
#include "tools/plot.h"

#include "tools/decode.h"

#include <cairo.h>

#include <algorithm>
#include <cmath>
#include <cstdio>

namespace iatplot {
namespace {

// Upper limits rather than exact numbers: binsFor and ticks round their steps up, and so often
// give fewer.
constexpr size_t mostBins = 100;
constexpr int mostTimeTicks = 10;
constexpr int mostCountTicks = 8;
constexpr int mostPacketTicks = 10;
constexpr int mostSequenceTicks = 6;
constexpr int tickLength = 5;
constexpr const char *fontFamily = "sans-serif";

struct Colour {
    double r, g, b;
};
// Splits 0xRRGGBB into parts from 0 to 1: 0xff8000 gives 1, about 0.502 and 0. The red part is not
// masked, so no bits may be set above the lowest 24.
constexpr Colour fromRgb(unsigned rgb) { return {(rgb >> 16) / 255.0, (rgb >> 8 & 0xff) / 255.0, (rgb & 0xff) / 255.0}; }
constexpr Colour background{1, 1, 1};
constexpr Colour ink{0, 0, 0};
constexpr Colour grid{0.85, 0.85, 0.85};
constexpr Colour bars = fromRgb(barColour);
constexpr Colour trace{0.60, 0.70, 0.88};
constexpr Colour outsideMarks = fromRgb(outsideColour);

std::string number(double value)
{
    char text[32];
    std::snprintf(text, sizeof text, "%.0f", value);
    return text;
}

// The bins over the range: at most `mostBins` of them, each a whole
// number of microseconds wide so that every bin holds as many of the
// (whole) values as the next, each value inside its bin, not on an edge.
struct Bins {
    double low = 0, high = 0;
    size_t count = 1;
    long long width = 1;
};

// A range of 1000 to 1250 spans 251 whole values: the width rounds up to 3 and the count to 84, so
// the bins run from 999.5 to 1251.5, slightly past the range. A range of a single value still
// gives one bin of width 1, so the axis never has zero length.
Bins binsFor(const Range &range)
{
    const long long span = range.high - range.low + 1;
    Bins bins;
    bins.width = std::max(1LL, (span + (long long)mostBins - 1) / (long long)mostBins);
    bins.count = size_t((span + bins.width - 1) / bins.width);
    bins.low = double(range.low) - 0.5;
    bins.high = bins.low + double(bins.width) * double(bins.count);
    return bins;
}

// How many of the values in the range fall in each bin.
std::vector<size_t> countsIn(const Bins &bins, const Range &range, const std::vector<long long> &values)
{
    std::vector<size_t> counts(bins.count, 0);
    // The range check must come before the division, since it keeps the index below the count:
    // 1250 in a range from 1000 with width 3 lands in bin 83, the last of 84.
    for (long long value : values)
        if (value >= range.low && value <= range.high)
            counts[size_t((value - range.low) / bins.width)]++;
    return counts;
}

void setColour(cairo_t *cr, Colour colour) { cairo_set_source_rgb(cr, colour.r, colour.g, colour.b); }

enum class Align { start, centre, end };

// Draws `text` with its baseline at `y`, aligned at `x` as `align` says.
void showText(cairo_t *cr, const std::string &text, double x, double y, Align align)
{
    // The width is measured with the font currently set, so setFont has to come before this call.
    // The advance is used rather than the inked width, so spaces at the ends count too.
    cairo_text_extents_t extents;
    cairo_text_extents(cr, text.c_str(), &extents);
    if (align == Align::centre)
        x -= extents.x_advance / 2;
    else if (align == Align::end)
        x -= extents.x_advance;
    cairo_move_to(cr, x, y);
    cairo_show_text(cr, text.c_str());
}

void setFont(cairo_t *cr, double size, bool bold = false)
{
    cairo_select_font_face(cr, fontFamily, CAIRO_FONT_SLANT_NORMAL,
                           bold ? CAIRO_FONT_WEIGHT_BOLD : CAIRO_FONT_WEIGHT_NORMAL);
    cairo_set_font_size(cr, size);
}

// A panel's value axis (left, with grid lines) and its other axis (below,
// ticks only), each from `low` to `high`; `xOf` and `yOf` place a value.
struct Axes {
    // The low and high of each axis must differ, as both functions divide by their difference; the
    // callers ensure it. yOf subtracts from the bottom because cairo's y grows downwards.
    Area area;
    double xLow, xHigh, yLow, yHigh;
    double xOf(double value) const { return area.left + (value - xLow) / (xHigh - xLow) * (area.right - area.left); }
    double yOf(double value) const
    {
        return area.bottom - (value - yLow) / (yHigh - yLow) * (area.bottom - area.top);
    }
};

void drawAxes(cairo_t *cr, const Axes &axes, int mostX, int mostY, const std::string &xLabel,
              const std::string &yLabel)
{
    const Area &a = axes.area;
    cairo_set_line_width(cr, 1);
    setFont(cr, 12);
    for (double tick : ticks(axes.yLow, axes.yHigh, mostY, 1)) {
        // The half puts the centre of a line one unit wide in the middle of a pixel, so that it is
        // drawn sharp instead of smeared over two.
        const double y = std::round(axes.yOf(tick)) + 0.5;
        setColour(cr, grid);
        cairo_move_to(cr, a.left, y);
        cairo_line_to(cr, a.right, y);
        cairo_stroke(cr);
        // Ink is set again after each grid line and stays set for the ticks below, the axis lines
        // and the labels.
        setColour(cr, ink);
        cairo_move_to(cr, a.left - tickLength, y);
        cairo_line_to(cr, a.left, y);
        cairo_stroke(cr);
        showText(cr, number(tick), a.left - tickLength - 4, y + 4, Align::end);
    }
    for (double tick : ticks(axes.xLow, axes.xHigh, mostX, 1)) {
        const double x = std::round(axes.xOf(tick)) + 0.5;
        cairo_move_to(cr, x, a.bottom);
        cairo_line_to(cr, x, a.bottom + tickLength);
        cairo_stroke(cr);
        showText(cr, number(tick), x, a.bottom + tickLength + 14, Align::centre);
    }
    // Drawn after the grid so that the axis lines lie on top of it.
    cairo_set_line_width(cr, 1.5);
    cairo_move_to(cr, a.left, a.top);
    cairo_line_to(cr, a.left, a.bottom);
    cairo_line_to(cr, a.right, a.bottom);
    cairo_stroke(cr);

    setFont(cr, 13);
    showText(cr, xLabel, (a.left + a.right) / 2.0, a.bottom + 42, Align::centre);
    // Moving the origin first and then turning it a quarter makes the label read upwards, centred
    // on the panel's height. The restore undoes both, otherwise everything drawn later would be
    // turned as well.
    cairo_save(cr);
    cairo_translate(cr, 28, (a.top + a.bottom) / 2.0);
    cairo_rotate(cr, -M_PI / 2);
    showText(cr, yLabel, 0, 0, Align::centre);
    cairo_restore(cr);
}

void drawHistogram(cairo_t *cr, const std::vector<long long> &values, const Range &range, const Texts &words)
{
    const Bins bins = binsFor(range);
    const std::vector<size_t> counts = countsIn(bins, range, values);
    // At least 1, so the count axis cannot collapse to zero height. There is always at least one
    // bin, so max_element has something to point at.
    const size_t most = std::max<size_t>(1, *std::max_element(counts.begin(), counts.end()));
    const Axes axes{histogramArea, bins.low, bins.high, 0, double(most) * 1.08}; // room above the highest bar
    drawAxes(cr, axes, mostTimeTicks, mostCountTicks, words.timeAxis, words.countAxis);

    setColour(cr, bars);
    const Area &a = histogramArea;
    const double binWidth = double(a.right - a.left) / double(bins.count);
    for (size_t i = 0; i < bins.count; ++i) {
        // Without this, the minimum height below would give an empty bin a bar too.
        if (counts[i] == 0)
            continue;
        const double top = std::min(axes.yOf(double(counts[i])), a.bottom - 3.0); // a single value stays visible
        // The half unit on the left and the one taken off the width leave a gap between bars, and
        // the bottom stops short of the axis line. The rectangles only collect in the path; the
        // one fill after the loop paints them all.
        cairo_rectangle(cr, a.left + double(i) * binWidth + 0.5, top, std::max(1.0, binWidth - 1), a.bottom - 1 - top);
    }
    cairo_fill(cr);
}

// The values in packet order over the same range; those outside it are
// marked at the edge they lie beyond.
void drawSequence(cairo_t *cr, const std::vector<long long> &values, const Range &range, const Texts &words)
{
    // Room above and below: 4% of the range, so 10 for 1000 to 1250, but at least 1, so that a
    // range of one repeated value still has an axis with some height.
    const double pad = std::max(1.0, double(range.high - range.low) * 0.04);
    // Packets count from 1. The upper end is at least 2 because a single value would otherwise
    // make the axis run from 1 to 1 and xOf divide by zero.
    const Axes axes{sequenceArea, 1, double(std::max<size_t>(2, values.size())), double(range.low) - pad,
                    double(range.high) + pad};
    drawAxes(cr, axes, mostPacketTicks, mostSequenceTicks, words.packetAxis, "µs");
    setFont(cr, 13, true);
    showText(cr, words.sequenceTitle, sequenceArea.left, sequenceArea.top - 12, Align::start);

    // An outlier is held at the limit of the range, so the line stays inside the panel however
    // large the value is.
    auto yOf = [&](long long value) {
        return axes.yOf(double(std::clamp(value, range.low, range.high)));
    };
    // The line is stroked before the marks so that they cover it.
    setColour(cr, trace);
    cairo_set_line_width(cr, 1);
    for (size_t i = 0; i < values.size(); ++i) {
        const double x = axes.xOf(double(i + 1)), y = yOf(values[i]);
        if (i == 0)
            cairo_move_to(cr, x, y);
        else
            cairo_line_to(cr, x, y);
    }
    cairo_stroke(cr);
    for (size_t i = 0; i < values.size(); ++i) {
        const bool outside = values[i] < range.low || values[i] > range.high;
        const double x = axes.xOf(double(i + 1));
        if (!outside) {
            setColour(cr, bars);
            cairo_rectangle(cr, x - 1.5, yOf(values[i]) - 1.5, 3, 3);
            cairo_fill(cr);
            continue;
        }
        // A triangle pointing beyond the edge.
        const double edge = values[i] > range.high ? sequenceArea.top + 1 : sequenceArea.bottom - 1;
        // The tip sits at the panel's edge and the base 8 units further in: down from the top for
        // a value above the range, up from the bottom for one below.
        const double towards = values[i] > range.high ? 8 : -8;
        setColour(cr, outsideMarks);
        cairo_move_to(cr, x, edge);
        cairo_line_to(cr, x - 5, edge + towards);
        cairo_line_to(cr, x + 5, edge + towards);
        cairo_close_path(cr);
        cairo_fill(cr);
    }
}

void draw(cairo_t *cr, const std::vector<long long> &values, const Texts &words)
{
    const Range range = rangeOf(values);
    // The background covers the whole surface, so it must be painted before anything else.
    setColour(cr, background);
    cairo_paint(cr);
    drawHistogram(cr, values, range, words);
    drawSequence(cr, values, range, words);

    // The sequence panel leaves one of its mark colours set, so ink has to be chosen again for the
    // headings.
    setColour(cr, ink);
    setFont(cr, 12);
    showText(cr, words.outside, histogramArea.right, histogramArea.top - 8, Align::end);
    setFont(cr, 18, true);
    showText(cr, words.title, histogramArea.left, 32, Align::start);
    setFont(cr, 13);
    showText(cr, words.statistics, histogramArea.left, 56, Align::start);
}

} // namespace

// Sorts a copy, as the callers still need the packet order. For 1000, 1001, 1002, 1003 and 5000
// one value is cut at each end, leaving 1001 to 1003; half of that is 1, so 1000 comes back in and
// 5000 stays out. The range is then 1000 to 1003 with `above` 1 and `largest` 5000.
Range rangeOf(const std::vector<long long> &values)
{
    Range range;
    if (values.empty())
        return range;
    std::vector<long long> sorted = values;
    std::sort(sorted.begin(), sorted.end());
    const size_t n = sorted.size();
    // The p1 and the p99, the smallest and the largest value left out at
    // least (when there are three or more)...
    const size_t cut = n < 3 ? 0 : std::max<size_t>(1, n / 100);
    size_t first = cut, last = n - 1 - cut;
    // ...and taken back in, with their neighbours, where they lie within
    // half that range of it.
    const long long near = std::max(1LL, (sorted[last] - sorted[first]) / 2);
    const long long lowest = sorted[first] - near, highest = sorted[last] + near;
    // Both limits were fixed beforehand, so a value taken back in does not stretch them and a
    // chain of outliers cannot pull in the next.
    while (first > 0 && sorted[first - 1] >= lowest)
        --first;
    while (last + 1 < n && sorted[last + 1] <= highest)
        ++last;
    range.low = sorted[first];
    range.high = sorted[last];
    range.below = first;
    range.above = n - 1 - last;
    range.smallest = sorted.front();
    range.largest = sorted.back();
    return range;
}

Texts texts(const std::vector<long long> &values, const std::string &stream, const std::string &caption)
{
    const decode::IatStatistics s = decode::iatStatistics(values);
    const Range range = rangeOf(values);
    Texts words;
    words.title = std::to_string(s.count) + " inter-arrival times" + (stream.empty() ? "" : " of " + stream) +
                  (caption.empty() ? "" : " (" + caption + ")");
    char line[256];
    std::snprintf(line, sizeof line, "min %lld µs    median %lld µs    mean %.1f µs    p99 %lld µs    max %lld µs",
                  s.min, s.median, s.mean, s.p99, s.max);
    words.statistics = line;
    words.timeAxis = "inter-arrival time (µs), from " + std::to_string(range.low) + " to " +
                     std::to_string(range.high) + " µs";
    // Takes the width from the same binsFor that the drawing uses, so the label matches the bars.
    words.countAxis = "values per bin of " + std::to_string(binsFor(range).width) + " µs";
    auto valuesText = [](size_t count) { return std::to_string(count) + (count == 1 ? " value" : " values"); };
    std::string outside;
    if (range.below)
        outside = valuesText(range.below) + " below, the smallest " + std::to_string(range.smallest) + " µs";
    if (range.above)
        outside += (outside.empty() ? "" : "; ") + valuesText(range.above) + " above, the largest " +
                   std::to_string(range.largest) + " µs";
    // With one value of 5000 beyond the range this reads "1 value above, the largest 5000 µs: not
    // in the histogram".
    words.outside = outside.empty() ? "every value shown" : outside + ": not in the histogram";
    words.sequenceTitle = "in the order of arrival: bursts and gaps (beyond the range: at the edge, in red)";
    words.packetAxis = "packet, in the order of arrival";
    return words;
}

// Gives multiples of a round step, at most `most` of them. From 0 to 108 with 8 allowed, the rough
// step is 108 / 7, about 15.4; 10 is too small and 20 fits, so the ticks are 0, 20 and on to 100.
std::vector<double> ticks(double low, double high, int most, double leastStep)
{
    std::vector<double> out;
    // Written as a negation so that NaN also ends here, before the logarithm.
    if (!(high > low) || most < 2)
        return {low};
    const double rough = (high - low) / double(most - 1);
    const double power = std::pow(10.0, std::floor(std::log10(rough)));
    // Kept when even 5 times the power is too small: a rough step of 70 gives 100.
    double step = 10 * power;
    for (double factor : {1.0, 2.0, 5.0})
        if (factor * power >= rough) {
            step = factor * power;
            break;
        }
    // The axes ask for at least 1, since their labels are whole numbers and a finer step would
    // repeat them.
    step = std::max(step, leastStep);
    // The small allowance keeps a last tick that rounding pushed just past `high`. Values almost
    // zero become exactly 0, so that no label reads "-0".
    for (double tick = std::ceil(low / step) * step; tick <= high + step * 1e-9; tick += step)
        out.push_back(std::abs(tick) < step * 1e-9 ? 0.0 : tick);
    return out;
}

std::string streamOf(const std::string &serverReply)
{
    char protocol[32], address[64];
    unsigned port = 0;
    // The widths leave room for the terminating null in each buffer. A reply lacking any of the
    // three fields, or with a port above 65535, gives an empty string, which texts leaves out of
    // the title.
    if (std::sscanf(serverReply.c_str(), "%31s %63s %u", protocol, address, &port) != 3 || port > 65535)
        return "";
    return std::string(protocol) + " " + address + ":" + std::to_string(port);
}

std::string numberedPath(const std::string &path, int number)
{
    if (number <= 1)
        return path;
    const size_t slash = path.rfind('/');
    const size_t dot = path.rfind('.');
    // The number goes before the extension, so "out/plot.png" with 2 becomes "out/plot-2.png". A
    // dot before the last slash belongs to a directory: "runs.d/plot" becomes "runs.d/plot-2".
    const size_t at = dot == std::string::npos || (slash != std::string::npos && dot < slash) ? path.size() : dot;
    return path.substr(0, at) + "-" + std::to_string(number) + path.substr(at);
}

bool write(const std::vector<long long> &values, const std::string &stream, const std::string &caption,
           const std::string &path, std::string *error)
{
    // Nothing is drawn without values. `error` must point to a string, as it is written on
    // failure; on success it is left untouched.
    if (values.empty()) {
        *error = "no inter-arrival times to plot";
        return false;
    }
    cairo_surface_t *surface = cairo_image_surface_create(CAIRO_FORMAT_RGB24, width, height);
    cairo_t *cr = cairo_create(surface);
    draw(cr, values, texts(values, stream, caption));
    // A cairo context keeps its first error and ignores later drawing, so one check here covers
    // its creation and all of draw. It must be read before the context is destroyed.
    cairo_status_t status = cairo_status(cr);
    cairo_destroy(cr);
    if (status == CAIRO_STATUS_SUCCESS)
        status = cairo_surface_write_to_png(surface, path.c_str());
    // Released on success and failure alike, and only after the PNG was written from it.
    cairo_surface_destroy(surface);
    if (status != CAIRO_STATUS_SUCCESS) {
        *error = path + ": the plot could not be written: " + cairo_status_to_string(status);
        return false;
    }
    return true;
}

} // namespace iatplot
