#include "io/repeatedlines.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// The filter with a clock the test moves by hand.
struct Filtered {
    std::vector<std::string> written;
    int64_t nowMs = 1000;
    RepeatedLineFilter filter{[this](const std::string &line) { written.push_back(line); }, [this] { return nowMs; }};
};

const std::string ioctlFailed = "Ioctl failed. Errno = 19";

TEST(RepeatedLineFilter, DifferentLinesPassUnchanged)
{
    Filtered f;
    for (const char *line : {"a", "b", "a", "", "b"})
        f.filter.line(line);
    EXPECT_EQ(f.written, (std::vector<std::string>{"a", "b", "a", "", "b"}));
}

TEST(RepeatedLineFilter, RepeatsAreCountedUntilAnotherLine)
{
    const struct {
        int repeats;
        std::vector<std::string> written;
    } cases[] = {
        {0, {ioctlFailed, "next"}},
        {1, {ioctlFailed, ioctlFailed, "next"}}, // one repeat: the line itself is as short
        {2, {ioctlFailed, "... repeated 2 times", "next"}},
        {189, {ioctlFailed, "... repeated 189 times", "next"}},
    };
    for (const auto &c : cases) {
        Filtered f;
        f.filter.line(ioctlFailed);
        for (int i = 0; i < c.repeats; ++i) {
            f.nowMs += 5;
            f.filter.line(ioctlFailed);
        }
        f.filter.line("next");
        EXPECT_EQ(f.written, c.written) << c.repeats << " repeats";
    }
}

TEST(RepeatedLineFilter, LongRunsAreReportedOnceAMinute)
{
    Filtered f;
    f.filter.line(ioctlFailed);
    // 190 lines a second for three and a half minutes.
    for (int i = 1; i <= 190 * 210; ++i) {
        f.nowMs = 1000 + int64_t(i) * 1000 / 190;
        f.filter.line(ioctlFailed);
    }
    f.filter.flush();
    ASSERT_EQ(f.written.size(), 5u);
    EXPECT_EQ(f.written[0], ioctlFailed);
    // A report when a minute has passed since the line or the last report.
    EXPECT_EQ(f.written[1], "... repeated 11400 times");
    EXPECT_EQ(f.written[2], "... repeated 11400 times");
    EXPECT_EQ(f.written[3], "... repeated 11400 times");
    EXPECT_EQ(f.written[4], "... repeated 5700 times"); // the rest, at the end
    // Nothing left to report.
    f.filter.flush();
    EXPECT_EQ(f.written.size(), 5u);
}

TEST(RepeatedLineFilter, ARepeatAfterTheMinuteStartsNoNewLine)
{
    Filtered f;
    f.filter.line(ioctlFailed);
    f.nowMs += RepeatedLineFilter::reportEveryMs - 1;
    f.filter.line(ioctlFailed);
    EXPECT_EQ(f.written, (std::vector<std::string>{ioctlFailed}));
    f.nowMs += 1;
    f.filter.line(ioctlFailed);
    EXPECT_EQ(f.written, (std::vector<std::string>{ioctlFailed, "... repeated 2 times"}));
    f.filter.line("other");
    EXPECT_EQ(f.written, (std::vector<std::string>{ioctlFailed, "... repeated 2 times", "other"}));
}

} // namespace
