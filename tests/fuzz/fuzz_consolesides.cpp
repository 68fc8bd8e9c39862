// Any bytes on the debug port become reports without line ends, none of
// them empty, and every report is counted once in the folded lines.

#include "tools/sidereports.h"

#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

// The pieces the daemon's reports are made of, so that random input
// holds them: each input byte picks one, or stands for itself.
const char *const pieces[] = {"Unexpected message of type ", "smcroute -j ", "$$$$", "\r\n", "\n", "-", "64"};
constexpr size_t pieceCount = sizeof pieces / sizeof pieces[0];

void check(const std::vector<std::string> &reports, ReportFolder *folder, long long nowMs, size_t *counted)
{
    for (const std::string &report : reports) {
        if (report.empty() || report.find_first_of("\r\n") != std::string::npos)
            abort();
        folder->add(report, nowMs);
        ++*counted;
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *bytes, size_t size)
{
    SideReports side;
    ReportFolder folder;
    size_t counted = 0;
    size_t shown = 0;
    long long nowMs = 0;
    std::string arriving;
    for (size_t i = 0; i < size; ++i) {
        const uint8_t byte = bytes[i];
        if (byte < pieceCount)
            arriving += pieces[byte];
        else if (byte >= 0xf0) { // a pause: what has come arrives
            check(side.take(arriving, nowMs), &folder, nowMs, &counted);
            arriving.clear();
            nowMs += (byte - 0xf0) * 100;
            shown += folder.lines(nowMs).size();
        } else
            arriving += char(byte);
    }
    check(side.take(arriving, nowMs), &folder, nowMs, &counted);
    check(side.finish(), &folder, nowMs, &counted);
    shown += folder.lines(nowMs, true).size();
    if (shown > counted || (counted > 0 && shown == 0))
        abort();
    return 0;
}
