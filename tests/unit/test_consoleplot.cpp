// The console's plot of inter-arrival times: what it says, its axes'
// ticks, where each one goes, and a picture with the words on it.

#include "tools/plot.h"

#include <cairo.h>
#include <gtest/gtest.h>

#include <cstdint>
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

// 200 packets some 12.7 ms apart with a spread of 160 µs, after a first
// one that came 50 µs after the packet before it.
std::vector<long long> spreadAfterAnEarlyOne()
{
    std::vector<long long> values{50};
    for (int i = 0; i < 200; ++i)
        values.push_back(12600 + (i * 37) % 161);
    return values;
}

TEST(ConsolePlot, WordsTellTheStreamCountStatisticsUnitsAndWhatIsLeftOut)
{
    const iatplot::Texts words = iatplot::texts(jitteredWithAPause(), "UDP 239.0.0.1:1234", "\"getiat?\" at 12:00:00");
    EXPECT_EQ(words.title, "201 inter-arrival times of UDP 239.0.0.1:1234 (\"getiat?\" at 12:00:00)");
    EXPECT_EQ(words.statistics,
              "min 995 µs    median 1000 µs    mean 4976119.4 µs    p99 1005 µs    max 1000000000 µs");
    EXPECT_EQ(words.timeAxis, "inter-arrival time (µs), from 995 to 1005 µs");
    EXPECT_EQ(words.countAxis, "values per bin of 1 µs");
    EXPECT_EQ(words.outside, "1 value above, the largest 1000000000 µs: not in the histogram");
    EXPECT_EQ(words.packetAxis, "packet, in the order of arrival");

    std::vector<long long> wide;
    for (int i = 0; i < 1000; ++i)
        wide.push_back(1000 + i * 10);
    const iatplot::Texts wideWords = iatplot::texts(wide, "", "");
    EXPECT_EQ(wideWords.title, "1000 inter-arrival times");
    EXPECT_EQ(wideWords.countAxis, "values per bin of 100 µs"); // the range in at most 100 bins
    EXPECT_EQ(wideWords.outside, "every value shown");
    EXPECT_EQ(iatplot::texts(spreadAfterAnEarlyOne(), "", "").outside,
              "1 value below, the smallest 50 µs: not in the histogram");
    EXPECT_EQ(iatplot::texts({7, 7, 7}, "", "").outside, "every value shown");
}

