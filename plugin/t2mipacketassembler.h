#pragma once
// Rebuilds T2-MI packets from the transport-stream packets of one PID
// (data piping): a packet may span many TS packets, and the pointer field
// of a TS packet with payload_unit_start tells where the first packet
// starting in it begins. A continuity gap or a damaged TS packet drops the
// packet in progress; reassembly starts again at the next pointer field.

#include "plugin/t2mioutput.h"
#include "plugin/t2mipacket.h"
#include "plugin/tspacket.h"

#include <array>
#include <cstddef>
#include <cstdint>

class T2miPacketSink {
public:
    virtual ~T2miPacketSink() = default;
    // A complete packet whose CRC-32 is valid. It stays readable through
    // T2miPacketAssembler::lastPacket until the next one is handed out.
    virtual void t2miPacket(const T2miPacket &packet) = 0;
    // Something was lost or dropped before it became a packet.
    virtual void loss(T2miEvent cause) = 0;
};

class T2miPacketAssembler {
public:
    explicit T2miPacketAssembler(T2miPacketSink &sink) : m_sink(sink) {}

    // One packet of the T2-MI PID.
    void tsPacket(const TsPacket &packet);
    // Input was lost outside this PID's view (sync loss): start again.
    void interrupt();
    // Forget everything, the last packet included.
    void reset();

    // The last complete, CRC-valid packet, header to CRC; size 0 before one.
    const uint8_t *lastPacket() const { return m_buffers[m_filling ^ 1].data(); }
    size_t lastPacketSize() const { return m_lastSize; }

private:
    void lose(T2miEvent cause);
    void dropInProgress();
    void take(const uint8_t *bytes, size_t size);
    void complete();

    T2miPacketSink &m_sink;
    // Two buffers: one being filled, the other holding the last valid packet.
    std::array<std::array<uint8_t, T2miPacket::maxSize>, 2> m_buffers{};
    unsigned m_filling = 0;
    size_t m_filled = 0;   // bytes of the packet in progress
    size_t m_expected = 0; // its whole size, known once its header is in
    size_t m_lastSize = 0;
    bool m_synced = false; // a packet start is known since the last loss
    int m_lastCc = -1;     // -1: no continuity counter seen yet
};
