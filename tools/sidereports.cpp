#include "tools/sidereports.h"

#include <algorithm>

namespace {

const std::string &busReport = SideReports::busReport;
// The multicast join trace, written without a line end: these words, the
// group, and the tool's error text (line ends and all) between two runs
// of dollar signs.
const std::string joinTrace = "smcroute -j ";
const std::string dollars = "$$$$";

// A report without its line ends: the last ones dropped, the inner ones
// (in a join trace's error text) made blanks.
void keep(std::string report, std::vector<std::string> *reports)
{
    while (!report.empty() && (report.back() == '\r' || report.back() == '\n'))
        report.pop_back();
    std::replace_if(report.begin(), report.end(), [](char c) { return c == '\r' || c == '\n'; }, ' ');
    if (!report.empty())
        reports->push_back(std::move(report));
}

// Where the join trace at the start of `text` ends, or npos while its
// closing dollar signs have not all come.
size_t joinTraceEnd(const std::string &text)
{
    const size_t opening = text.find(dollars);
    const size_t opened = opening == std::string::npos ? opening : text.find_first_not_of('$', opening);
    const size_t closing = opened == std::string::npos ? opened : text.find(dollars, opened);
    return closing == std::string::npos ? closing : text.find_first_not_of('$', closing);
}

// The length of the report at the start of `text` when it is complete,
// and npos while more bytes may still belong to it.
size_t reportLength(const std::string &text)
{
    if (text.compare(0, busReport.size(), busReport) == 0) {
        const size_t number = busReport.size() + (text.compare(busReport.size(), 1, "-") == 0 ? 1 : 0);
        const size_t end = text.find_first_not_of("0123456789", number);
        if (end == std::string::npos)
            return std::string::npos;
        if (end > number)
            return end;
    }
    if (text.compare(0, joinTrace.size(), joinTrace) == 0)
        return joinTraceEnd(text);
    const size_t lineEnd = text.find('\n');
    const size_t next = std::min(text.find(busReport, 1), text.find(joinTrace, 1));
    return lineEnd < next ? lineEnd + 1 : next;
}

} // namespace

std::vector<std::string> SideReports::take(const std::string &bytes, long long nowMs)
{
    std::vector<std::string> reports;
    if (!bytes.empty())
        m_lastByteMs = nowMs;
    m_unfinished += bytes;
    size_t length;
    while (!m_unfinished.empty() && (length = reportLength(m_unfinished)) != std::string::npos) {
        keep(m_unfinished.substr(0, length), &reports);
        m_unfinished.erase(0, length);
    }
    if (m_unfinished.size() >= longestReport || (!m_unfinished.empty() && nowMs - m_lastByteMs >= unfinishedMs)) {
        keep(m_unfinished, &reports);
        m_unfinished.clear();
    }
    return reports;
}

std::vector<std::string> SideReports::finish()
{
    std::vector<std::string> reports;
    keep(m_unfinished, &reports);
    m_unfinished.clear();
    return reports;
}

void ReportFolder::add(const std::string &report, long long nowMs)
{
    if (m_order.empty())
        m_firstMs = nowMs;
    m_lastMs = nowMs;
    if (m_counts[report]++ == 0)
        m_order.push_back(report);
}

std::vector<std::string> ReportFolder::lines(long long nowMs, bool end)
{
    if (m_order.empty() || !(end || nowMs - m_lastMs >= quietMs || nowMs - m_firstMs >= longestBurstMs))
        return {};
    std::vector<std::string> lines;
    for (const std::string &report : m_order) {
        const size_t count = m_counts[report];
        lines.push_back(count > 1 ? report + " x " + std::to_string(count) : report);
    }
    m_order.clear();
    m_counts.clear();
    return lines;
}
