#include "capturefilter.h"

#include <cstddef>

namespace {

// A decimal number of 1 to `maxDigits` digits, no sign, no blank, at
// most `maxValue`.
bool decimalUpTo(const std::string &text, size_t maxDigits, long maxValue)
{
    if (text.empty() || text.size() > maxDigits)
        return false;
    long value = 0;
    for (char c : text) {
        if (c < '0' || c > '9')
            return false;
        value = value * 10 + (c - '0');
    }
    return value <= maxValue;
}

bool dottedIpv4(const std::string &text)
{
    size_t from = 0;
    for (int field = 0; field < 4; ++field) {
        const size_t dot = text.find('.', from);
        const bool last = field == 3;
        if (last != (dot == std::string::npos))
            return false;
        const std::string part = text.substr(from, last ? std::string::npos : dot - from);
        if (!decimalUpTo(part, 3, 255))
            return false;
        from = dot + 1;
    }
    return true;
}

} // namespace

bool captureFilterFor(const std::string &address, const std::string &port, std::string *filter)
{
    if (!dottedIpv4(address) || !decimalUpTo(port, 5, 65535))
        return false;
    *filter = "host " + address + " && port " + port;
    return true;
}
