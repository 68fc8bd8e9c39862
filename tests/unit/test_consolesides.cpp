// The console's side lines: the debug port's bytes cut into reports, and
// bursts of repeated reports folded into one line each.

#include "tools/sidereports.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using Lines = std::vector<std::string>;

TEST(ConsoleSides, BytesBecomeReports)
{
    const struct {
        const char *what;
        std::vector<std::string> pieces; // as they arrive, at the same time
        Lines reports;                   // complete once all have arrived
    } cases[] = {
        {"lines, their \"\\r\" dropped, empty ones left out",
         {"StartSmcroute()\r\n\r\nERROR: no such", " element\n"},
         {"StartSmcroute()", "ERROR: no such element"}},
        {"bus reports without line ends, one after the other",
         {"Unexpected message of type 2Unexpected message of type 6", "4Unexpected message of type 2"},
         {"Unexpected message of type 2", "Unexpected message of type 64"}},
        {"a line after a bus report",
         {"Unexpected message of type 2ERROR: Internal data stream error.\r\nUnexpected message of type 1",
          "6[Debug details: none]\nUnexpected message of type "},
         {"Unexpected message of type 2", "ERROR: Internal data stream error.", "Unexpected message of type 16",
          "[Debug details: none]"}},
        {"a join trace after a line without its end, the tool's error in it",
         {"IPStatus eth0smcroute -j eth0 239.0.0.1$$$$$ smcroutectl: Already joined\n", " $$$", "$$join refused\r\n"},
         {"IPStatus eth0", "smcroute -j eth0 239.0.0.1$$$$$ smcroutectl: Already joined  $$$$$", "join refused"}},
        {"a bus report of a negative type",
         {"Unexpected message of type -2147483644Unexpected message of type 2"},
         {"Unexpected message of type -2147483644"}},
    };
    for (const auto &c : cases) {
        SideReports side;
        Lines reports;
        for (const std::string &piece : c.pieces)
            for (const std::string &report : side.take(piece, 1000))
                reports.push_back(report);
        EXPECT_EQ(reports, c.reports) << c.what;
    }
}

TEST(ConsoleSides, UnfinishedTextIsAReportWhenTheLineFallsQuietOrItGrowsLong)
{
    SideReports side;
    EXPECT_EQ(side.take("Unexpected message of type 2", 1000), Lines{});
    EXPECT_EQ(side.take("", 1000 + SideReports::unfinishedMs - 1), Lines{});
    EXPECT_EQ(side.take("", 1000 + SideReports::unfinishedMs), Lines{"Unexpected message of type 2"});
    EXPECT_EQ(side.take("", 5000), Lines{});

    const std::string longText(SideReports::longestReport, 'x');
    EXPECT_EQ(side.take(longText, 6000), Lines{longText});
    EXPECT_EQ(side.take("half a line", 7000), Lines{});
    EXPECT_EQ(side.finish(), Lines{"half a line"});
    EXPECT_EQ(side.finish(), Lines{});
}

TEST(ConsoleSides, ABurstOfRepeatsIsOneLineWithItsCount)
{
    ReportFolder folder;
    long long now = 1000;
    for (int i = 0; i < 312; ++i) {
        folder.add("Unexpected message of type 2", now);
        if (i % 100 == 0)
            folder.add("Unexpected message of type 64", now);
        if (i == 7)
            folder.add("ERROR: Internal data stream error.", now);
        EXPECT_EQ(folder.lines(now), Lines{}) << "while the burst goes on";
        now += 2;
    }
    const long long last = now - 2;
    EXPECT_EQ(folder.lines(last + ReportFolder::quietMs - 1), Lines{});
    EXPECT_EQ(folder.lines(last + ReportFolder::quietMs),
              (Lines{"Unexpected message of type 2 x 312", "Unexpected message of type 64 x 4",
                     "ERROR: Internal data stream error."}));
    EXPECT_EQ(folder.lines(last + 2 * ReportFolder::quietMs), Lines{});
}

TEST(ConsoleSides, AnEndlessBurstIsShownEveryLongestBurst)
{
    ReportFolder folder;
    long long now = 0;
    Lines shown;
    for (; now < 2 * ReportFolder::longestBurstMs + 200; now += 50) {
        folder.add("Unexpected message of type 4096", now);
        for (const std::string &line : folder.lines(now))
            shown.push_back(line);
    }
    const std::string everyBurst =
        "Unexpected message of type 4096 x " + std::to_string(ReportFolder::longestBurstMs / 50 + 1);
    EXPECT_EQ(shown, (Lines{everyBurst, everyBurst}));
    EXPECT_EQ(folder.lines(now, true), Lines{"Unexpected message of type 4096 x 2"});
}

} // namespace
