#pragma once
// What the T2-MI decapsulator hands out: the transport-stream packets of
// the chosen PLP, and a note of each fault it met in its input.

#include <cstdint>

enum class T2miEvent {
    TsSyncLost,        // the input lost the 0x47 rhythm of 188-byte packets
    ContinuityGap,     // a continuity-counter gap (or a damaged TS packet) on the T2-MI PID
    T2miPacketCut,     // a T2-MI packet was left incomplete by lost bytes and dropped
    T2miCrcError,      // a T2-MI packet failed its CRC-32 and was dropped
    T2miCountGap,      // the T2-MI packet counter skipped: packets were lost
    BbHeaderError,     // a baseband header failed its CRC-8 or was malformed; frame dropped
    UserPacketDropped, // a user packet that straddled a lost or damaged frame was dropped
};

class T2miOutput {
public:
    virtual ~T2miOutput() = default;
    // One 188-byte transport-stream packet of the chosen PLP, in order.
    virtual void tsPacket(const uint8_t *packet) = 0;
    virtual void event(T2miEvent) {}
};
