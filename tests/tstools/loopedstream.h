#pragma once

#include "tspacket.h"

#include <array>
#include <cstdint>

// A transport-stream file played again and again from its first packet,
// as one endless stream: in each pass every PID's continuity counter runs
// on from where the pass before left it, and every PCR, PTS and DTS is
// moved forward by the file's playing time once per pass before it. A
// receiver sees no break where the file starts again: no continuity error,
// no clock that jumps back.
//
// Pass 0 is the file as it is. Null packets are passed on unchanged, and
// so are the timestamps of a file without PES headers (sections only, or
// a T2-MI capture), which has no playing time.
class LoopedStream {
public:
    // `file`: whole 188-byte packets.
    explicit LoopedStream(Bytes file);

    size_t packetCount() const { return m_file.size() / tsPacketSize; }
    // How far one pass moves the clocks on, in 90 kHz units: the span of
    // the presentation times of the PID with the most PES headers, and one
    // of its mean steps after the last; 0 without PES headers.
    uint64_t passTicks() const { return m_passTicks; }

    // Packet `index` of the file as pass `pass` sends it, into `out`
    // (tsPacketSize bytes).
    void packet(uint64_t pass, size_t index, uint8_t *out) const;

private:
    Bytes m_file;
    // Per PID: how far one pass moves its continuity counter.
    std::array<uint8_t, 8192> m_counterStep{};
    uint64_t m_passTicks = 0;
};
