#include "tools/plot.h"

#include "tools/decode.h"

#include <png.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

namespace {

constexpr int width = 800;
constexpr int height = 400;
constexpr int margin = 20;
constexpr size_t bins = 100;

struct Rgb {
    png_byte r, g, b;
};

} // namespace

bool writeIatPlot(const std::vector<long long> &values, const std::string &path, std::string *error)
{
    if (values.empty()) {
        *error = "no inter-arrival times to plot";
        return false;
    }
    std::vector<Rgb> pixels(size_t(width) * height, Rgb{255, 255, 255});
    auto fill = [&](int x0, int y0, int x1, int y1, Rgb colour) {
        for (int y = std::max(0, y0); y < std::min(height, y1); ++y)
            for (int x = std::max(0, x0); x < std::min(width, x1); ++x)
                pixels[size_t(y) * width + x] = colour;
    };

    const decode::IatStatistics statistics = decode::iatStatistics(values);
    const std::vector<size_t> counts = decode::histogram(values, bins, statistics.min, statistics.p99);
    const size_t most = *std::max_element(counts.begin(), counts.end());
    const int plotWidth = width - 2 * margin;
    const int plotHeight = height - 2 * margin;
    for (size_t i = 0; i < bins; ++i) {
        const int x0 = margin + int(i * plotWidth / bins);
        const int x1 = margin + int((i + 1) * plotWidth / bins) - 1;
        const int bar = most ? int(counts[i] * size_t(plotHeight) / most) : 0;
        fill(x0, height - margin - bar, x1, height - margin, Rgb{40, 90, 180});
    }
    fill(margin, height - margin, width - margin, height - margin + 2, Rgb{0, 0, 0}); // time axis
    fill(margin - 2, margin, margin, height - margin + 2, Rgb{0, 0, 0});              // count axis

    FILE *file = std::fopen(path.c_str(), "wb");
    if (!file) {
        *error = path + ": " + std::strerror(errno);
        return false;
    }
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    png_infop info = png ? png_create_info_struct(png) : nullptr;
    if (!png || !info || setjmp(png_jmpbuf(png))) {
        png_destroy_write_struct(&png, &info);
        std::fclose(file);
        *error = path + ": the PNG could not be written";
        return false;
    }
    png_init_io(png, file);
    png_set_IHDR(png, info, width, height, 8, PNG_COLOR_TYPE_RGB, PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT,
                 PNG_FILTER_TYPE_DEFAULT);
    png_write_info(png, info);
    for (int y = 0; y < height; ++y)
        png_write_row(png, reinterpret_cast<png_const_bytep>(&pixels[size_t(y) * width]));
    png_write_end(png, nullptr);
    png_destroy_write_struct(&png, &info);
    if (std::fclose(file) != 0) {
        *error = path + ": " + std::strerror(errno);
        return false;
    }
    return true;
}
