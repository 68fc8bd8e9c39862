#include "capturefilter.h"

#include "system/tools.h"

bool captureFilterFor(const std::string &address, const std::string &port, std::string *filter)
{
    if (!isDottedIpv4(address) || !isDecimalUpTo(port, 5, 65535))
        return false;
    *filter = "host " + address + " && port " + port;
    return true;
}