// The range of both panels: one early or late value far from the rest
// leaves it, values near the rest and every mode of a bursty stream stay.
TEST(ConsolePlot, RangeLeavesOutOnlyWhatLiesFarFromTheRest)
{
    std::vector<long long> bursts; // seven datagrams back to back, then a gap
    for (int i = 0; i < 140; ++i)
        bursts.push_back(i % 7 == 6 ? 87000 + i : 40 + i % 5);
    std::vector<long long> twoLate = spreadAfterAnEarlyOne();
    twoLate.erase(twoLate.begin());
    twoLate.insert(twoLate.end(), {900000, 950000});
    const struct {
        const char *name;
        std::vector<long long> values;
        long long low, high;
        size_t below, above;
    } cases[] = {
        {"an early one", spreadAfterAnEarlyOne(), 12600, 12760, 1, 0},
        {"a pause", jitteredWithAPause(), 995, 1005, 0, 1},
        {"two late ones", twoLate, 12600, 12760, 0, 2},
        {"near the rest", {1000, 1002, 1004, 1006, 1008, 1011}, 1000, 1011, 0, 0},
        {"bursts and gaps", bursts, 40, 87139, 0, 0},
        {"one value", {42}, 42, 42, 0, 0},
        {"all alike", {7, 7, 7, 7}, 7, 7, 0, 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        const iatplot::Range range = iatplot::rangeOf(c.values);
        EXPECT_EQ(range.low, c.low);
        EXPECT_EQ(range.high, c.high);
        EXPECT_EQ(range.below, c.below);
        EXPECT_EQ(range.above, c.above);
    }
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

TEST(ConsolePlot, TheTitleNamesTheStreamAsServerSaysIt)
{
    const struct {
        std::string reply, stream;
    } cases[] = {
        {"UDP 239.0.0.1 1234\n", "UDP 239.0.0.1:1234"},
        {"RTP_T2MI 239.0.0.3 5000 4096 0\n", "RTP_T2MI 239.0.0.3:5000"},
        {"", ""},
        {"(no reply within 3000 ms)\n", ""},
        {"UDP 239.0.0.1 99999\n", ""},
    };
    for (const auto &c : cases)
        EXPECT_EQ(iatplot::streamOf(c.reply), c.stream) << c.reply;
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

// How many columns of the rectangle hold a pixel of `colour` (0xRRGGBB).
int columnsWith(cairo_surface_t *image, unsigned colour, int x0, int y0, int x1, int y1)
{
    const unsigned char *data = cairo_image_surface_get_data(image);
    const int stride = cairo_image_surface_get_stride(image);
    int columns = 0;
    for (int x = x0; x < x1; ++x)
        for (int y = y0; y < y1; ++y)
            if ((*reinterpret_cast<const uint32_t *>(data + y * stride + x * 4) & 0xffffff) == colour) {
                ++columns;
                break;
            }
    return columns;
}

class Picture : public PlotFile {
protected:
    // Writes the plot of `values` and reads it back.
    cairo_surface_t *draw(const std::vector<long long> &values)
    {
        const std::string path = m_dir + "/iat.png";
        std::string error;
        EXPECT_TRUE(iatplot::write(values, "UDP 239.0.0.1:1234", "\"getiat?\" at 12:00:00", path, &error)) << error;
        m_image = cairo_image_surface_create_from_png(path.c_str());
        EXPECT_EQ(cairo_surface_status(m_image), CAIRO_STATUS_SUCCESS);
        cairo_surface_flush(m_image);
        return m_image;
    }
    void TearDown() override
    {
        if (m_image)
            cairo_surface_destroy(m_image);
        PlotFile::TearDown();
    }
    cairo_surface_t *m_image = nullptr;
};

TEST_F(Picture, TwoPanelsWithWordsAroundThem)
{
    cairo_surface_t *image = draw(jitteredWithAPause());
    ASSERT_EQ(cairo_surface_status(image), CAIRO_STATUS_SUCCESS);
    EXPECT_EQ(cairo_image_surface_get_width(image), iatplot::width);
    EXPECT_EQ(cairo_image_surface_get_height(image), iatplot::height);
    using namespace iatplot;
    const Area &h = histogramArea, &q = sequenceArea;
    // Bands that hold words only: the title and statistics above the
    // histogram, each panel's axis label below its tick numbers, the value
    // axes' labels left of their tick numbers, the sequence's title above
    // it. Drawn without text, they stay white.
    const int minimumInk = 300;
    EXPECT_GT(inked(image, 0, 0, width, h.top - 25), minimumInk) << "title";
    EXPECT_GT(inked(image, 0, h.bottom + 28, width, h.bottom + 48), minimumInk) << "time axis label";
    EXPECT_GT(inked(image, 0, h.top, 45, h.bottom), minimumInk) << "count axis label";
    EXPECT_GT(inked(image, h.left, h.bottom + 7, h.right, h.bottom + 22), minimumInk) << "time ticks";
    EXPECT_GT(inked(image, width / 2, h.top - 22, width, h.top - 2), minimumInk) << "values outside the range";
    EXPECT_GT(inked(image, 0, q.top - 28, width, q.top - 6), minimumInk) << "sequence title";
    EXPECT_GT(inked(image, 0, q.bottom + 28, width, q.bottom + 48), minimumInk) << "packet axis label";
    EXPECT_GT(inked(image, q.left, q.bottom + 7, q.right, q.bottom + 22), minimumInk) << "packet ticks";
    // The bars, the points of the sequence one per packet across its
    // width, and the late one marked at the top edge.
    EXPECT_GT(inked(image, h.left + 2, h.top, h.right, h.bottom - 1), 5000) << "bars";
    EXPECT_GT(columnsWith(image, iatplot::barColour, q.left + 2, q.top, q.right, q.bottom - 1),
              int(jitteredWithAPause().size()))
        << "points";
    const int tenth = (q.right - q.left) / 10;
    EXPECT_GT(columnsWith(image, iatplot::barColour, q.left + 2, q.top, q.left + tenth, q.bottom - 1), 0) << "first";
    EXPECT_GT(columnsWith(image, iatplot::barColour, q.right - 2 * tenth, q.top, q.right - tenth, q.bottom - 1), 0)
        << "last";
    EXPECT_GT(columnsWith(image, iatplot::outsideColour, q.right - 12, q.top, q.right + 6, q.top + 12), 5) << "the late one";
    EXPECT_EQ(columnsWith(image, iatplot::outsideColour, q.left, q.top, q.right - 12, q.bottom), 0) << "nothing else outside";

    std::string error;
    EXPECT_FALSE(iatplot::write(jitteredWithAPause(), "", "", m_dir + "/no/such/dir/iat.png", &error));
    EXPECT_NE(error.find("/no/such/dir/iat.png: the plot could not be written"), std::string::npos) << error;
    EXPECT_FALSE(iatplot::write({}, "", "", m_dir + "/iat.png", &error));
}

// One early packet does not squash the histogram into a few bars: the
// spread of the rest fills the panel's width.
TEST_F(Picture, AnEarlyOneLeavesTheSpreadOfTheRestWide)
{
    cairo_surface_t *image = draw(spreadAfterAnEarlyOne());
    ASSERT_EQ(cairo_surface_status(image), CAIRO_STATUS_SUCCESS);
    const iatplot::Area &h = iatplot::histogramArea;
    EXPECT_GT(columnsWith(image, iatplot::barColour, h.left + 2, h.top, h.right, h.bottom - 1), (h.right - h.left) / 2)
        << "columns of bars";
    // In the sequence it is the first point, marked at the bottom edge.
    const iatplot::Area &q = iatplot::sequenceArea;
    EXPECT_GT(columnsWith(image, iatplot::outsideColour, q.left - 6, q.bottom - 12, q.left + 12, q.bottom), 5);
}

} // namespace
