#pragma once
// The record the virtual board's display writes: the test video sink
// registered as "kmssink" (plugin z540testsink) appends lines to the file
// named by the environment variable Z540_TEST_SINK_RECORD, read when the
// sink starts (READY to PAUSED). Without the variable it records nothing.
//
// One line per event, each written whole and flushed, so that a test can
// read the file while the sink runs:
//
//   start max-lateness <ns> display-ratio <n>   each time the sink starts
//   caps <caps string>                          each change of caps
//   frame <count> <width> <height>              after the 1st rendered frame,
//                                               every 10th, at EOS and at stop
//
// <count> is the number of frames rendered since the last start; a frame
// dropped for lateness is not rendered and not counted.

#include <string>
#include <vector>

namespace testsinkrecord {
constexpr const char *environmentVariable = "Z540_TEST_SINK_RECORD";
constexpr const char *startWord = "start";
constexpr const char *capsWord = "caps";
constexpr const char *frameWord = "frame";
constexpr int frameLineEvery = 10;
} // namespace testsinkrecord

// What the record says about the last start of the sink. Earlier starts
// only add to starts; a last line without its line end (still being
// written) is left out.
struct SinkRecord {
    int starts = 0;
    long long maxLateness = 0; // as set when the sink last started
    int displayRatio = 0;
    int frames = 0; // from the last frame line
    int width = 0;
    int height = 0;
    std::vector<std::string> caps; // in the order received
};

// An absent or empty file gives a record with no starts.
SinkRecord readSinkRecord(const std::string &path);
