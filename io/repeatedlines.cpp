#include "io/repeatedlines.h"

#include <QString>
#include <QtGlobal>

#include <chrono>
#include <cstdio>
#include <mutex>
#include <utility>

RepeatedLineFilter::RepeatedLineFilter(Writer write, Clock now)
    : m_write(std::move(write)), m_now(std::move(now))
{
}

void RepeatedLineFilter::line(const std::string &text)
{
    const int64_t now = m_now();
    if (m_haveLast && text == m_last) {
        ++m_repeats;
        if (now - m_reportedAt >= reportEveryMs) {
            reportRepeats();
            m_reportedAt = now;
        }
        return;
    }
    reportRepeats();
    m_write(text);
    m_last = text;
    m_haveLast = true;
    m_reportedAt = now;
}

void RepeatedLineFilter::flush()
{
    reportRepeats();
}

void RepeatedLineFilter::reportRepeats()
{
    if (m_repeats == 1)
        m_write(m_last); // as short as a count, and says more
    else if (m_repeats > 1)
        m_write("... repeated " + std::to_string(m_repeats) + " times");
    m_repeats = 0;
}

namespace {

void writeStderr(const std::string &line);
int64_t steadyMs();

// Messages come from the command thread, GStreamer's threads and the
// measurement; the lock keeps the filter and the lines whole. Made once and
// never destroyed: messages may still come while the process exits.
struct StderrFilter {
    std::mutex lock;
    RepeatedLineFilter filter{writeStderr, steadyMs};
};
StderrFilter *stderrFilter = nullptr;

void writeStderr(const std::string &line)
{
    std::fwrite(line.data(), 1, line.size(), stderr);
    std::fputc('\n', stderr);
    std::fflush(stderr);
}

int64_t steadyMs()
{
    using namespace std::chrono;
    return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

void filteredMessage(QtMsgType type, const QMessageLogContext &context, const QString &message)
{
    const std::string text = qFormatLogMessage(type, context, message).toStdString();
    std::lock_guard<std::mutex> lock(stderrFilter->lock);
    stderrFilter->filter.line(text);
    if (type == QtFatalMsg)
        stderrFilter->filter.flush();
}

} // namespace

void installRepeatedLineFilter()
{
    if (!stderrFilter)
        stderrFilter = new StderrFilter;
    qInstallMessageHandler(filteredMessage);
}

void flushRepeatedLineFilter()
{
    if (!stderrFilter)
        return;
    std::lock_guard<std::mutex> lock(stderrFilter->lock);
    stderrFilter->filter.flush();
}
