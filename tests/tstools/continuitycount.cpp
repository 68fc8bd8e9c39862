#include "continuitycount.h"

#include <array>

size_t continuityBreaks(const Bytes &stream)
{
    std::array<int, 8192> last; // per PID: its last counter, -1 before its first packet
    last.fill(-1);
    size_t breaks = 0;
    for (size_t at = 0; at + tsPacketSize <= stream.size(); at += tsPacketSize) {
        const uint8_t *p = stream.data() + at;
        const uint16_t pid = tsPid(p);
        const int control = tsAdaptationFieldControl(p);
        const bool discontinuity = (control & 0x2) && p[4] > 0 && (p[5] & 0x80);
        const int expected = (control & 0x1) ? (last[pid] + 1) & 0x0F : last[pid];
        if (pid != tsNullPid && last[pid] != -1 && !discontinuity && tsContinuityCounter(p) != expected)
            ++breaks;
        last[pid] = tsContinuityCounter(p);
    }
    return breaks;
}
