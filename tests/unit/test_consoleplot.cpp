// The console's plot of inter-arrival times: what it says, its axes'
// ticks, where each one goes, and a picture with the words on it.

#include "tools/plot.h"

#include <cairo.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

// 200 packets 1 ms apart with a little jitter, and the first one after a
// pause of 1000 s.
std::vector<long long> jitteredWithAPause()
{
    std::vector<long long> values;
    for (int i = 0; i < 200; ++i)
        values.push_back(995 + (i * 7) % 11);
    values.push_back(1000000000);
    return values;
}

TEST(ConsolePlot, WordsTellTheCountStatisticsUnitsAndWhatIsLeftOut)
{
    const iatplot::Texts words = iatplot::texts(jitteredWithAPause(), "\"getiat?\" at 12:00:00");
    EXPECT_EQ(words.title, "201 inter-arrival times (\"getiat?\" at 12:00:00)");
    EXPECT_EQ(words.statistics,
              "min 995 µs    median 1000 µs    mean 4976119.4 µs    p99 1005 µs    max 1000000000 µs");
    EXPECT_EQ(words.timeAxis, "inter-arrival time (µs), from the min to the p99");
    EXPECT_EQ(words.countAxis, "values per bin of 1 µs");
    EXPECT_EQ(words.above, "1 value above the p99 not shown, the largest 1000000000 µs");

    std::vector<long long> wide;
    for (int i = 0; i < 1000; ++i)
        wide.push_back(1000 + i * 10);
    const iatplot::Texts wideWords = iatplot::texts(wide, "");
    EXPECT_EQ(wideWords.title, "1000 inter-arrival times");
    EXPECT_EQ(wideWords.countAxis, "values per bin of 99 µs"); // the min to the p99 in at most 100 bins
    EXPECT_EQ(wideWords.above, "10 values above the p99 not shown, the largest 10990 µs");
    EXPECT_EQ(iatplot::texts({7, 7, 7}, "").above, "no value above the p99");
}

TEST(ConsolePlot, TicksAreRoundNumbersWithinTheAxis)
{
    const struct {
        double low, high;
        int most;
        std::vector<double> ticks;
    } cases[] = {
        {0, 10, 8, {0, 2, 4, 6, 8, 10}},
        {994.5, 1005.5, 10, {996, 998, 1000, 1002, 1004}},
        {1000, 1000000, 10, {200000, 400000, 600000, 800000, 1000000}},
        {0, 1, 8, {0, 1}}, // at least a microsecond, or one packet, apart
        {6.5, 7.5, 10, {7}},
    };
    for (const auto &c : cases)
        EXPECT_EQ(iatplot::ticks(c.low, c.high, c.most, 1), c.ticks) << c.low << " to " << c.high;
}

TEST(ConsolePlot, EachPlotOfASessionHasAFileOfItsOwn)
{
    EXPECT_EQ(iatplot::numberedPath("/tmp/iat.png", 1), "/tmp/iat.png");
    EXPECT_EQ(iatplot::numberedPath("/tmp/iat.png", 2), "/tmp/iat-2.png");
    EXPECT_EQ(iatplot::numberedPath("plots.d/iat", 12), "plots.d/iat-12");
    EXPECT_EQ(iatplot::numberedPath("a.b/iat", 3), "a.b/iat-3");
}

class PlotFile : public ::testing::Test {
protected:
    void SetUp() override
    {
        char pattern[] = "/tmp/z540-plot-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        m_dir = pattern;
    }
    void TearDown() override { std::system(("rm -rf " + m_dir).c_str()); }
    std::string m_dir;
};

// How many pixels of the rectangle differ from the white background.
int inked(cairo_surface_t *image, int x0, int y0, int x1, int y1)
{
    const unsigned char *data = cairo_image_surface_get_data(image);
    const int stride = cairo_image_surface_get_stride(image);
    int count = 0;
    for (int y = y0; y < y1; ++y)
        for (int x = x0; x < x1; ++x)
            count += (*reinterpret_cast<const uint32_t *>(data + y * stride + x * 4) & 0xffffff) != 0xffffff;
    return count;
}

TEST_F(PlotFile, APictureWithWordsAroundItsBars)
{
    const std::string path = m_dir + "/iat.png";
    std::string error;
    ASSERT_TRUE(iatplot::write(jitteredWithAPause(), "\"getiat?\" at 12:00:00", path, &error)) << error;
    cairo_surface_t *image = cairo_image_surface_create_from_png(path.c_str());
    ASSERT_EQ(cairo_surface_status(image), CAIRO_STATUS_SUCCESS);
    cairo_surface_flush(image);
    EXPECT_EQ(cairo_image_surface_get_width(image), iatplot::width);
    EXPECT_EQ(cairo_image_surface_get_height(image), iatplot::height);
    using namespace iatplot;
    // Bands that hold words only: the title and statistics above the plot,
    // the time axis's label below its tick numbers, the count axis's label
    // left of its tick numbers. Drawn without text, they stay white.
    const int minimumInk = 300;
    EXPECT_GT(inked(image, 0, 0, width, top - 25), minimumInk) << "title";
    EXPECT_GT(inked(image, 0, height - 40, width, height), minimumInk) << "time axis label";
    EXPECT_GT(inked(image, 0, top, 45, height - bottom), minimumInk) << "count axis label";
    // The tick numbers below the time axis and the note of what is left out.
    EXPECT_GT(inked(image, left, height - bottom + 7, width - right, height - bottom + 22), minimumInk) << "ticks";
    EXPECT_GT(inked(image, width / 2, top - 22, width, top - 2), minimumInk) << "values above the p99";
    // The bars of the plot area.
    EXPECT_GT(inked(image, left + 2, top, width - right, height - bottom - 1), 5000) << "bars";
    cairo_surface_destroy(image);

    EXPECT_FALSE(iatplot::write(jitteredWithAPause(), "", m_dir + "/no/such/dir/iat.png", &error));
    EXPECT_NE(error.find("/no/such/dir/iat.png: the plot could not be written"), std::string::npos) << error;
    EXPECT_FALSE(iatplot::write({}, "", path, &error));
}

} // namespace
