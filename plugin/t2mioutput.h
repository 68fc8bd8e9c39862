#pragma once
// What the T2-MI decapsulator hands out: the transport-stream packets of
// the chosen PLP, and a note of each fault it met in its input.

#include <cstdint>
#include <vector>

enum class T2miEvent {
    TsSyncLost,        // the input lost the 0x47 rhythm of 188-byte packets
    ContinuityGap,     // a continuity-counter gap (or a damaged TS packet) on the T2-MI PID
    T2miPacketCut,     // a T2-MI packet was left incomplete by lost bytes and dropped
    T2miCrcError,      // a T2-MI packet failed its CRC-32 and was dropped
    T2miCountGap,      // the T2-MI packet counter skipped: packets were lost
    BbHeaderError,     // a baseband header failed its CRC-8 or was malformed; frame dropped
    UserPacketDropped, // a user packet that straddled a lost or damaged frame was dropped
};

// A short text for the debug log.
inline const char *t2miEventName(T2miEvent event)
{
    switch (event) {
    case T2miEvent::TsSyncLost:
        return "transport-stream sync lost";
    case T2miEvent::ContinuityGap:
        return "continuity gap on the T2-MI PID";
    case T2miEvent::T2miPacketCut:
        return "T2-MI packet cut";
    case T2miEvent::T2miCrcError:
        return "T2-MI CRC error";
    case T2miEvent::T2miCountGap:
        return "T2-MI packet counter gap";
    case T2miEvent::BbHeaderError:
        return "baseband header error";
    case T2miEvent::UserPacketDropped:
        return "user packet dropped";
    }
    return "unknown event";
}

class T2miOutput {
public:
    virtual ~T2miOutput() = default;
    // One transport-stream packet of the chosen PLP, in order, given as
    // the 187 bytes that follow its sync byte 0x47 (the decapsulator
    // restores the sync byte by handing out what comes after it).
    virtual void tsPacket(const uint8_t *afterSyncByte) = 0;
    virtual void event(T2miEvent) {}
};

// Appends the whole 188-byte packet, sync byte first.
inline void appendTsPacket(std::vector<uint8_t> &bytes, const uint8_t *afterSyncByte)
{
    bytes.push_back(0x47);
    bytes.insert(bytes.end(), afterSyncByte, afterSyncByte + 187);
}
