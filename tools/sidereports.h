#pragma once
// What a side line (the board's debug port) carries, as reports: its
// bytes cut into reports, and the reports of a burst folded so that a
// report repeated hundreds of times takes one line.
//
// A report is a line: the text up to "\n" (a "\r" before it dropped,
// empty lines left out). Two reports of the daemon are written without a
// line end: the pipeline's bus report "Unexpected message of type N" is
// a report of its own, ended by the end of its number, and the multicast
// join trace "smcroute -j GROUP$$$ ERROR $$$" is one up to the end of its
// second run of dollar signs (the line ends of its ERROR made blanks).
// Text without a line end that
// stays unfinished for `unfinishedMs`, or grows to `longestReport` bytes,
// is a report as it stands.

#include <cstddef>
#include <map>
#include <string>
#include <vector>

class SideReports {
public:
    static constexpr int unfinishedMs = 300;
    static constexpr size_t longestReport = 160;
    // The pipeline's bus report, written without a line end: these words
    // and a number (a GStreamer message type).
    inline static const std::string busReport = "Unexpected message of type ";

    // Takes the bytes that arrived at `nowMs` and returns the reports
    // complete by then, in order, each one as it came.
    std::vector<std::string> take(const std::string &bytes, long long nowMs);
    // The unfinished text as a report of its own (at the end).
    std::vector<std::string> finish();

private:
    std::string m_unfinished;
    long long m_lastByteMs = 0;
};

// A burst is the reports that come with less than `quietMs` between them,
// for up to `longestBurstMs`. When it ends, each different report of it is
// shown once, in the order it first came, with "x N" after it when it came
// N times.
class ReportFolder {
public:
    static constexpr int quietMs = 1000;
    static constexpr int longestBurstMs = 10000;

    void add(const std::string &report, long long nowMs);
    // The lines of the burst when it has ended by `nowMs` (or at once
    // with `end`), none while it goes on.
    std::vector<std::string> lines(long long nowMs, bool end = false);

private:
    std::vector<std::string> m_order;        // the burst's different reports, first come first
    std::map<std::string, size_t> m_counts;  // how often each came
    long long m_firstMs = 0;
    long long m_lastMs = 0;
};
