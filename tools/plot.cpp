/*
 * Turns a list of inter-arrival times into a PNG histogram, drawn with cairo. Control enters at
 * write, which refuses an empty list, has texts put the numbers into words and hands both to draw
 * to paint on an image surface. draw and texts each compute the statistics from the same values
 * and both go through binsFor, so the bin width named in the words is the one drawn. ticks chooses
 * the round numbers for both axes, while numberedPath only builds file names. Nothing is kept from
 * one call to the next.
 */
#include "tools/plot.h"

#include "tools/decode.h"

#include <cairo.h>

#include <algorithm>
#include <cmath>
#include <cstdio>

namespace iatplot {
namespace {

constexpr size_t mostBins = 100;
constexpr int mostTimeTicks = 10;
constexpr int mostCountTicks = 8;
constexpr int tickLength = 5;
constexpr const char *fontFamily = "sans-serif";

struct Colour {
    double r, g, b;
};
constexpr Colour background{1, 1, 1};
constexpr Colour ink{0, 0, 0};
constexpr Colour grid{0.85, 0.85, 0.85};
constexpr Colour bars{0.16, 0.35, 0.70};

std::string number(double value)
{
    char text[32];
    std::snprintf(text, sizeof text, "%.0f", value);
    return text;
}

// The bins from the min to the p99: at most `mostBins` of them, each a
// whole number of microseconds wide so that every bin holds as many of
// the (whole) values as the next, each value inside its bin, not on an edge.
struct Bins {
    // The outer edges of the first and last bin; high may lie past the p99, because the last bin
    // is as wide as the others.
    double low = 0, high = 0;
    size_t count = 1;
    long long width = 1;
};

Bins binsFor(const decode::IatStatistics &s)
{
    const long long span = s.p99 - s.min + 1;
    Bins bins;
    bins.width = std::max(1LL, (span + (long long)mostBins - 1) / (long long)mostBins);
    bins.count = size_t((span + bins.width - 1) / bins.width);
    bins.low = double(s.min) - 0.5;
    bins.high = bins.low + double(bins.width) * double(bins.count);
    return bins;
}

// How many of the values from the min to the p99 fall in each bin.
std::vector<size_t> countsIn(const Bins &bins, const decode::IatStatistics &s, const std::vector<long long> &values)
{
    std::vector<size_t> counts(bins.count, 0);
    for (long long value : values)
        if (value >= s.min && value <= s.p99)
            counts[size_t((value - s.min) / bins.width)]++;
    return counts;
}

void setColour(cairo_t *cr, Colour colour) { cairo_set_source_rgb(cr, colour.r, colour.g, colour.b); }

enum class Align { start, centre, end };

// Draws `text` with its baseline at `y`, aligned at `x` as `align` says.
void showText(cairo_t *cr, const std::string &text, double x, double y, Align align)
{
    cairo_text_extents_t extents;
    // Measured with the font set at this moment, so setFont must come before showText.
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

// Paints from back to front: grid lines go under the bars and the axis lines over them. `values`
// must not be empty, and `words` must come from the same values.
void draw(cairo_t *cr, const std::vector<long long> &values, const Texts &words)
{
    const decode::IatStatistics s = decode::iatStatistics(values);
    const Bins bins = binsFor(s);
    const double low = bins.low, high = bins.high;
    const std::vector<size_t> counts = countsIn(bins, s, values);
    // At least 1, so that yOf never divides by zero.
    const size_t most = std::max<size_t>(1, *std::max_element(counts.begin(), counts.end()));
    const double countTop = double(most) * 1.08; // room above the highest bar

    const double x0 = left, x1 = width - right, y0 = top, y1 = height - bottom;
    auto xOf = [&](double value) { return x0 + (value - low) / (high - low) * (x1 - x0); };
    auto yOf = [&](double count) { return y1 - count / countTop * (y1 - y0); };

    setColour(cr, background);
    cairo_paint(cr);

    // Count axis: grid lines and numbers at its ticks.
    cairo_set_line_width(cr, 1);
    setFont(cr, 12);
    // Counts are whole and number prints no decimals, hence the least step of 1. With a highest
    // bar of 1 the axis ends at 1.08 and the step would otherwise be 0.2, printing the same number
    // several times.
    for (double tick : ticks(0, countTop, mostCountTicks, 1)) {
        // A line one pixel wide is sharp when centred on a half coordinate; on a whole one it
        // would be smeared over two rows.
        const double y = std::round(yOf(tick)) + 0.5;
        setColour(cr, grid);
        cairo_move_to(cr, x0, y);
        cairo_line_to(cr, x1, y);
        cairo_stroke(cr);
        setColour(cr, ink);
        cairo_move_to(cr, x0 - tickLength, y);
        cairo_line_to(cr, x0, y);
        cairo_stroke(cr);
        showText(cr, number(tick), x0 - tickLength - 4, y + 4, Align::end);
    }

    // The bars.
    setColour(cr, bars);
    const double binWidth = (x1 - x0) / double(bins.count);
    for (size_t i = 0; i < bins.count; ++i) {
        if (counts[i] == 0)
            continue;
        // y grows downwards, so the smaller y makes the taller bar. This `top` hides the margin of
        // the same name, which y0 already holds.
        const double top = std::min(yOf(double(counts[i])), y1 - 3); // a single value stays visible over the axis
        cairo_rectangle(cr, x0 + double(i) * binWidth + 0.5, top, std::max(1.0, binWidth - 1), y1 - top);
    }
    cairo_fill(cr);

    // Time axis: ticks with their numbers.
    setColour(cr, ink);
    for (double tick : ticks(low, high, mostTimeTicks, 1)) {
        const double x = std::round(xOf(tick)) + 0.5;
        cairo_move_to(cr, x, y1);
        cairo_line_to(cr, x, y1 + tickLength);
        cairo_stroke(cr);
        showText(cr, number(tick), x, y1 + tickLength + 14, Align::centre);
    }
    cairo_set_line_width(cr, 1.5);
    cairo_move_to(cr, x0, y0);
    cairo_line_to(cr, x0, y1);
    cairo_line_to(cr, x1, y1);
    cairo_stroke(cr);

    // The words.
    setFont(cr, 13);
    showText(cr, words.timeAxis, (x0 + x1) / 2, height - 22, Align::centre);
    // Moves the origin to the middle of the count axis and turns it a quarter anticlockwise, so
    // the text reads upwards; without the restore, the texts below would be turned too.
    cairo_save(cr);
    cairo_translate(cr, 28, (y0 + y1) / 2);
    cairo_rotate(cr, -M_PI / 2);
    showText(cr, words.countAxis, 0, 0, Align::centre);
    cairo_restore(cr);
    setFont(cr, 12);
    showText(cr, words.above, x1, y0 - 8, Align::end);
    setFont(cr, 18, true);
    showText(cr, words.title, x0, 32, Align::start);
    setFont(cr, 13);
    showText(cr, words.statistics, x0, 56, Align::start);
}

} // namespace

Texts texts(const std::vector<long long> &values, const std::string &caption)
{
    const decode::IatStatistics s = decode::iatStatistics(values);
    // Strictly above, to match countsIn: a value equal to the p99 is in a bin and not counted
    // here.
    const size_t above = size_t(std::count_if(values.begin(), values.end(), [&](long long v) { return v > s.p99; }));
    Texts words;
    words.title = std::to_string(s.count) + " inter-arrival times" +
                  (caption.empty() ? "" : " (" + caption + ")");
    char line[256];
    std::snprintf(line, sizeof line, "min %lld µs    median %lld µs    mean %.1f µs    p99 %lld µs    max %lld µs",
                  s.min, s.median, s.mean, s.p99, s.max);
    words.statistics = line;
    words.timeAxis = "inter-arrival time (µs), from the min to the p99";
    words.countAxis = "values per bin of " + std::to_string(binsFor(s).width) + " µs";
    words.above = above == 0 ? "no value above the p99"
                             : std::to_string(above) + (above == 1 ? " value" : " values") +
                                   " above the p99 not shown, the largest " + std::to_string(s.max) + " µs";
    return words;
}

std::vector<double> ticks(double low, double high, int most, double leastStep)
{
    std::vector<double> out;
    if (!(high > low) || most < 2)
        return {low};
    // `most` ticks enclose most - 1 steps, so a step no smaller than this cannot give too many.
    const double rough = (high - low) / double(most - 1);
    const double power = std::pow(10.0, std::floor(std::log10(rough)));
    // Kept when even 5 * power is too small: a rough step of 7 has power 1 and ends up with 10.
    double step = 10 * power;
    for (double factor : {1.0, 2.0, 5.0})
        if (factor * power >= rough) {
            step = factor * power;
            break;
        }
    step = std::max(step, leastStep);
    // The small tolerance keeps a last tick that repeated addition has pushed just past `high`.
    for (double tick = std::ceil(low / step) * step; tick <= high + step * 1e-9; tick += step)
        out.push_back(std::abs(tick) < step * 1e-9 ? 0.0 : tick);
    return out;
}

std::string numberedPath(const std::string &path, int number)
{
    if (number <= 1)
        return path;
    const size_t slash = path.rfind('/');
    const size_t dot = path.rfind('.');
    // A dot before the last slash belongs to a directory: "run.1/plot" becomes "run.1/plot-2",
    // while "out/plot.png" becomes "out/plot-2.png".
    const size_t at = dot == std::string::npos || (slash != std::string::npos && dot < slash) ? path.size() : dot;
    return path.substr(0, at) + "-" + std::to_string(number) + path.substr(at);
}

bool write(const std::vector<long long> &values, const std::string &caption, const std::string &path,
           std::string *error)
{
    if (values.empty()) {
        *error = "no inter-arrival times to plot";
        return false;
    }
    cairo_surface_t *surface = cairo_image_surface_create(CAIRO_FORMAT_RGB24, width, height);
    cairo_t *cr = cairo_create(surface);
    draw(cr, values, texts(values, caption));
    // A cairo context keeps its first error and ignores later drawing, so one check after draw
    // covers all of it. It must be read before the context is destroyed.
    cairo_status_t status = cairo_status(cr);
    cairo_destroy(cr);
    if (status == CAIRO_STATUS_SUCCESS)
        status = cairo_surface_write_to_png(surface, path.c_str());
    cairo_surface_destroy(surface);
    if (status != CAIRO_STATUS_SUCCESS) {
        *error = path + ": the plot could not be written: " + cairo_status_to_string(status);
        return false;
    }
    return true;
}

} // namespace iatplot
