#include "tools/sidereports.h"

#include <algorithm>

namespace {

// Reports the daemon writes without a line end: each one that follows
// other text begins a report of its own.
const char *const reportsWithoutLineEnd[] = {"Unexpected message of type ", "smcroute -j "};

// Where the next report begins in `text` after its first byte, or npos.
size_t nextReportStart(const std::string &text)
{
    size_t first = std::string::npos;
    for (const char *start : reportsWithoutLineEnd)
        first = std::min(first, text.find(start, 1));
    return first;
}

void keep(std::string report, std::vector<std::string> *reports)
{
    while (!report.empty() && (report.back() == '\r' || report.back() == '\n'))
        report.pop_back();
    if (!report.empty())
        reports->push_back(std::move(report));
}

} // namespace

std::vector<std::string> SideReports::take(const std::string &bytes, long long nowMs)
{
    std::vector<std::string> reports;
    if (!bytes.empty())
        m_lastByteMs = nowMs;
    m_unfinished += bytes;
    for (;;) {
        const size_t lineEnd = m_unfinished.find('\n');
        const size_t nextStart = nextReportStart(m_unfinished);
        if (lineEnd == std::string::npos && nextStart == std::string::npos)
            break;
        if (lineEnd < nextStart) {
            keep(m_unfinished.substr(0, lineEnd), &reports);
            m_unfinished.erase(0, lineEnd + 1);
        } else {
            keep(m_unfinished.substr(0, nextStart), &reports);
            m_unfinished.erase(0, nextStart);
        }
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
