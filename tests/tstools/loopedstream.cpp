#include "loopedstream.h"

#include <cstring>
#include <map>
#include <stdexcept>
#include <algorithm>
#include <utility>

namespace {

constexpr uint64_t timestampModulus = uint64_t(1) << 33; // PTS, DTS and the PCR's base count 33 bits
constexpr size_t pcrOffset = 6;                           // after the header, the field's length and its flags
constexpr uint8_t pcrFlag = 0x10;

bool hasAdaptationField(const uint8_t *p) { return tsAdaptationFieldControl(p) & 0x2; }
bool hasPayload(const uint8_t *p) { return tsAdaptationFieldControl(p) & 0x1; }

// Where the payload begins, or 0 when the packet has none.
size_t payloadOffset(const uint8_t *p)
{
    if (!hasPayload(p))
        return 0;
    const size_t offset = hasAdaptationField(p) ? tsHeaderSize + 1 + p[4] : tsHeaderSize;
    return offset < tsPacketSize ? offset : 0;
}

bool hasPcr(const uint8_t *p) { return hasAdaptationField(p) && p[4] >= 7 && (p[5] & pcrFlag); }

uint64_t pcrBase(const uint8_t *p)
{
    const uint8_t *f = p + pcrOffset;
    return uint64_t(f[0]) << 25 | uint64_t(f[1]) << 17 | uint64_t(f[2]) << 9 | uint64_t(f[3]) << 1 | f[4] >> 7;
}

void setPcrBase(uint8_t *p, uint64_t base)
{
    uint8_t *f = p + pcrOffset;
    f[0] = uint8_t(base >> 25);
    f[1] = uint8_t(base >> 17);
    f[2] = uint8_t(base >> 9);
    f[3] = uint8_t(base >> 1);
    f[4] = uint8_t((f[4] & 0x7F) | (base & 1) << 7);
}

// A PTS or DTS field: 4 bits of prefix, then the 33 bits in three pieces,
// each followed by a marker bit of 1.
bool isTimestampField(const uint8_t *t, uint8_t prefix)
{
    return t[0] >> 4 == prefix && (t[0] & 1) && (t[2] & 1) && (t[4] & 1);
}

uint64_t timestamp(const uint8_t *t)
{
    return uint64_t(t[0] >> 1 & 0x7) << 30 | uint64_t(t[1]) << 22 | uint64_t(t[2] >> 1) << 15 |
           uint64_t(t[3]) << 7 | t[4] >> 1;
}

void setTimestamp(uint8_t *t, uint64_t value)
{
    t[0] = uint8_t((t[0] & 0xF1) | (value >> 29 & 0x0E));
    t[1] = uint8_t(value >> 22);
    t[2] = uint8_t((value >> 14 & 0xFE) | 1);
    t[3] = uint8_t(value >> 7);
    t[4] = uint8_t((value << 1 & 0xFE) | 1);
}

// Where the timestamp fields of the PES header that begins in packet `p`
// lie in the packet; 0 for a field that is not there. A header that does
// not lie whole in the packet, or whose marker bits are not right, has none.
struct TimestampFields {
    size_t pts = 0;
    size_t dts = 0;
};

TimestampFields timestampFields(const uint8_t *p)
{
    const size_t offset = payloadOffset(p);
    if (!tsPayloadUnitStart(p) || offset == 0 || tsPacketSize - offset < 9)
        return {};
    const uint8_t *pes = p + offset;
    const uint8_t streamId = pes[3];
    // Streams whose PES packets have no optional header.
    const bool optionalHeader = streamId != 0xBC && streamId != 0xBE && streamId != 0xBF && streamId != 0xF0 &&
                                streamId != 0xF1 && streamId != 0xF2 && streamId != 0xF8 && streamId != 0xFF;
    if (pes[0] != 0 || pes[1] != 0 || pes[2] != 1 || streamId < 0xBC || !optionalHeader || (pes[6] & 0xC0) != 0x80)
        return {};
    const int flags = pes[7] >> 6;
    const size_t room = tsPacketSize - offset;
    if (flags == 2 && room >= 14 && isTimestampField(pes + 9, 0x2))
        return {offset + 9, 0};
    if (flags == 3 && room >= 19 && isTimestampField(pes + 9, 0x3) && isTimestampField(pes + 14, 0x1))
        return {offset + 9, offset + 14};
    return {};
}

} // namespace

LoopedStream::LoopedStream(Bytes file) : m_file(std::move(file))
{
    if (m_file.empty() || m_file.size() % tsPacketSize != 0)
        throw std::invalid_argument("a looped stream needs whole 188-byte packets");

    // Per PID, the first packet's counter and whether it carries a payload,
    // and the last packet's counter.
    struct Counters {
        uint8_t first = 0;
        bool firstHasPayload = false;
        uint8_t last = 0;
    };
    std::map<uint16_t, Counters> counters;
    // Per PID with PES headers: how many, the lowest and the highest PTS.
    struct Presentation {
        uint64_t headers = 0;
        uint64_t lowest = UINT64_MAX;
        uint64_t highest = 0;
    };
    std::map<uint16_t, Presentation> presentations;

    for (size_t at = 0; at < m_file.size(); at += tsPacketSize) {
        const uint8_t *p = m_file.data() + at;
        const uint16_t pid = tsPid(p);
        const auto found = counters.find(pid);
        if (found == counters.end())
            counters[pid] = {uint8_t(tsContinuityCounter(p)), hasPayload(p), uint8_t(tsContinuityCounter(p))};
        else
            found->second.last = uint8_t(tsContinuityCounter(p));
        const size_t pts = timestampFields(p).pts;
        if (pts) {
            Presentation &presentation = presentations[pid];
            ++presentation.headers;
            presentation.lowest = std::min(presentation.lowest, timestamp(p + pts));
            presentation.highest = std::max(presentation.highest, timestamp(p + pts));
        }
    }
    for (const auto &[pid, c] : counters)
        if (pid != tsNullPid)
            m_counterStep[pid] = uint8_t((c.last + (c.firstHasPayload ? 1 : 0) - c.first) & 0x0F);

    const Presentation *finest = nullptr;
    for (const auto &entry : presentations)
        if (!finest || entry.second.headers > finest->headers)
            finest = &entry.second;
    if (finest && finest->headers >= 2) {
        const uint64_t span = finest->highest - finest->lowest;
        const uint64_t steps = finest->headers - 1;
        m_passTicks = (span * finest->headers + steps / 2) / steps;
    }
}

void LoopedStream::packet(uint64_t pass, size_t index, uint8_t *out) const
{
    std::memcpy(out, m_file.data() + index * tsPacketSize, tsPacketSize);
    const uint16_t pid = tsPid(out);
    if (pass == 0 || pid == tsNullPid)
        return;
    // Unsigned arithmetic wraps at a multiple of 16 and of 2^33: the
    // products below are right modulo both, whatever the pass.
    out[3] = uint8_t((out[3] & 0xF0) | ((out[3] + pass * m_counterStep[pid]) & 0x0F));
    if (m_passTicks == 0)
        return;
    const uint64_t forward = pass * m_passTicks;
    if (hasPcr(out))
        setPcrBase(out, (pcrBase(out) + forward) % timestampModulus);
    const TimestampFields fields = timestampFields(out);
    for (size_t field : {fields.pts, fields.dts})
        if (field)
            setTimestamp(out + field, (timestamp(out + field) + forward) % timestampModulus);
}
