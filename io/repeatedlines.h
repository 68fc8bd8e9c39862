#pragma once
// Standard error of a daemon under systemd goes to the journal. A loop that
// fails the same way on every pass would fill it with one line, so identical
// consecutive lines are written once and then counted: "... repeated N
// times" follows at most once a minute while they go on, and when a
// different line comes.

#include <cstdint>
#include <functional>
#include <string>

class RepeatedLineFilter
{
public:
    using Writer = std::function<void(const std::string &line)>;
    // Milliseconds on a clock that does not jump.
    using Clock = std::function<int64_t()>;

    static constexpr int64_t reportEveryMs = 60 * 1000;

    RepeatedLineFilter(Writer write, Clock now);

    // A line without its line end.
    void line(const std::string &text);
    // Writes the count of repeats not yet reported.
    void flush();

private:
    void reportRepeats();

    Writer m_write;
    Clock m_now;
    std::string m_last;
    bool m_haveLast = false;
    uint64_t m_repeats = 0;   // repeats of m_last not yet reported
    int64_t m_reportedAt = 0; // when m_last or its last count was written
};

// Sends Qt's messages through one filter to standard error.
void installRepeatedLineFilter();
// Reports what the filter still holds; for the end of the process.
void flushRepeatedLineFilter();
