/*
 * Turns the bare type number in a bus report into one followed by a name. withGstMessageName
 * checks for the SideReports prefix and parses what follows it, and gstMessageTypeName looks the
 * number up in a constant table. Other reports and unknown numbers come back unchanged, so a
 * caller can pass every report through without sorting them first.
 */
#include "tools/gstmessages.h"

#include "tools/sidereports.h"

#include <cerrno>
#include <cstdint>
#include <cstdlib>

namespace {

struct MessageType {
    uint32_t value;
    const char *name;
};

// GstMessageType: one bit each up to "extended"; the types after it
// count on from it.
constexpr uint32_t extended = 1u << 31;
constexpr MessageType messageTypes[] = {
    {1u << 0, "eos"},
    {1u << 1, "error"},
    {1u << 2, "warning"},
    {1u << 3, "info"},
    {1u << 4, "tag"},
    {1u << 5, "buffering"},
    {1u << 6, "state-changed"},
    {1u << 7, "state-dirty"},
    {1u << 8, "step-done"},
    {1u << 9, "clock-provide"},
    {1u << 10, "clock-lost"},
    {1u << 11, "new-clock"},
    {1u << 12, "structure-change"},
    {1u << 13, "stream-status"},
    {1u << 14, "application"},
    {1u << 15, "element"},
    {1u << 16, "segment-start"},
    {1u << 17, "segment-done"},
    {1u << 18, "duration-changed"},
    {1u << 19, "latency"},
    {1u << 20, "async-start"},
    {1u << 21, "async-done"},
    {1u << 22, "request-state"},
    {1u << 23, "step-start"},
    {1u << 24, "qos"},
    {1u << 25, "progress"},
    {1u << 26, "toc"},
    {1u << 27, "reset-time"},
    {1u << 28, "stream-start"},
    {1u << 29, "need-context"},
    {1u << 30, "have-context"},
    {extended, "extended"},
    {extended + 1, "device-added"},
    {extended + 2, "device-removed"},
    {extended + 3, "property-notify"},
    {extended + 4, "stream-collection"},
    {extended + 5, "streams-selected"},
    {extended + 6, "redirect"},
    {extended + 7, "device-changed"},
    {extended + 8, "instant-rate-request"},
};

} // namespace

std::string gstMessageTypeName(long long type)
{
    // The daemon prints the type as a signed int: the types from
    // "extended" on come negative.
    if (type < 0 && type >= INT32_MIN)
        type += 1LL << 32;
    // The unsigned value is widened to long long here. A report of -2147483647 has become
    // 2147483649 above, which equals extended + 1 and gives "device-added"; 0, or 3 with two bits
    // set, equals no entry.
    for (const MessageType &messageType : messageTypes)
        if (messageType.value == type)
            return messageType.name;
    return "";
}

std::string withGstMessageName(const std::string &report)
{
    const std::string &prefix = SideReports::busReport;
    if (report.compare(0, prefix.size(), prefix) != 0 || report.size() == prefix.size())
        return report;
    const char *number = report.c_str() + prefix.size();
    char *end = nullptr;
    // strtoll sets errno on overflow but never clears it, so an earlier error would look like its
    // own.
    errno = 0;
    const long long type = std::strtoll(number, &end, 10);
    // Text after the number also leaves the report alone, so one that already carries a name does
    // not get a second.
    if (errno || end == number || *end)
        return report;
    const std::string name = gstMessageTypeName(type);
    return name.empty() ? report : report + " (" + name + ")";
}
